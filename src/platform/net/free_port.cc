#include "platform/net/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/process/os_error.h"
#include "platform/process/unique_fd.h"

namespace zarvo::platform::net {

Result<std::uint16_t> pick_free_loopback_port() {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(process::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(process::os_error(errno));
  }
  socklen_t len = sizeof addr;
  // bind leaves addr unchanged, its port still 0; getsockname fills in the chosen port, in network
  // byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(process::os_error(errno));
  }
  return ntohs(addr.sin_port);
}

}  // namespace zarvo::platform::net
