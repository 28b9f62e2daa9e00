#include "media/native_services.h"

#include <filesystem>

#include "base/ascii.h"

namespace zarvo::media {

Result<std::string> generate_thumbnail_bytes(std::string_view path) {
  const std::string extension =
      base::to_ascii_lower(std::filesystem::path(std::string(path)).extension().string());
  if (extension == ".mkv" || extension == ".webm") {
    return make_error("Unsupported container for native generation", ErrorKind::kUnavailable);
  }
  // No QuickLook on this host: every file ends as one QuickLook cannot render.
  return make_error("QLThumbnailImageCreate returned null", ErrorKind::kUnavailable);
}

std::optional<QuickVideoMetadata> get_video_metadata_native(std::string_view) {
  // No Spotlight on this host: no metadata item exists for any file.
  return std::nullopt;
}

}  // namespace zarvo::media
