/*
 * Checks "/"-separated names segment by segment and joins a name to a folder only after it has
 * passed.
 */
#include "models/relative_path.h"

namespace zarvo::models {

bool is_safe_relative_path(std::string_view relative) {
  if (relative.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    // Without a further slash the count is huge and substr clips it to the end. "/a", "a//b" and
    // "a/" each yield an empty segment and are refused.
    const std::string_view segment = relative.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path> join_relative(const std::filesystem::path& dir,
                                            std::string_view relative) {
  if (!is_safe_relative_path(relative)) {
    return make_errorf(ErrorKind::kInvalidInput, "Unsafe model file name '{}'", relative);
  }
  return dir / std::filesystem::path(std::string(relative));
}

}  // namespace zarvo::models
