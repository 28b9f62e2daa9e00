/*
 * Pins the host facts to exact x86-64 GNU/Linux strings, so a build for another target fails here,
 * and checks the running program's own path and the loopback port picker.
 */
#include "platform/host.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/free_port.h"
#include "platform/process/unique_fd.h"

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

namespace zarvo::platform {
namespace {

TEST(Host, FactsOfThisBuild) {
  EXPECT_EQ(host_triple(), "x86_64-unknown-linux-gnu");
  EXPECT_EQ(host_os(), "linux");
  EXPECT_EQ(host_arch(), "x86_64");
  EXPECT_EQ(kLibraryPathVariable, "LD_LIBRARY_PATH");
}

TEST(Host, CurrentExecutableIsThisTestProgram) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // Ties the test to its binary's name, so renaming that program means changing this line too.
  EXPECT_EQ(exe->filename(), "platform_test");
}

TEST(FreePort, PickedPortCanBeBound) {
  auto port = net::pick_free_loopback_port();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GT(*port, 0);
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  // Bound without SO_REUSEADDR, so the picker must no longer hold the port itself.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

}  // namespace
}  // namespace zarvo::platform
