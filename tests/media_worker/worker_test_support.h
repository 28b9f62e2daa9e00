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
#include "support/files.h"

namespace zarvo::media_worker::testing {

namespace fs = std::filesystem;

using zarvo::testing::TempDir;

using zarvo::testing::write_file;

using zarvo::testing::read_file;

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
  return zarvo::testing::children_after_settling();
}

}  // namespace zarvo::media_worker::testing
