// Who listens on a loopback TCP port: the process we started there, nobody
// yet, or someone else. A port picked free and handed to a child can be
// taken by any local process before the child binds it; talking to the port
// before this says kOwnedBy would hand that process our requests and keys.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/result.h"

namespace zarvo::platform::net {

enum class LoopbackListener {
  kNone,     // nothing listens where a connection to 127.0.0.1:port goes
  kOwnedBy,  // every such listener is a socket of the given process
  kOther,    // at least one belongs to another process
};

// Reads /proc/net/tcp and tcp6 for listening sockets a connection to
// 127.0.0.1:port may reach (127.0.0.1, ::ffff:127.0.0.1 and the wildcard
// addresses) and checks each against the sockets open in /proc/<pid>/fd.
Result<LoopbackListener> loopback_listener_owner(pid_t pid, std::uint16_t port);

}  // namespace zarvo::platform::net
