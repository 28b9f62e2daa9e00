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

// The kernel's socket tables; tests name unreadable ones.
struct SocketTables {
  const char* tcp = "/proc/net/tcp";
  const char* tcp6 = "/proc/net/tcp6";
};

// Reads /proc/net/tcp and tcp6 for listening sockets a connection to
// 127.0.0.1:port may reach (127.0.0.1, ::ffff:127.0.0.1 and the wildcard
// addresses) and checks each against the sockets open in /proc/<pid>/fd.
// A table that cannot be read is an error ("failed to read {table}: {why}"):
// it would hide every listener. A missing tcp6 only means no IPv6.
Result<LoopbackListener> loopback_listener_owner(pid_t pid, std::uint16_t port, const SocketTables& tables);
// The same over the process's tables (the kernel's unless a test set others).
Result<LoopbackListener> loopback_listener_owner(pid_t pid, std::uint16_t port);
SocketTables set_socket_tables_for_testing(SocketTables tables);

}  // namespace zarvo::platform::net
