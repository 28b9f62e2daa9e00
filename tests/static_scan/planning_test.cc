/*
 * Checks the arithmetic that turns a scan request into work, without running a decoder. A request
 * is resolved into a time window, scaled size, clamped detector settings, reference windows and a
 * sampling plan, which is either a uniform rate or a list of keyframes. From the plan follow the
 * frame timestamps, the progress steps, the choice between a single pass and parallel chunks, and
 * the chunk bounds. The last test covers the averaging of reference frames, the buffer size and
 * the shortening of error output. Inputs such as the processor count are passed in, so results do
 * not depend on the machine.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "static_scan/background.h"
#include "static_scan/execution.h"
#include "static_scan/gray_stream.h"
#include "static_scan/planning.h"

namespace zarvo::static_scan {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kAuto = StaticCameraScanExecutionMode::kAuto;
constexpr auto kSingle = StaticCameraScanExecutionMode::kSinglePass;
constexpr auto kParallel = StaticCameraScanExecutionMode::kParallelChunks;

TEST(Planning, ScanScope) {
  struct Case {
    // An empty scope means that the request must fail with the range message.
    std::optional<double> start, end;
    double duration;
    std::optional<std::pair<double, double>> scope;
  };
  // A missing, negative or NaN start becomes 0, and both ends are limited to the duration. A start
  // of 1e9 therefore becomes 60, the same as the end, and leaves nothing to scan, just like an end
  // at or before the start.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 60, std::pair{0.0, 60.0}},
      {-5.0, std::nullopt, 60, std::pair{0.0, 60.0}},
      {kNaN, 30.0, 60, std::pair{0.0, 30.0}},
      {10.0, 1e9, 60, std::pair{10.0, 60.0}},
      {1e9, std::nullopt, 60, std::nullopt},
      {20.0, 20.0, 60, std::nullopt},
      {20.0, 5.0, 60, std::nullopt},
  };
  for (const Case& c : cases) {
    auto scope = resolve_scan_scope(c.start, c.end, c.duration);
    if (c.scope) {
      ASSERT_TRUE(scope) << c.start.value_or(-1);
      EXPECT_EQ(*scope, *c.scope);
    } else {
      ASSERT_FALSE(scope);
      EXPECT_EQ(scope.error().message(), "Scan range must resolve to a non-empty video window");
    }
  }
}

TEST(Planning, ScaledHeight) {
  EXPECT_EQ(*compute_scaled_height(1920, 1080, 320), 180u);
  // 1920 * 320 / 1080 is 568.9 and is rounded to 569, not cut to 568.
  EXPECT_EQ(*compute_scaled_height(1080, 1920, 320), 569u);
  // 2 * 64 / 640 is 0.2, which would round to 0; the height is kept at 1 or more so that the frame
  // is not empty.
  EXPECT_EQ(*compute_scaled_height(640, 2, 64), 1u);
  EXPECT_EQ(compute_scaled_height(0, 10, 64).error().message(), "Cannot scale from zero-sized dimensions");
}

TEST(Planning, DefaultsAndClamps) {
  StaticCameraScanRequest request;
  request.video_path = "/v.mp4";
  auto plain = plan_static_scan(request, 60, 1920, 1080, "/v.mp4", 8);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->scan_width, 320u);
  EXPECT_EQ(plain->scan_height, 180u);
  EXPECT_EQ(plain->sampling_plan, ScanSamplingPlan(UniformFps{0, 60, 2.0}));
  EXPECT_EQ(plain->detector.diff_threshold, 30);
  // The comparison is exact, so the setting must be the float nearest to 0.0025 and not a value a
  // little off.
  EXPECT_EQ(plain->detector.min_changed_ratio, 0.0025f);
  EXPECT_EQ(plain->detector.cell_size_px, 16u);
  EXPECT_EQ(plain->detector.cell_active_ratio, 0.12f);
  EXPECT_EQ(plain->merge_gap_sec, 1.5);
  // One sample at 2 fps lasts 0.5 s; event merging uses this length as the tail of an event.
  EXPECT_EQ(plain->sample_interval_sec, 0.5);
  EXPECT_EQ(plain->cache_mode, StaticCameraScanCacheMode::kUse);
  // The plan keeps both the requested mode and the mode chosen for it: a 60 s window is too short
  // for auto to go parallel.
  EXPECT_EQ(plain->execution, (ScanExecutionPlan{1, 1, kAuto, kSingle}));
  // The default reference window, and its span.
  ASSERT_EQ(plain->reference_windows.size(), 1u);
  EXPECT_EQ(plain->reference_windows[0], (StaticCameraScanReferenceWindow{0, 1, std::nullopt}));
  EXPECT_EQ(plain->reference_span_end_sec, 1.0);

  struct Case {
    std::uint32_t width, threshold;
    double ratio, gap, fps;
    std::uint32_t want_width;
    std::uint8_t want_threshold;
    float want_ratio;
    double want_gap, want_fps;
  };
  // The first row lies below the lower limits, the second above the upper ones. Limits seen here
  // are width 64 to 640, threshold 1 to 255, ratio 0.0001 to 1, gap 0 to 10 s and rate 0.25 to 12
  // fps.
  for (const Case& c : std::vector<Case>{{10, 0, 0, -1, 0, 64, 1, 0.0001f, 0, 0.25},
                                         {4000, 999, 5, 60, 30, 640, 255, 1.0f, 10, 12},
                                         {320, 255, 0.01, 2, 0.1, 320, 255, 0.01f, 2, 0.25}}) {
    StaticCameraScanRequest r = request;
    r.scan_width = c.width;
    r.diff_threshold = c.threshold;
    r.min_changed_ratio = c.ratio;
    r.merge_gap_sec = c.gap;
    r.scan_fps = c.fps;
    auto s = plan_static_scan(r, 60, 1920, 1080, "/v.mp4", 8);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->scan_width, c.want_width);
    // The request's 32-bit threshold has to be clamped before it is narrowed to 8 bits: 999 must
    // give 255, whereas plain narrowing would give 231.
    EXPECT_EQ(s->detector.diff_threshold, c.want_threshold);
    EXPECT_EQ(s->detector.min_changed_ratio, c.want_ratio);
    EXPECT_EQ(s->merge_gap_sec, c.want_gap);
    EXPECT_EQ(s->sampling_plan.uniform()->fps, c.want_fps);
  }
  StaticCameraScanRequest no_windows = request;
  // 5.0 to 5.1 is 0.1 s, under the 0.2 s minimum. A window that is too short fails the whole plan
  // instead of being dropped.
  no_windows.reference_windows = {{5, 5.1, std::nullopt}};
  EXPECT_EQ(plan_static_scan(no_windows, 60, 1920, 1080, "/v.mp4", 8).error().message(),
            "Reference ranges must be at least 0.2 seconds after clamping to video duration");
}

TEST(Planning, ReferenceWindows) {
  using W = StaticCameraScanReferenceWindow;
  // With no windows given, the default of 0 to 1 s applies and is cut to the 0.5 s the video has.
  auto short_video = resolve_reference_sampling_plans({}, 0.5);
  ASSERT_TRUE(short_video);
  EXPECT_EQ(short_video->at(0), (ReferenceSamplingPlan{std::nullopt, 0, 0.5, 0.5, 10}));
  // The default window is cut to 0.1 s here, so the minimum length applies to it as well.
  EXPECT_FALSE(resolve_reference_sampling_plans({}, 0.1));
  auto plans = resolve_reference_sampling_plans(
      {W{3, 100, std::nullopt}, W{0, 10, 2000}, W{0, 10, 1}, W{0, 10, 0}, W{kNaN, 1, std::nullopt}}, 60);
  ASSERT_TRUE(plans) << plans.error().message();
  // The fields are the frame count if one was asked for, start, end, length and rate. The end of
  // 100 is cut to 60, and without a count the rate is 10 fps.
  EXPECT_EQ(plans->at(0), (ReferenceSamplingPlan{std::nullopt, 3, 60, 57, 10}));
  // 2000 frames are limited to 1000. Over 10 s that would be 100 fps, so the rate is capped at 30.
  EXPECT_EQ(plans->at(1), (ReferenceSamplingPlan{1000, 0, 10, 10, 30}));
  // One frame in 10 s would be 0.1 fps, which is raised to 0.25.
  EXPECT_EQ(plans->at(2), (ReferenceSamplingPlan{1, 0, 10, 10, 0.25}));
  // A count of 0 is treated as no count, not as a request for zero frames.
  EXPECT_EQ(plans->at(3), (ReferenceSamplingPlan{std::nullopt, 0, 10, 10, 10}));
  EXPECT_EQ(plans->at(4).start_sec, 0.0);
  EXPECT_EQ(reference_progress_message({}), "Extracting reference frames.");
  EXPECT_EQ(reference_progress_message(std::vector<ReferenceSamplingPlan>{{std::nullopt, 0, 1, 1, 10}}),
            "Extracting background sample from 0.0s to 1.0s at 10.0 fps.");
  EXPECT_EQ(reference_progress_message(std::vector<ReferenceSamplingPlan>{{30, 2, 4, 2, 15}}),
            "Extracting 30 reference frames from 2.0s to 4.0s.");
  // The windows are not in time order, so the message must take the smallest start and the largest
  // end; the frames add up to 3 * 30 = 90.
  EXPECT_EQ(reference_progress_message(std::vector<ReferenceSamplingPlan>{
                {30, 5, 6, 1, 30}, {30, 1, 2, 1, 30}, {30, 8, 9.5, 1.5, 20}}),
            "Extracting reference frames from 3 windows between 1.0s and 9.5s (~90 frames).");
}

TEST(Planning, SamplingPlans) {
  ScanSamplingPlan uniform = UniformFps{10, 100, 2};
  // Frames count from 0: 10 + 3 / 2 = 11.5.
  EXPECT_EQ(*uniform.timestamp_for_frame(3), 11.5);
  EXPECT_EQ(uniform.estimated_frames_total(100), 200u);
  EXPECT_EQ(uniform.progress_emit_interval_frames(100), 10u);
  EXPECT_EQ(uniform.progress_message(200), "Scanning video at 2.00 fps across roughly 200 sampled frames.");
  ScanSamplingPlan slow = UniformFps{0, 10, 0.1};
  // A rate of 0.1 is raised to 0.25, so samples are 4 s apart and not 10.
  EXPECT_EQ(*slow.timestamp_for_frame(1), 4.0);
  // The interval does not fall below 1, even at the lowest rate.
  EXPECT_EQ(ScanSamplingPlan(UniformFps{0, 10, 0.25}).progress_emit_interval_frames(10), 1u);
  // An empty window still counts as one frame, so progress has a total to divide by.
  EXPECT_EQ(ScanSamplingPlan(UniformFps{0, 0, 2}).estimated_frames_total(0), 1u);

  ScanSamplingPlan keys = Keyframes{{1, 3, 5}, 2};
  EXPECT_EQ(*keys.timestamp_for_frame(2), 5.0);
  // The index is one past the last of three timestamps; the plan returns an error instead of
  // inventing a time.
  EXPECT_EQ(keys.timestamp_for_frame(3).error().message(), "Missing keyframe timestamp for sampled frame 3");
  // The total is the length of the list; the 4 s passed in has no part in it.
  EXPECT_EQ(keys.estimated_frames_total(4), 3u);
  EXPECT_EQ(keys.sample_interval_sec(), 2.0);
  EXPECT_EQ(keys.progress_message(3), "Scanning keyframes only across roughly 3 sampled frames.");

  // The gaps are 2, 2 and 6. The result is the typical gap, 2, not the mean of 3.3, so one long
  // gap does not stretch it. The second argument is not used when there are gaps.
  EXPECT_EQ(estimate_keyframe_interval_hint_sec({0, 2, 4, 10}, 99), 2.0);
  // Gaps of 0.1 are raised to the 0.25 s floor.
  EXPECT_EQ(estimate_keyframe_interval_hint_sec({0, 0.1, 0.2}, 99), 0.25);
  // One timestamp has no gap, so the hint comes from the second argument, limited to 2 s: 60 gives
  // 2.0 and 0.5 stays 0.5.
  EXPECT_EQ(estimate_keyframe_interval_hint_sec({7}, 60), 2.0);
  EXPECT_EQ(estimate_keyframe_interval_hint_sec({7}, 0.5), 0.5);
}

TEST(Planning, KeyframeJson) {
  const std::string json = R"({"frames":[
      {"best_effort_timestamp_time":"1.000000"},
      {"best_effort_timestamp_time":"1.0003"},
      {"best_effort_timestamp_time":"N/A","pkt_pts_time":"2.5"},
      {"pkt_dts_time":4},
      {"best_effort_timestamp_time":"-1.0"},
      {"best_effort_timestamp_time":"30.0"},
      {"nothing":1},
      {"best_effort_timestamp_time":3.25}]})";
  auto all = parse_keyframe_timestamps(json, std::nullopt);
  ASSERT_TRUE(all);
  // 1.0003 is merged into 1.0 as a near duplicate, "N/A" falls back to the next time field, the
  // negative time and the entry without times are dropped, and the rest is sorted. Times may be
  // strings or numbers.
  EXPECT_EQ(*all, (std::vector<double>{1.0, 2.5, 3.25, 4.0, 30.0}));
  auto ranged = parse_keyframe_timestamps(json, TimeRange{2.5, 4.0});
  // Both ends of the range are inclusive: 2.5 and 4.0 stay.
  EXPECT_EQ(*ranged, (std::vector<double>{2.5, 3.25, 4.0}));
  EXPECT_TRUE(parse_keyframe_timestamps("{}", std::nullopt)->empty());
  // Valid JSON without a usable frame list means no keyframes; text that does not parse is the
  // error case.
  EXPECT_TRUE(parse_keyframe_timestamps(R"({"frames":5})", std::nullopt)->empty());
  EXPECT_EQ(parse_keyframe_timestamps("not json", std::nullopt).error().message(),
            "Invalid ffprobe keyframe json output");
}

TEST(Execution, ResolveWithInjectedProcessorCount) {
  // The expected plan lists decoders, chunks, the requested mode and the mode chosen.
  struct Case {
    StaticCameraScanExecutionMode mode;
    bool keyframes;
    double window;
    std::optional<std::uint32_t> decoders;
    std::optional<std::uint32_t> processors;
    ScanExecutionPlan want;
  };
  // Auto turns parallel at 1200 s, while an explicit parallel request does so at 60 s. Keyframe
  // plans and zero or NaN windows fall back to a single pass. Without a request, decoders are half
  // the processors held within 2 to 4, or 2 if the count is unknown; a request is held within 1 to
  // 8 here. An hour gives 6 chunks of 600 s, but 72000 s gives 96, not 120. Chunks number at least
  // 2 and no fewer than the decoders.
  const std::vector<Case> cases = {
      {kAuto, false, 1199.9, std::nullopt, 8, {1, 1, kAuto, kSingle}},
      {kAuto, false, 1200, std::nullopt, 8, {4, 4, kAuto, kParallel}},
      {kAuto, false, 3600, std::nullopt, 8, {4, 6, kAuto, kParallel}},
      {kAuto, false, 72000, std::nullopt, 8, {4, 96, kAuto, kParallel}},
      {kParallel, true, 3600, std::nullopt, 8, {1, 1, kParallel, kSingle}},
      {kParallel, false, 0, std::nullopt, 8, {1, 1, kParallel, kSingle}},
      {kParallel, false, kNaN, std::nullopt, 8, {1, 1, kParallel, kSingle}},
      {kParallel, false, 60, std::nullopt, 2, {2, 2, kParallel, kParallel}},
      {kParallel, false, 60, 0u, 8, {1, 2, kParallel, kParallel}},
      {kParallel, false, 60, 20u, 8, {8, 8, kParallel, kParallel}},
      {kParallel, false, 60, std::nullopt, 6, {3, 3, kParallel, kParallel}},
      {kParallel, false, 60, std::nullopt, 16, {4, 4, kParallel, kParallel}},
      {kParallel, false, 60, std::nullopt, std::nullopt, {2, 2, kParallel, kParallel}},
      {kSingle, false, 7200, std::nullopt, 16, {1, 1, kSingle, kSingle}},
  };
  for (const Case& c : cases) {
    ScanSamplingPlan plan = c.keyframes ? ScanSamplingPlan(Keyframes{{0}, 1}) : ScanSamplingPlan(UniformFps{0, c.window, 2});
    EXPECT_EQ(resolve_scan_execution(c.mode, plan, c.decoders, c.window, c.processors), c.want)
        << to_text(c.mode) << " " << c.window << " " << c.processors.value_or(0);
  }
}

TEST(Execution, ProgressValueAndCadence) {
  // Scanning fills the stretch from 0.2 to 0.95 of the whole progress, so 50 of 100 gives 0.2 +
  // 0.75 / 2 = 0.575. A total of 0 yields the start value and no division.
  EXPECT_FLOAT_EQ(scan_progress_value(0, 0), 0.2f);
  EXPECT_FLOAT_EQ(scan_progress_value(50, 100), 0.575f);
  // The total is an estimate, so more frames than expected may arrive; the value stops at 0.95.
  EXPECT_FLOAT_EQ(scan_progress_value(150, 100), 0.95f);
  EXPECT_TRUE(should_emit_scan_progress(1, 100, 25));
  EXPECT_FALSE(should_emit_scan_progress(2, 100, 25));
  // A multiple of the interval, the last expected frame and frames past the total all report.
  for (std::uint32_t n : {25u, 100u, 101u}) EXPECT_TRUE(should_emit_scan_progress(n, 100, 25)) << n;
  // Interval 0 reports each frame instead of dividing by zero.
  for (std::uint32_t n = 1; n < 10; ++n) EXPECT_TRUE(should_emit_scan_progress(n, 100, 0));
  // 60 s at 2 fps: frames 1, 10, 20, ..., 120.
  ScanSamplingPlan plan = UniformFps{0, 60, 2};
  const std::uint32_t total = plan.estimated_frames_total(60);
  const std::uint32_t interval = plan.progress_emit_interval_frames(60);
  std::vector<std::uint32_t> emitted;
  // Runs two frames past the total of 120 to show that 121 and 122 are reported although neither
  // is a multiple of 10.
  for (std::uint32_t n = 1; n <= 122; ++n) {
    if (should_emit_scan_progress(n, total, interval)) emitted.push_back(n);
  }
  EXPECT_EQ(total, 120u);
  EXPECT_EQ(interval, 10u);
  EXPECT_EQ(emitted, (std::vector<std::uint32_t>{1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 121, 122}));
}

TEST(Execution, ParallelChunks) {
  // Each 600 s piece is widened on its inner sides by the merge gap plus one sample, 1.5 + 1 = 2.5
  // s, so neighbours overlap by 5 s and an event on a border is seen by both. The outer ends stay
  // at 0 and 3600.
  auto chunks = build_parallel_scan_chunks(UniformFps{0, 3600, 1}, 6, 1.5);
  const std::vector<std::pair<double, double>> want = {{0, 602.5},       {597.5, 1202.5}, {1197.5, 1802.5},
                                                       {1797.5, 2402.5}, {2397.5, 3002.5}, {2997.5, 3600}};
  ASSERT_EQ(chunks.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const UniformFps* u = chunks[i].uniform();
    EXPECT_DOUBLE_EQ(u->start_sec, want[i].first) << i;
    EXPECT_DOUBLE_EQ(u->start_sec + u->duration_sec, want[i].second) << i;
    EXPECT_EQ(u->fps, 1.0);
  }
  // Zero is treated like one chunk: the plan comes back unchanged.
  for (std::uint32_t n : {0u, 1u}) {
    auto whole = build_parallel_scan_chunks(UniformFps{5, 10, 2}, n, 1.5);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], ScanSamplingPlan(UniformFps{5, 10, 2}));
  }
  ScanSamplingPlan keys = Keyframes{{1, 2}, 1};
  // A keyframe plan is not split, whatever the chunk count.
  EXPECT_EQ(build_parallel_scan_chunks(keys, 4, 1.5), std::vector<ScanSamplingPlan>{keys});
  // A negative gap leaves one sample interval; fps 0 steps 4 s.
  auto tight = build_parallel_scan_chunks(UniformFps{0, 100, 2}, 2, -3);
  // The border is at 50 and the overlap is 0 + 0.5 s, so the second chunk starts at 49.5.
  EXPECT_DOUBLE_EQ(tight[1].uniform()->start_sec, 49.5);
  auto slow = build_parallel_scan_chunks(UniformFps{0, 100, 0}, 2, 1.5);
  // The overlap is 1.5 + 4 = 5.5 s, hence 50 - 5.5 = 44.5.
  EXPECT_DOUBLE_EQ(slow[1].uniform()->start_sec, 44.5);
}

TEST(Background, MeanAndSizes) {
  // The input is a sum per pixel over all frames. Halves round up, 21 / 2 to 11 and 31 / 2 to 16,
  // and two frames of full white, 510, still fit in a byte as 255.
  EXPECT_EQ(*finalize_mean_background(std::vector<std::uint64_t>{21, 31, 0, 510}, 2),
            (std::vector<std::uint8_t>{11, 16, 0, 255}));
  EXPECT_EQ(*finalize_mean_background(std::vector<std::uint64_t>{31}, 3), (std::vector<std::uint8_t>{10}));
  EXPECT_EQ(finalize_mean_background(std::vector<std::uint64_t>{1}, 0).error().message(),
            "Cannot build a background reference from zero frames");
  EXPECT_EQ(*frame_buffer_len(320, 180), 57600u);
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits; the size is refused instead.
  EXPECT_EQ(frame_buffer_len(65536, 65536).error().message(), "Frame buffer size overflow for 65536x65536");
  EXPECT_EQ(truncate_stderr("  short \n"), "short");
  const std::string exact(400, 'a');
  // The limit is inclusive: 400 bytes stay whole and get no dots.
  EXPECT_EQ(truncate_stderr(exact), exact);
  const std::string longer = std::string(600, 'b') + std::string(400, 'c');
  // The end of the text is kept.
  EXPECT_EQ(truncate_stderr(longer), "..." + std::string(400, 'c'));
  // A cut inside a two-byte character moves past it.
  const std::string accented = std::string(10, 'x') + "\xC3\xA9" + std::string(399, 'y');
  // The text is 411 bytes, so the last 400 would begin at offset 11, the second byte of the
  // accented letter. Starting at offset 12 leaves 399 bytes and keeps the result valid UTF-8.
  EXPECT_EQ(truncate_stderr(accented), "..." + std::string(399, 'y'));
}

}  // namespace
}  // namespace zarvo::static_scan
