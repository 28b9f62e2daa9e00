// What the whole pipeline stores for a fixed noisy camera that a red square
// crosses from 8 s to 11 s: no cut, no "Shot" moment, the prescan's route to
// the rare-event finder without forcing, and the square's event at its time.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ground_truth/ground_truth_harness.h"
#include "support/ffmpeg_fixture.h"

namespace zarvo::engine::ground_truth {
namespace {

constexpr double kCrossingStart = 8.0;
constexpr double kCrossingEnd = 11.0;

TEST(StaticCameraRoute, AFixedCameraIsUncutAndRoutedToTheRareEventFinder) {
  PipelineHarness harness;
  // 20 s of a still gradient under seeded temporal noise (the same bytes on
  // every run), keyframes every 2 s as a surveillance camera writes them.
  const auto clip = harness.clip_dir() / "fixed-camera.mp4";
  testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "color=c=gray:s=640x360:r=25:d=20", "-f", "lavfi", "-i", "color=c=red:s=60x60:r=25:d=20",
       "-filter_complex",
       "[0]geq=r='60+X*140/W':g='170-Y*60/H':b='90+X*120/W'[bg];"
       "[bg][1]overlay=x='if(between(t,8,11),(t-8)/3*700-60,-200)':y=150,noise=alls=12:allf=t:all_seed=7,"
       "format=yuv420p[v]",
       "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-x264-params", "keyint=50:min-keyint=50:scenecut=0",
       clip.string()});

  auto stored = harness.run(clip);
  ASSERT_TRUE(stored) << stored.error().message();
  const StoredRun& run = *stored;
  ASSERT_TRUE(run.prescan);
  const StoredPrescan& p = *run.prescan;
  std::vector<std::string> moments;
  for (const auto& m : run.moments) moments.push_back(fmt::format("{} {:.2f}-{:.2f}", m.kind, m.start, m.end));
  std::vector<std::string> events;
  for (const auto& e : run.rare_events) events.push_back(fmt::format("{:.2f}-{:.2f} peak {:.2f}", e.start, e.end, e.peak));
  std::fprintf(stderr,
               "[ground-truth] fixed camera: prescan cuts %lld, mode %s, route %s (confidence %.3f), density %.3f, "
               "rare-event scan %s\n[ground-truth] fixed camera: moments [%s]\n[ground-truth] fixed camera: rare "
               "events [%s]\n",
               static_cast<long long>(p.cut_count), p.video_mode.value_or("-").c_str(),
               p.route_kind.value_or("-").c_str(), p.route_confidence.value_or(-1), p.cut_density.value_or(-1),
               run.rare_event_scan_mode.value_or("-").c_str(), fmt::format("{}", fmt::join(moments, ", ")).c_str(),
               fmt::format("{}", fmt::join(events, ", ")).c_str());

  EXPECT_EQ(p.cut_count, 0);
  EXPECT_EQ(p.cut_density, 0.0);
  EXPECT_THAT(run.moments_of("shot"), ::testing::IsEmpty());
  EXPECT_EQ(p.video_mode, "static_long_take");
  EXPECT_EQ(p.route_kind, "rare_event_finder");
  EXPECT_EQ(run.rare_event_scan_mode, "static_experimental") << "not forced";
  ASSERT_FALSE(run.rare_events.empty());
  for (const auto& e : run.rare_events) {
    EXPECT_GE(e.start, kCrossingStart - 0.5) << "nothing happens before the square enters";
    EXPECT_LE(e.end, kCrossingEnd + 0.5) << "nothing happens after it has left";
    EXPECT_GE(e.peak, kCrossingStart);
    EXPECT_LE(e.peak, kCrossingEnd);
  }
  EXPECT_NEAR(run.rare_events.front().start, kCrossingStart, 0.6);
  EXPECT_NEAR(run.rare_events.back().end, kCrossingEnd, 0.6);
}

}  // namespace
}  // namespace zarvo::engine::ground_truth
