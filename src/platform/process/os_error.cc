#include "platform/process/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zarvo::platform::process {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) {
  ErrorKind kind = ErrorKind::kIo;
  if (errnum == ENOENT || errnum == ESRCH) kind = ErrorKind::kNotFound;
  if (errnum == ETIMEDOUT) kind = ErrorKind::kTimeout;
  return Error(os_error_text(errnum), kind);
}

}  // namespace zarvo::platform::process
