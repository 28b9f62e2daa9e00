#include "ingestion/visual/planned_frame_decode.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/decode.h"
#include "ingestion/visual/siglip_sampling.h"
#include "media/frame_extract.h"
#include "media/tool_paths.h"
#include "support/ffmpeg_fixture.h"
#include "support/extracted_picture.h"
#include "support/files.h"
#include "support/recording_ffmpeg.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

using zarvo::testing::RecordingFfmpeg;
using zarvo::testing::run_ffmpeg;

// Clips whose keyframes lie far enough apart that a decode serving times
// spread over them seeks: H.264 with B-frames (pictures leave the decoder out
// of order) and a keyframe every 2 s, and MPEG-4 at a rate whose frame
// times fall between the asked times; and files the decode cannot read
// through: one that is no video, one cut short.
class DecodeClips {
 public:
  DecodeClips() {
    // The extraction the decode is compared with, and leaves times to, runs the system's ffmpeg.
    media::set_ffmpeg_path("/usr/bin/ffmpeg");
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25:duration=40", "-c:v", "libx264", "-preset",
                "ultrafast", "-bf", "2", "-g", "50", "-pix_fmt", "yuv420p", h264().string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=7:duration=30", "-c:v", "mpeg4", "-q:v", "3",
                "-g", "21", mpeg4().string()});
    zarvo::testing::write_file(damaged(), std::string(4096, '\x17'));
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25:duration=40", "-c:v", "libx264", "-preset",
                "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-movflags", "+faststart", whole().string()});
    const std::string bytes = zarvo::testing::read_file(whole());
    zarvo::testing::write_file(cut_short(), bytes.substr(0, bytes.size() / 2));
  }
  fs::path h264() const { return dir_ / "b-frames.mp4"; }
  fs::path whole() const { return dir_ / "whole.mp4"; }
  fs::path mpeg4() const { return dir_ / "seven-fps.mp4"; }
  fs::path damaged() const { return dir_ / "damaged.mp4"; }
  // Its index first, then the first half of its pictures' data: the last
  // whole picture is at 19.72 s.
  fs::path cut_short() const { return dir_ / "cut-short.mp4"; }

 private:
  testing::TempDir dir_{"zarvo-planned-decode"};
};

DecodeClips& clips() {
  static DecodeClips made;
  return made;
}

void expect_same_picture(const std::vector<std::uint8_t>& got, const std::string& extracted, double at) {
  SCOPED_TRACE(::testing::Message() << "frame at " << at);
  auto decoded = image::decode_image(got);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  zarvo::testing::expect_extracted_picture(*decoded, extracted);
}

