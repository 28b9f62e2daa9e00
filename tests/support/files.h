// Scratch folders and small file helpers shared by every test program.
#include "support/eventually.h"
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::testing {

// A fresh folder under the system temp directory, removed with everything in
// it when the object goes. `prefix` names the test program in the folder name.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zarvo-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << pattern;
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `path`, creating missing parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The whole file, or "" when it cannot be read. A read can fail after the
// open (a /proc file of a process that has just ended): that is "" too.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Process ids of this process's live or unreaped children, read from /proc.
inline std::vector<int> child_processes() {
  std::vector<int> pids;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The command name sits in parentheses and may hold spaces.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Gone, or dead and waiting for whoever now owns it to reap it: a helper a
// child left behind that was killed with it.
inline bool process_ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The children still there after giving those that are ending on their own
// up to two seconds to go.
inline std::vector<int> children_after_settling() {
  (void)eventually([] { return child_processes().empty(); }, std::chrono::seconds(2));
  return child_processes();
}

}  // namespace zarvo::testing
