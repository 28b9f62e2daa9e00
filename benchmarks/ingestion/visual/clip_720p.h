// The generated 10-minute 720p clip the visual pipeline's benchmarks decode.
#pragma once

#include <filesystem>

#include "support/generated_clip.h"

namespace zarvo::ingestion::visual::bench {

inline constexpr double kClipSec = 600;

inline const std::filesystem::path& clip() {
  static const zarvo::bench::GeneratedClip clip(
      ZARVO_FFMPEG_PROGRAM, "zarvo-visual-bench", "clip-720p.mp4",
      zarvo::bench::testsrc2_h264_args("1280x720", static_cast<int>(kClipSec), 50));
  return clip.path();
}

}  // namespace zarvo::ingestion::visual::bench
