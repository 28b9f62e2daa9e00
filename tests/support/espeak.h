// Speech fixtures spoken by espeak-ng.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "support/tool_home.h"

namespace zarvo::testing {

// Writes `text` spoken by espeak-ng (`program`) to the WAV file `wav`, with
// the tool's home and runtime folders under `tool_dir` (give_own_home):
// its sound library would otherwise write into the user's ~/.config.
// Fails the calling test when espeak-ng cannot run or exits non-zero.
inline void speak(const std::filesystem::path& wav, const std::string& text, const std::filesystem::path& tool_dir,
                  const std::string& program = "/usr/bin/espeak-ng") {
  platform::process::Command espeak(program);
  espeak.args({"-w", wav.string(), text});
  give_own_home(espeak, tool_dir);
  auto ran = espeak.run();
  ASSERT_TRUE(ran.has_value()) << "espeak-ng is needed for this test: " << ran.error().message();
  ASSERT_TRUE(ran->status.success()) << "espeak-ng failed: " << ran->stderr_data;
}

}  // namespace zarvo::testing