// The collectors (and the few-times decode) give what the one-frame
// extraction gives, time by time:
// each distinct time (ascending) gets the picture its extraction gives,
// within the bound of expect_extracted_picture, or, where an extraction
// fails, the collection fails with the first failing time's error (up to
// ffmpeg's own words, which name its objects by address).
//
// Where the decode serves every time, no ffmpeg child runs: times spread far
// apart (the decode seeks), crowded within one keyframe interval (it reads
// on), repeated and a microsecond apart, at 0 and between frames, and at and
// past the last frame (served as the extraction's retry serves them). What
// it cannot serve goes to the extraction: a time far past the end, and times
// after the cut of a file cut short, whose index promises pictures its data
// no longer holds.
TEST(PlannedFrameDecode, CollectorsGiveWhatTheExtractionGives) {
  media::set_tool_time_limits(zarvo::testing::kGenerousToolTimeLimits);
  struct Case {
    const char* name;
    fs::path clip;
    std::vector<double> times;
    bool decode_serves_all;
  };
  const std::vector<Case> cases = {
      {"h264", clips().h264(),
       {31.3, 0.0, 0.5, 0.52, 0.55, 1.0, 1.04, 9.0, 9.0000004, 13.01, 13.5, 14.3, 22.0, 39.0, 39.9, 39.97, 40.1,
        13.01},
       true},
      {"mpeg4", clips().mpeg4(), {0.0, 0.2, 3.05, 3.1, 7.0, 15.5, 16.0, 16.07, 28.0, 29.9, 30.2}, true},
      {"before the cut", clips().cut_short(), {5.0, 19.6}, true},
      {"past the end", clips().h264(), {1.0, 100.0}, false},
      {"after the cut", clips().cut_short(), {5.0, 19.6, 25.0, 35.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = c.clip.string();
    std::vector<double> distinct = c.times;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end(),
                               [](double a, double b) { return media::frame_time_key(a) == media::frame_time_key(b); }),
                   distinct.end());
    std::vector<std::string> extracted;
    std::optional<std::string> failure;
    for (double t : distinct) {
      auto bytes = media::extract_frame_bytes_ffmpeg_with_path(clip, "/usr/bin/ffmpeg", t);
      if (!bytes) {
        const std::string& message = bytes.error().message();
        failure = message.substr(0, message.find(':'));
        break;
      }
      extracted.push_back(std::move(*bytes));
    }

    RecordingFfmpeg ffmpeg;
    // The few-times decode serves the same pictures on its own, and hands
    // back what it cannot serve.
    std::vector<std::pair<double, SharedJpeg>> few;
    auto left = decode_few_frames(
        clip, c.times, [&few](double t, const SharedJpeg& jpeg) { few.emplace_back(t, jpeg); }, [] { return false; });
    ASSERT_TRUE(left.has_value()) << left.error().message();
    EXPECT_EQ(few.size() + left->size(), distinct.size());
    if (c.decode_serves_all) EXPECT_TRUE(left->empty());
    for (const auto& [t, jpeg] : few) {
      const auto at = std::find(distinct.begin(), distinct.end(), t) - distinct.begin();
      ASSERT_LT(static_cast<std::size_t>(at), distinct.size()) << t;
      if (static_cast<std::size_t>(at) < extracted.size()) expect_same_picture(*jpeg, extracted[at], t);
    }
    auto samples = collect_siglip_samples_at_timestamps_unfiltered(clip, c.times, nullptr, nullptr);
    if (c.decode_serves_all) EXPECT_EQ(ffmpeg.calls(), "");
    if (failure) {
      ASSERT_FALSE(samples.has_value());
      EXPECT_EQ(samples.error().message().rfind("Failed to collect SigLIP samples: " + *failure + ":", 0), 0u)
          << samples.error().message() << "\nthe extraction: " << *failure;
      continue;
    }
    ASSERT_TRUE(samples.has_value()) << samples.error().message();
    ASSERT_EQ(samples->size(), distinct.size());
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      EXPECT_EQ((*samples)[i].timestamp_secs, distinct[i]);
      ASSERT_TRUE((*samples)[i].frame_jpeg);
      expect_same_picture(*(*samples)[i].frame_jpeg, extracted[i], distinct[i]);
    }
  }
}

// A file the decode cannot read fails the collection with a line that names
// it, and no extraction is tried after it.
TEST(PlannedFrameDecode, AFileThatDoesNotOpenFailsNamingIt) {
  RecordingFfmpeg ffmpeg;
  const std::vector<double> times = {1.0, 2.0};
  for (const fs::path& path : {clips().damaged(), clips().damaged().parent_path() / "missing.mp4"}) {
    SCOPED_TRACE(path.string());
    auto samples = collect_siglip_samples_at_timestamps(path.string(), times, nullptr, nullptr);
    ASSERT_FALSE(samples.has_value());
    EXPECT_NE(samples.error().message().find("Failed to collect SigLIP samples: Could not read " + path.string() + ": "),
              std::string::npos)
        << samples.error().message();
    auto opened = PlannedFrameDecode::open(path.string());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message().rfind("Could not read " + path.string() + ": ", 0), 0u)
        << opened.error().message();
  }
  EXPECT_EQ(ffmpeg.calls(), "");
}

}  // namespace
}  // namespace zarvo::ingestion::visual
