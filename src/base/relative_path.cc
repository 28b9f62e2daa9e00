/*
 * Walks the name segment by segment and refuses it at the first bad one, so "a//b", "/a" and "a/"
 * all fail on an empty segment.
 */
#include "base/relative_path.h"

namespace zarvo::base {

bool is_safe_relative_path(std::string_view relative) {
  if (relative.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view segment = relative.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zarvo::base
