// Shared bits of the platform tests: paths of the helper programs and a
// check that a pid has been reaped.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace zarvo::platform::testing {

inline std::string tool(const std::string& name) {
  return (std::filesystem::path(ZARVO_TEST_TOOLS_DIR) / name).string();
}

inline std::string probe_tool() { return tool("zarvo_child_probe"); }

// True when `pid` is no child of ours any more (reaped, not a zombie).
inline bool is_reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD &&
         !std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace zarvo::platform::testing
