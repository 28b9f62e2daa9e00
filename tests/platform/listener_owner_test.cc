// Telling our child's listener from another process's on a loopback port.
#include "platform/net/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "platform/process/unique_fd.h"
#include "test_support.h"

namespace zarvo::platform::net {
namespace {

// A socket of this process listening on `address` (v4 or v6 text), port
// chosen by the kernel.
struct Listener {
  process::UniqueFd fd;
  std::uint16_t port = 0;
};

Listener listen_on(const char* address) {
  Listener l;
  const bool v6 = std::string(address).find(':') != std::string::npos;
  l.fd = process::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(l.fd.get(), 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    length = sizeof(*a);
  }
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << address;
  EXPECT_EQ(::listen(l.fd.get(), 4), 0);
  EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&storage), &length), 0);
  l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return l;
}

TEST(LoopbackListenerOwner, OursOthersAndNone) {
  auto other = process::Command(testing::probe_tool()).args({"sleep", "30"}).spawn();
  ASSERT_TRUE(other) << other.error().message();
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::1"}) {
    Listener l = listen_on(address);
    ASSERT_NE(l.port, 0) << address;
    const auto ours = loopback_listener_owner(::getpid(), l.port);
    ASSERT_TRUE(ours) << ours.error().message();
    const auto theirs = loopback_listener_owner(other->pid(), l.port);
    ASSERT_TRUE(theirs) << theirs.error().message();
    if (std::string(address) == "::1") {
      // 127.0.0.1 never reaches ::1: not a listener that matters.
      EXPECT_EQ(*ours, LoopbackListener::kNone);
      continue;
    }
    EXPECT_EQ(*ours, LoopbackListener::kOwnedBy) << address;
    EXPECT_EQ(*theirs, LoopbackListener::kOther) << address;
    const std::uint16_t port = l.port;
    l.fd.reset();
    EXPECT_EQ(loopback_listener_owner(other->pid(), port).value(), LoopbackListener::kNone) << address;
  }
}

// Without the IPv4 table no listener can be seen: that is said, never taken
// for a free port. A missing IPv6 table is a machine without IPv6.
TEST(LoopbackListenerOwner, AnUnreadableTableIsAnErrorAndAMissingIpv6TableIsNot) {
  Listener l = listen_on("127.0.0.1");
  ASSERT_NE(l.port, 0);
  const auto blind = loopback_listener_owner(::getpid(), l.port, {.tcp = "/proc/no-such-table", .tcp6 = "/proc/net/tcp6"});
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().message(), "failed to read /proc/no-such-table: No such file or directory");
  const auto no_ipv6 = loopback_listener_owner(::getpid(), l.port, {.tcp = "/proc/net/tcp", .tcp6 = "/proc/no-such-table"});
  ASSERT_TRUE(no_ipv6) << no_ipv6.error().message();
  EXPECT_EQ(*no_ipv6, LoopbackListener::kOwnedBy);
}

}  // namespace
}  // namespace zarvo::platform::net
