// Making media fixtures with a real ffmpeg.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/command.h"

namespace zarvo::testing {

// Runs `program` (the system ffmpeg unless told otherwise) quietly with
// overwrite on; fails the calling test when it cannot run or exits non-zero.
inline void run_ffmpeg(const std::vector<std::string>& args, const std::string& program = "/usr/bin/ffmpeg") {
  platform::process::Command command(program);
  command.args({"-v", "error", "-y"});
  command.args(args);
  auto out = command.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
}

}  // namespace zarvo::testing
