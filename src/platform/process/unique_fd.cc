#include "platform/process/unique_fd.h"

#include <unistd.h>

namespace zarvo::platform::process {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // Linux closes the descriptor even on EINTR.
  fd_ = fd;
}

}  // namespace zarvo::platform::process
