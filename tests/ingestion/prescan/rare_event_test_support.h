// Shared pieces of the rare-event tests: the bundle's tools, a generated
// fixed-camera clip, and the ffmpeg children still running.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "platform/process/command.h"
#include "support/files.h"

namespace zarvo::ingestion::prescan::testing {

namespace fs = std::filesystem;

inline fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }

// 20 s of mid-gray at 320x180 and 10 fps from a fixed camera, with a white
// 48x48 box at (100, 60) from 8 s to just before 10 s.
inline const fs::path& box_clip() {
  static const fs::path clip = [] {
    static zarvo::testing::TempDir dir_owner("zarvo-rare-event-clip");  // removed at exit
    static auto* const dir = &dir_owner;
    fs::path out = dir->path() / "box.mp4";
    platform::process::Command command((bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string());
    command.args({"-v", "error", "-f", "lavfi", "-i", "color=c=0x808080:s=320x180:r=10:d=20", "-vf",
                  "drawbox=x=100:y=60:w=48:h=48:color=white:t=fill:enable='gte(t,8)*lt(t,10)'", "-c:v",
                  "libx264", "-g", "20", "-pix_fmt", "yuv420p", "-y", out.string()});
    auto made = command.run();
    EXPECT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
    return out;
  }();
  return clip;
}

// Children of this process that are ffmpeg (real or a fake's sleep).
inline std::vector<std::string> decoder_children() {
  std::vector<std::string> names;
  for (int pid : zarvo::testing::child_processes()) {
    std::string comm = zarvo::testing::read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == "ffmpeg" || comm == "sleep" || comm == "sh") names.push_back(comm);
  }
  return names;
}

inline std::vector<std::string> decoder_children_after_settling() {
  (void)zarvo::testing::eventually([] { return decoder_children().empty(); }, std::chrono::seconds(2));
  return decoder_children();
}

}  // namespace zarvo::ingestion::prescan::testing
