/*
 * Builds the "file:" argument for a media path, refusing input that could not reach the tool
 * whole.
 */
#include "media/tool_argument.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process/os_error.h"

namespace zarvo::media {

Result<std::string> tool_path_argument(std::string_view path) {
  if (path.empty()) return make_error("media path is empty", ErrorKind::kInvalidInput);
  // The child gets C strings: a NUL would silently cut the name short.
  if (path.find('\0') != std::string_view::npos) {
    return make_error("media path contains a NUL byte", ErrorKind::kInvalidInput);
  }
  std::string argument = "file:";
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(platform::process::os_error(errno));
    argument += cwd;
    // Only the root directory already ends in a slash: "/srv" and "a.mp4" give "file:/srv/a.mp4",
    // while "/" gives "file:/a.mp4".
    if (argument.back() != '/') argument += '/';
  }
  argument += path;
  return argument;
}

}  // namespace zarvo::media
