// Records the decode producer hands to the vision and face stages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ingestion/visual/frame_sharing.h"

namespace zarvo::ingestion::visual {

struct PipelineVisionResult {
  std::optional<std::uint64_t> anchor_index;
  std::optional<std::uint64_t> anchor_end_index;
  std::string description;
  std::optional<std::string> title;
  std::uint64_t frame_id = 0;
  double timestamp = 0;
  SharedJpeg jpeg_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The face stage fills in the faces it finds; the producer sends the frame.
struct PipelineFaceResult {
  std::optional<std::uint64_t> frame_id;
  std::string source_frame_path;
  double timestamp = 0;
  SharedJpeg jpeg_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace zarvo::ingestion::visual
