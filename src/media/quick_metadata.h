// Fast duration/size/codec/audio answers for one video: a workspace cache
// record while the file is unchanged, else the media worker's probe, else
// the operating system's metadata.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "media/quick_video_metadata.h"
#include "platform/shell/app_handle.h"

namespace zarvo::media {

inline constexpr std::string_view kQuickMetadataCachePrefix = "quick-video-metadata-v2";

// Trimmed; an absolute path that exists is canonicalised, others are kept.
std::filesystem::path resolve_media_path_for_runtime(std::string_view media_path);

Result<QuickVideoMetadata> get_quick_video_metadata_inner(const platform::shell::AppHandle& app,
                                                          std::string_view media_path);

}  // namespace zarvo::media
