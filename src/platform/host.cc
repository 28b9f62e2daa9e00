/*
 * Asks Linux for the path of the running program through the /proc/self/exe link, with no fallback
 * when that cannot be read.
 */
#include "platform/host.h"

#include <system_error>

namespace zarvo::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "failed to read the path of the running program: {}",
                       ec.message());
  }
  return path;
}

}  // namespace zarvo::platform
