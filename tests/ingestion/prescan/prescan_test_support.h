// Shared scaffolding of the prescan tests: the bundle's real ffmpeg and
// ffprobe, a three-colour clip made once per program, JPEG frames, and a job
// context with a recording event sink.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "image/jpeg.h"
#include "ingestion/scheduler/context.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "platform/shell/app_handle.h"
#include "platform/shell/recording_event_sink.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::prescan::testing {

namespace fs = std::filesystem;

inline const fs::path kBundleResources = fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources";

inline std::string bundle_ffmpeg() {
  return (kBundleResources / "binaries" / "ffmpeg" / "ffmpeg").string();
}

inline void run_ffmpeg(const std::vector<std::string>& args) { zarvo::testing::run_ffmpeg(args, bundle_ffmpeg()); }

// Red, green, blue for two seconds each (160x120, 10 fps, H.264) with a
// keyframe at every colour change and nowhere else but the start.
inline const fs::path& three_colour_clip() {
  static zarvo::testing::TempDir dir_owner("zarvo-prescan-clip");  // removed at exit
  static auto* const dir = &dir_owner;
  static const fs::path clip = [] {
    const fs::path out = dir->path() / "three-colours.mp4";
    std::vector<std::string> args;
    for (const char* colour : {"red", "green", "blue"}) {
      args.insert(args.end(), {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=160x120:r=10:d=2"});
    }
    args.insert(args.end(), {"-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "libx264",
                             "-x264-params", "keyint=1000:min-keyint=1000:scenecut=0", "-force_key_frames",
                             "2,4", "-bf", "0", "-pix_fmt", "yuv420p", out.string()});
    run_ffmpeg(args);
    return out;
  }();
  return clip;
}

// A uniform picture as JPEG bytes.
inline std::string uniform_jpeg(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t width = 64,
                                std::uint32_t height = 36) {
  image::Image picture(width, height, image::PixelFormat::kRgb8);
  auto data = picture.mutable_data();
  for (std::size_t i = 0; i < data.size(); i += 3) {
    data[i] = r;
    data[i + 1] = g;
    data[i + 2] = b;
  }
  auto bytes = image::encode_jpeg(picture, 90);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return std::string(bytes->begin(), bytes->end());
}

// Uses the bundle's tools for the test's lifetime, under time limits a
// loaded machine does not reach (the frame pass's stall limit is the frame
// attempt's too).
class BundleTools {
 public:
  BundleTools() {
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_bundle_root(kBundleResources);
  }
  ~BundleTools() { media::reset_ffmpeg_tool_settings(); }

 private:
  zarvo::testing::ScopedToolTimeLimits limits_{zarvo::testing::kGenerousToolTimeLimits};
};

// A job context of video-1 registered in its job registry, reporting to a
// recording sink.
struct JobFixture {
  JobFixture() {
    context->video_id = "video-1";
    context->app_handle = platform::shell::AppHandle::for_test({}, sink);
    records::IngestionJobStatus status;
    status.video_id = "video-1";
    context->job_registry->insert_or_assign("video-1", status);
  }

  // Stages `path` (checked with the bundle's ffprobe) as the ready proxy.
  void stage_proxy(const fs::path& path) {
    context->video_path = path.string();
    auto staged = context->try_stage_ready_proxy_path(path);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(*staged) << "the proxy was not staged";
  }

  std::shared_ptr<platform::shell::RecordingEventSink> sink =
      std::make_shared<platform::shell::RecordingEventSink>();
  std::shared_ptr<scheduler::IngestionContext> context = std::make_shared<scheduler::IngestionContext>();
};

}  // namespace zarvo::ingestion::prescan::testing
