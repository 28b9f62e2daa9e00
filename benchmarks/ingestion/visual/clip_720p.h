// The generated 10-minute 720p clip the visual pipeline's benchmarks decode.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process/command.h"

namespace zarvo::ingestion::visual::bench {

inline constexpr double kClipSec = 600;

inline const std::filesystem::path& clip() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-visual-bench-XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::filesystem::path out = dir / "clip-720p.mp4";
    platform::process::Command command(ZARVO_FFMPEG_PROGRAM);
    command.args({"-v", "error", "-f", "lavfi", "-i",
                  "testsrc2=size=1280x720:rate=25:duration=" + std::to_string(static_cast<int>(kClipSec)), "-c:v",
                  "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-y", out.string()});
    auto made = command.run();
    if (!made || !made->status.success()) {
      fprintf(stderr, "cannot make the benchmark clip: %s\n",
              made ? made->stderr_data.c_str() : made.error().message().c_str());
      ::exit(1);
    }
    return out;
  }();
  return path;
}

}  // namespace zarvo::ingestion::visual::bench
