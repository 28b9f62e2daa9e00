#include "ingestion/visual/siglip_sampling.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "media/frame_extract.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "support/files.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::visual {
namespace {

using K = SiglipAnchorKind;

records::VisualMomentCandidate candidate(std::string kind, double s, double e, double novelty = 0,
                                       std::string metadata = "{}") {
  records::VisualMomentCandidate c;
  c.candidate_kind = std::move(kind);
  c.start_time = s;
  c.end_time = e;
  c.novelty_score = novelty;
  c.metadata_json = std::move(metadata);
  return c;
}

std::vector<double> times_of(const std::vector<SiglipSamplingPoint>& points) {
  std::vector<double> out;
  for (const auto& p : points) out.push_back(p.timestamp_secs);
  return out;
}

TEST(SiglipSampling, IntervalTiers) {
  const std::uint64_t gib = 1024ULL * 1024 * 1024;
  const std::vector<std::pair<std::uint64_t, double>> table = {
      {1, 4},          {10 * gib, 4},   {10 * gib + 1, 6},          {100 * gib, 6},
      {100 * gib + 1, 12}, {1024 * gib, 12}, {1024 * gib + 1, 18}, {10240 * gib, 18}, {10240 * gib + 1, 30}};
  for (const auto& [size, interval] : table) {
    EXPECT_EQ(resolve_siglip_sampling_interval_secs(size, "/nonexistent"), interval) << size;
  }
  EXPECT_EQ(resolve_siglip_sampling_interval_secs(std::nullopt, "/nonexistent/file"), 4.0);
  testing::TempDir dir("zarvo-siglip");
  testing::write_file(dir.path() / "v.mp4", "abc");
  EXPECT_EQ(resolve_siglip_sampling_interval_secs(0, (dir.path() / "v.mp4").string()), 4.0);
}

TEST(SiglipSampling, UniformSelection) {
  std::vector<SiglipSamplingPoint> points;
  for (int i = 0; i < 5; ++i) points.push_back({static_cast<double>(i), K::kSparseCadence, false});
  EXPECT_EQ(times_of(select_uniform_points(points, 0)), (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(times_of(select_uniform_points(points, 1)), (std::vector<double>{2}));
  EXPECT_EQ(times_of(select_uniform_points(points, 3)), (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(times_of(select_uniform_points(points, 4)), (std::vector<double>{0, 1, 3, 4}));
  EXPECT_EQ(times_of(select_uniform_points(points, 9)).size(), 5u);
}

TEST(SiglipSampling, CadenceSteps) {
  struct Case {
    bool dense;
    double interval;
    double duration;
    std::vector<double> expected;
  };
  // The plan's last point stands 0.1 s before the video's end, where the
  // last frame is still on screen.
  const std::vector<Case> cases = {
      {false, 4, 30, {0, 12, 24, 30 - 0.1}},
      {false, 5, 30, {0, 15, 30 - 0.1}},
      {true, 4, 3, {0, 1, 2, 3 - 0.1}},
      {true, 0.5, 1.2, {0, 0.5, 1.0, 1.2 - 0.1}},
      {false, 4, 0, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_siglip_sampling_timestamps(c.duration, 0, std::nullopt, {}, c.dense, c.interval), c.expected)
        << c.dense << " " << c.interval;
  }
  const auto beyond = build_siglip_sampling_plan(10, 12, std::nullopt, {}, false, 4);
  EXPECT_EQ(beyond, (std::vector<SiglipSamplingPoint>{{12, K::kSparseCadence, false}}));
}

TEST(SiglipSampling, ShortShotsAndSourceTimestamps) {
  const std::vector<records::VisualMomentCandidate> shot = {candidate("SHOT", 10, 13.5)};
  const auto plan = build_siglip_sampling_plan(100, 0, std::nullopt, shot, false, 4);
  std::vector<double> shot_times;
  for (const auto& p : plan) {
    if (p.shot_anchor) {
      EXPECT_EQ(p.anchor_kind, K::kCanonicalMoment);
      shot_times.push_back(p.timestamp_secs);
    }
  }
  std::vector<double> expected;
  for (double t = 10; t <= 13.5; t += 0.25) expected.push_back(t);
  EXPECT_EQ(shot_times, expected);  // start, middle and end fall on the 0.25 s grid

  const std::string many = R"({"sourceTimestamps": [20, 21, 22, 23, 24]})";
  // A 5 s shot is not short: 3 of its 5 source times (uniformly), no grid.
  const std::vector<records::VisualMomentCandidate> five = {candidate("shot", 20, 25, 0, many)};
  EXPECT_EQ(build_siglip_sampling_timestamps(100, 0, std::nullopt, five, false, 50),
            (std::vector<double>{0, 20, 22, 24, 100 - 0.1}));
  // Dense: up to 6 of them (all 5), within a 1 s cadence.
  const auto dense_plan = build_siglip_sampling_plan(30, 0, std::nullopt, five, true, 50);
  for (double t : {20.0, 21.0, 22.0, 23.0, 24.0}) {
    EXPECT_NE(std::find(times_of(dense_plan).begin(), times_of(dense_plan).end(), t), times_of(dense_plan).end());
  }

  const std::vector<records::VisualMomentCandidate> mixed = {
      candidate("moment", 50, 60, 0, R"({"sourceTimestamps": [1.0, "x", null, 2.0]})")};
  const auto mixed_plan = build_siglip_sampling_timestamps(100, 0, std::nullopt, mixed, false, 40);
  EXPECT_EQ(mixed_plan, (std::vector<double>{0, 1, 2, 100 - 0.1}));
}

TEST(SiglipSampling, MicrosecondMerge) {
  const std::vector<records::VisualMomentCandidate> c = {
      candidate("moment", 5, 6, 0, R"({"sourceTimestamps": [2.0000001, 2.0000003]})")};
  const auto plan = build_siglip_sampling_timestamps(100, 0, std::nullopt, c, false, 40);
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](double t) { return std::abs(t - 2.0) < 1e-3; }), 1);
}

TEST(SiglipSampling, SparseSplitOf96) {
  // Shot anchors first, then the other canonical moments, then cadence.
  std::vector<records::VisualMomentCandidate> candidates;
  // Two 1 s shots: 5 points each on the 0.25 s grid (their middles and ends
  // fall on it), so 10 shot anchors; 10 moments give 3 source times each.
  candidates.push_back(candidate("shot", 1000, 1001));
  candidates.push_back(candidate("shot", 1010, 1011));
  for (int i = 0; i < 10; ++i) {
    candidates.push_back(candidate("moment", 201 + 10 * i, 201 + 10 * i, 1.0,
                                   fmt::format(R"({{"sourceTimestamps": [{}, {}, {}]}})", 201 + 10 * i,
                                               202 + 10 * i, 203 + 10 * i)));
  }
  const auto plan = build_siglip_sampling_plan(12 * 90, 0, std::nullopt, candidates, false, 4);
  ASSERT_EQ(plan.size(), 96u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(plan[i].shot_anchor) << i;
  for (std::size_t i = 10; i < 40; ++i) {
    EXPECT_FALSE(plan[i].shot_anchor) << i;
    EXPECT_EQ(plan[i].anchor_kind, K::kCanonicalMoment) << i;
  }
  // 56 of the 91 cadence points, chosen uniformly (first and last included).
  for (std::size_t i = 40; i < 96; ++i) EXPECT_EQ(plan[i].anchor_kind, K::kSparseCadence) << i;
  EXPECT_EQ(plan[40].timestamp_secs, 0.0);
  EXPECT_EQ(plan[95].timestamp_secs, 1080.0 - 0.1);
}

TEST(SiglipSampling, NanScoresSortLast) {
  std::vector<records::VisualMomentCandidate> candidates;
  for (int i = 0; i < 20; ++i) {
    candidates.push_back(candidate("moment", 10 + i, 10 + i, i % 3 == 0 ? std::nan("") : i));
  }
  // Well-defined order: the 16 other candidates taken are the numeric ones.
  const auto plan = build_siglip_sampling_timestamps(100, 0, std::nullopt, candidates, false, 40);
  for (int i = 0; i < 20; ++i) {
    const bool present = std::find(plan.begin(), plan.end(), static_cast<double>(10 + i)) != plan.end();
    if (i % 3 != 0) {
      EXPECT_TRUE(present) << i;
    }
  }
}

// Generated clips, made once: a short colour clip and an all-black one.
class SampleClips {
 public:
  SampleClips() {
    media::set_ffmpeg_path("/usr/bin/ffmpeg");
    // Limits out of the way: a loaded machine can take longer than the product's 30 s for a frame.
    media::set_tool_time_limits(zarvo::testing::kGenerousToolTimeLimits);
    make({"-f", "lavfi", "-i", "testsrc=s=64x48:d=4:r=10", "-pix_fmt", "yuv420p", colour().string()});
    make({"-f", "lavfi", "-i", "color=c=black:s=64x48:d=2:r=10", "-pix_fmt", "yuv420p", black().string()});
    make({"-f", "lavfi", "-i", "testsrc=s=640x360:d=20:r=25", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", busy().string()});
  }
  std::filesystem::path colour() const { return dir_.path() / "colour.mp4"; }
  std::filesystem::path black() const { return dir_.path() / "black.mp4"; }
  // Long enough that encoding a frame at every picture takes a good part of
  // a second after the first one.
  std::filesystem::path busy() const { return dir_.path() / "busy.mp4"; }

 private:
  static void make(std::vector<std::string> args) {
    platform::process::Command command("/usr/bin/ffmpeg");
    command.args({"-v", "error", "-y"});
    command.args(args);
    auto out = command.run();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->status.success()) << out->stderr_data;
  }
  testing::TempDir dir_{"zarvo-siglip"};
};

// Made once per test program; removed when the program exits.
SampleClips& sample_clips() {
  static SampleClips clips;
  return clips;
}

TEST(SiglipCollectors, AnchorKindsAndProgress) {
  const std::vector<SiglipSamplingPoint> points = {
      {2.0, K::kCanonicalMoment, true}, {0.5, K::kSparseCadence, false}, {1.0005, K::kCanonicalMoment, false}};
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto samples = collect_siglip_samples_at_points_unfiltered(sample_clips().colour().string(), points, nullptr,
                                                             progress);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0].timestamp_secs, 0.5);
  EXPECT_EQ((*samples)[0].anchor_kind, K::kSparseCadence);
  EXPECT_EQ((*samples)[1].anchor_kind, K::kCanonicalMoment);
  EXPECT_EQ((*samples)[2].anchor_kind, K::kCanonicalMoment);
  EXPECT_EQ(progress->load(), 2000u);
  for (const auto& s : *samples) EXPECT_FALSE(s.frame_jpeg->empty());
  // A point 0.002 s away does not lend its kind.
  const std::vector<double> at = {1.0};
  const std::vector<SiglipSamplingPoint> near = {{1.002, K::kCanonicalMoment, false}, {1.0, K::kDenseRefinement, false}};
  auto plain = collect_siglip_samples_at_points_unfiltered(sample_clips().colour().string(), near, nullptr, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->front().anchor_kind, K::kDenseRefinement);
}

// The collectors take their frames from one decode of the clip; what they
// hand back is what one extraction after the other gives, byte for byte and
// in the same order: unsorted and repeated times, times a microsecond apart,
// and times at and past the last frame (served by the extraction's retry).
TEST(SiglipCollectors, CollectedFramesAreTheSequentialExtractions) {
  const std::string clip = sample_clips().colour().string();
  const std::vector<double> times = {3.9, 0.5, 2.0, 0.5, 1.0005, 1.000001, 1.0, 3.95, 0.1, 2.5, 4.1, 0.0};
  std::vector<std::pair<double, std::string>> sequential;
  ASSERT_TRUE(media::extract_frames_batch_streaming(clip, times, [&](double t, std::string bytes) -> Status {
                sequential.emplace_back(t, std::move(bytes));
                return ok();
              }).has_value());
  auto samples = collect_siglip_samples_at_timestamps_unfiltered(clip, times, nullptr, nullptr);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  ASSERT_EQ(samples->size(), sequential.size());
  ASSERT_GE(sequential.size(), 10u);
  for (std::size_t i = 0; i < sequential.size(); ++i) {
    EXPECT_EQ((*samples)[i].timestamp_secs, sequential[i].first) << i;
    EXPECT_TRUE(std::string((*samples)[i].frame_jpeg->begin(), (*samples)[i].frame_jpeg->end()) ==
                sequential[i].second)
        << "frame at " << sequential[i].first << " differs";
  }
  // A time the file cannot give fails the whole collection, as before.
  auto broken = collect_siglip_samples_at_timestamps_unfiltered("/nonexistent.mp4", times, nullptr, nullptr);
  EXPECT_FALSE(broken.has_value());
}

TEST(SiglipCollectors, CancelAndBlackClip) {
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const std::vector<double> times = {0.1, 0.2};
  auto before = collect_siglip_samples_at_timestamps(sample_clips().colour().string(), times, cancel, nullptr);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "Canceled by user");

  // Raised while frames are being taken: the batch ends after that one. The
  // frames left after the first keep the collector busy for far longer than
  // the watcher needs to see it, even on a loaded machine.
  cancel->store(false);
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<double> many;
  for (int i = 1; i < 200; ++i) many.push_back(i * 0.1);
  std::atomic<bool> stop_watch{false};
  std::thread watcher([&] {
    while (!stop_watch.load() && progress->load() == 0) std::this_thread::yield();
    cancel->store(true);
  });
  auto during = collect_siglip_samples_at_timestamps_unfiltered(sample_clips().busy().string(), many, cancel,
                                                                progress);
  stop_watch.store(true);
  watcher.join();
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().message(), "Failed to collect SigLIP samples: Canceled by user");

  const std::vector<double> black_times = {0.2, 0.6, 1.0, 1.4};
  auto black = collect_siglip_samples_at_timestamps(sample_clips().black().string(), black_times, nullptr, nullptr);
  ASSERT_TRUE(black.has_value()) << black.error().message();
  ASSERT_EQ(black->size(), 1u);
  EXPECT_EQ(black->front().timestamp_secs, 0.2);
  auto unfiltered =
      collect_siglip_samples_at_timestamps_unfiltered(sample_clips().black().string(), black_times, nullptr, nullptr);
  ASSERT_TRUE(unfiltered.has_value());
  EXPECT_EQ(unfiltered->size(), 4u);
  auto empty = collect_siglip_samples_at_timestamps("/nonexistent.mp4", {}, nullptr, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zarvo::ingestion::visual
