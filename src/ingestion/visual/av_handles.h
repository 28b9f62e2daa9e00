// The FFmpeg handles of the media layer, under the names the visual
// pipeline's decoders use.
#pragma once

#include "media/av_handles.h"

namespace zarvo::ingestion::visual {

using media::av_error_text;
using media::CodecFreer;
using media::FormatCloser;
using media::FrameFreer;
using media::FramePtr;
using media::GraphFreer;
using media::PacketFreer;
using media::SwsFreer;

}  // namespace zarvo::ingestion::visual
