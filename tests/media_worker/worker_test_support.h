// Test scaffolding for the media worker: temporary folders, clips made with
// the real ffmpeg, and runs of the built quorrel program.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <vector>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process/command.h"

namespace zarvo::media_worker::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zarvo-quorrel-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }
inline fs::path quorrel_program() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "MacOS" / "quorrel"; }
inline fs::path bundled_ffmpeg() { return bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg"; }
inline fs::path bundled_ffprobe() { return bundle_resources() / "binaries" / "ffmpeg" / "ffprobe"; }

// A 4-second 320x240 clip with a keyframe every second and an AAC sine
// track, made once per test program with the real ffmpeg.
inline const fs::path& test_clip() {
  static const fs::path clip = [] {
    static TempDir dir;
    fs::path out = dir.path() / "clip.mp4";
    platform::process::Command command(bundled_ffmpeg().string());
    command.args({"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=10", "-f", "lavfi",
                  "-i", "sine=frequency=440:duration=4", "-c:v", "mpeg4", "-g", "10", "-c:a", "aac", "-shortest",
                  "-y", out.string()});
    auto output = command.run();
    if (!output || !output->status.success() || !fs::exists(out)) {
      ADD_FAILURE() << "ffmpeg could not make the test clip: "
                    << (output ? output->stderr_data : output.error().message());
    }
    return out;
  }();
  return clip;
}

struct WorkerRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs quorrel with `args`, `input` on its standard input and the given
// environment changes (an empty value removes the variable... unless kept).
inline WorkerRun run_quorrel(const std::vector<std::string>& args, std::string_view input,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  platform::process::Command command(quorrel_program().string());
  command.args(args);
  command.env_remove("QUORREL_FFMPEG_BUNDLE_ROOT");
  command.env_remove("QUORREL_SCRATCH_ROOT");
  for (const auto& [key, value] : env) {
    if (value) command.env(key, *value);
  }
  command.set_stdin(platform::process::Stdio::piped())
      .set_stdout(platform::process::Stdio::capture())
      .set_stderr(platform::process::Stdio::capture());
  auto child = command.spawn();
  if (!child) {
    ADD_FAILURE() << "cannot start quorrel: " << child.error().message();
    return {};
  }
  (void)child->write_stdin(input);
  child->close_stdin();
  auto output = child->wait_with_output();
  if (!output) {
    ADD_FAILURE() << output.error().message();
    return {};
  }
  return {output->status.code().value_or(-1), output->stdout_data, output->stderr_data};
}

// Process ids of this process's live or unreaped children, after giving
// children that are ending on their own a moment to go.
inline std::vector<int> child_processes_after_settling() {
  const std::string self = std::to_string(::getpid());
  std::vector<int> pids;
  for (int attempt = 0; attempt < 200; ++attempt) {
    pids.clear();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self) pids.push_back(std::stoi(name));
    }
    if (pids.empty()) break;
    ::usleep(10000);
  }
  return pids;
}

}  // namespace zarvo::media_worker::testing
