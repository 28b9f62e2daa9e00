/*
 * Runs the decode producer on short clips made with ffmpeg and checks which scene cuts reach the
 * vision and face channels. In the usual path config_for describes the job, run_producer wires up
 * channels, flags and clock, calls decode_producer on the test's own thread, and then empties the
 * channels into a ProducerRun for the checks. The clips are shared by the tests, so a test that
 * needs a damaged file works on a copy. Separate cases cover the threaded DecodeProducerTask, and
 * the closing tests check the pure helpers for filter arguments, timestamps and progress without
 * any video.
 */
#include "ingestion/visual/decode_producer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/console.h"
#include "concurrency/clock.h"
#include "platform/process/command.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

using zarvo::testing::run_ffmpeg;

// Colour segments of `seconds` each, 10 frames per second, MPEG-4 in MP4.
std::string colour_filter(const std::vector<std::pair<std::string, double>>& segments) {
  // The sources are collected in one string and their pad labels in another, because concat needs
  // its inputs listed together, in playing order, after the sources are defined. Two segments end
  // in "[s0][s1]concat=n=2:v=1:a=0,format=yuv420p".
  std::string graph;
  std::string inputs;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    graph += fmt::format("color=c={}:s=160x120:d={}:r=10[s{}];", segments[i].first, segments[i].second, i);
    inputs += fmt::format("[s{}]", i);
  }
  return graph + inputs + fmt::format("concat=n={}:v=1:a=0,format=yuv420p", segments.size());
}

// Owns the temporary directory and encodes both clips in its constructor. The first lasts 6 s with
// cuts at 2 s and 4 s, which is where the expected times in the tests come from.
class Clips {
 public:
  Clips() {
    run_ffmpeg({"-filter_complex", colour_filter({{"red", 2}, {"blue", 2}, {"green", 2}}), "-c:v", "mpeg4", "-q:v",
                "2", rgb().string()});
    // The white part is only three frames long and sits at the very end, so it is seen only if the
    // decoder is emptied at end of file.
    run_ffmpeg({"-filter_complex", colour_filter({{"red", 2}, {"white", 0.3}}), "-c:v", "mpeg4", "-q:v", "2",
                tail().string()});
  }
  fs::path rgb() const { return dir_.path() / "rgb.mp4"; }
  fs::path tail() const { return dir_.path() / "tail.mp4"; }
  fs::path dir() const { return dir_.path(); }

 private:
  // Members are initialised before the constructor body runs, so rgb() and tail() already have a
  // directory when ffmpeg is given its output paths.
  testing::TempDir dir_{"zarvo-visual"};
};

// Made once per test program; removed when the program exits.
Clips& clips() {
  static Clips made;
  return made;
}

// Snapshot of what one finished run left behind; the records are moved out of the channels, so a
// test can index them freely.
struct ProducerRun {
  Status status = ok();
  std::vector<PipelineVisionResult> vision;
  std::vector<PipelineFaceResult> faces;
  std::vector<ProducerStatus> reports;
  std::uint64_t position_ms = 0;
};

// Each reading is a progress interval after the last, so every packet is
// checked against the range end.
class SteppingClock final : public concurrency::Clock {
 public:
  TimePoint now() const override {
    // Reading the time changes it, so the step and the returned value must come from one locked
    // section, or two threads could get the same reading.
    std::lock_guard lock(mu_);
    now_ += std::chrono::milliseconds(301);
    return now_;
  }

 protected:
  bool runs_in_real_time() const override { return true; }
  void begin_wait(const std::shared_ptr<concurrency::WaitCore>&, bool) const override {}
  void end_wait(const std::shared_ptr<concurrency::WaitCore>&, bool) const override {}

 private:
  // Mutable because now() is const in the clock interface but has to lock and advance here.
  mutable std::mutex mu_;
  mutable TimePoint now_{};
};

// Runs the producer to its end before reading any result. With abort set, the flag is already
// raised when decoding starts; jump_per_report swaps the real clock for SteppingClock.
ProducerRun run_producer(DecodeProducerConfig config, bool abort = false, bool jump_per_report = false) {
  ProducerRun run;
  // Nothing takes records out while the producer runs, so the capacity must exceed the number of
  // cuts a clip can give. The clips here have at most three.
  auto [vision_tx, vision_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(64);
  auto [face_tx, face_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(64);
  DecodeProducerIo io;
  io.abort_flag = std::make_shared<std::atomic<bool>>(abort);
  io.decode_position_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  io.prefilter = std::make_shared<SharedVisualPrefilter>(VisualPrefilterRuntime::for_collectors());
  io.shared_frames = std::make_shared<SharedDecodedFrames>();
  io.vision_input = std::move(vision_tx);
  io.face_input = std::move(face_tx);
  io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  io.clock = jump_per_report ? std::shared_ptr<concurrency::Clock>(std::make_shared<SteppingClock>())
                             : concurrency::real_clock();
  // Captures run by reference, which holds because decode_producer is called synchronously and run
  // outlives that call.
  io.status = [&run](const ProducerStatus& s) { run.reports.push_back(s); };
  // Keeps a second owner of the counter: io is moved away on the next line, and the final position
  // is read after that.
  auto position = io.decode_position_ms;
  run.status = decode_producer(std::move(config), std::move(io));
  run.position_ms = position->load();
  while (auto r = vision_rx.try_recv()) run.vision.push_back(std::move(*r));
  while (auto r = face_rx.try_recv()) run.faces.push_back(std::move(*r));
  return run;
}

std::vector<double> times(const std::vector<PipelineVisionResult>& records) {
  std::vector<double> out;
  for (const auto& r : records) out.push_back(r.timestamp);
  return out;
}

// The tolerance is inclusive and applies on both sides; an empty list gives false.
bool has_near(const std::vector<double>& ts, double want, double within = 0.5) {
  return std::ranges::any_of(ts, [&](double t) { return std::abs(t - want) <= within; });
}

// The duration is that of the three-colour clip, so a test on another clip has to set its own.
DecodeProducerConfig config_for(const fs::path& clip, std::string method, float threshold) {
  DecodeProducerConfig config;
  config.video_id = "v1";
  config.proxy_path = clip.string();
  config.seed_method = std::move(method);
  config.detection_threshold = threshold;
  config.duration = 6.0;
  return config;
}

TEST(DecodeProducer, FindsColourCutsWithEachMethod) {
  base::ScopedConsoleCapture console;
  // The methods score differences on their own scales, hence a separate threshold for histogram.
  for (const auto& [method, threshold] : std::vector<std::pair<std::string, float>>{
           {"ffmpeg", 0.1F}, {"mse", 0.1F}, {"histogram", 0.5F}}) {
    ProducerRun run = run_producer(config_for(clips().rgb(), method, threshold));
    ASSERT_TRUE(run.status.has_value()) << method << ": " << run.status.error().message();
    const auto ts = times(run.vision);
    // Three results for two colour changes, because the opening scene is reported at 0 s as well.
    EXPECT_EQ(ts.size(), 3u) << method;
    // Each cut carries the time of the 3-per-second sample that first shows
    // the new colour, which here falls exactly on the cut.
    for (double want : {0.0, 2.0, 4.0}) EXPECT_TRUE(has_near(ts, want, 0.01)) << method << " at " << want;
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(run.faces.size(), run.vision.size()) << method;
    for (std::size_t i = 0; i < run.vision.size(); ++i) {
      // Ids count the dispatched cuts from 0, not the video frames, and both stages get the same
      // id for the same cut.
      EXPECT_EQ(run.vision[i].frame_id, i);
      EXPECT_EQ(run.faces[i].frame_id, i);
      EXPECT_EQ(run.vision[i].width, 160u);
      EXPECT_EQ(run.vision[i].height, 120u);
      EXPECT_EQ(*run.vision[i].anchor_end_index, *run.vision[i].anchor_index + 3);
      EXPECT_FALSE(run.vision[i].jpeg_bytes->empty());
    }
    // The first two reports are fixed and come in this order; the number that follows is left
    // open, hence a lower bound.
    ASSERT_GE(run.reports.size(), 2u);
    EXPECT_EQ(run.reports[0].progress, 83u);
    EXPECT_EQ(run.reports[0].message, "Scanning video packets...");
    EXPECT_EQ(run.reports[1].progress, 88u);
    EXPECT_EQ(run.reports[1].message, "Scene graph ready, analyzing frames...");
  }
}

TEST(DecodeProducer, DrainsTheLastFramesAtEndOfFile) {
  for (const char* method : {"ffmpeg", "mse"}) {
    auto config = config_for(clips().tail(), method, 0.1F);
    config.duration = 2.3;
    ProducerRun run = run_producer(config);
    ASSERT_TRUE(run.status.has_value()) << run.status.error().message();
    const auto ts = times(run.vision);
    // The white part starts at 2.0 s and the clip ends at 2.3 s, so a tolerance of 0.35 accepts a
    // sample anywhere in it.
    EXPECT_TRUE(has_near(ts, 2.0, 0.35)) << method;
  }
}

TEST(DecodeProducer, SeeksToTheRangeStart) {
  auto config = config_for(clips().rgb(), "mse", 0.1F);
  config.range_start = 2.5;
  ProducerRun run = run_producer(config);
  ASSERT_TRUE(run.status.has_value()) << run.status.error().message();
  const auto ts = times(run.vision);
  ASSERT_FALSE(ts.empty());
  // A seek may land somewhat before the requested 2.5 s, so up to one second of earlier material
  // is accepted. The opening scene at 0 s must not appear.
  EXPECT_GE(ts.front(), 1.5);
  EXPECT_TRUE(has_near(ts, 4.0));
  EXPECT_FALSE(has_near(ts, 0.0, 1.0));
}

// An abort counts as a normal end: the status is ok, nothing is dispatched, and the console holds
// exactly this one line.
TEST(DecodeProducer, AbortBeforeTheFirstPacketDispatchesNothing) {
  base::ScopedConsoleCapture console;
  ProducerRun run = run_producer(config_for(clips().rgb(), "ffmpeg", 0.1F), /*abort=*/true);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_TRUE(run.vision.empty());
  EXPECT_TRUE(run.faces.empty());
  EXPECT_EQ(console.out(), "[Ingestion] Producer signaled to abort\n");
}

TEST(DecodeProducer, RangeEndStopsDecoding) {
  auto config = config_for(clips().rgb(), "mse", 0.1F);
  // The range end is checked at progress intervals. With the real clock a clip this short could be
  // decoded between two checks, so this run uses the stepping clock.
  config.range_end = 3.0;
  // The decoder's frame threads hold back up to 16 frames, so the cut at 2 s
  // may or may not be out by then; the one at 4 s never is.
  ProducerRun run = run_producer(config, false, /*jump_per_report=*/true);
  ASSERT_TRUE(run.status.has_value()) << run.status.error().message();
  const auto ts = times(run.vision);
  EXPECT_TRUE(has_near(ts, 0.0)) << ts.size() << " cuts, position " << run.position_ms << ", reports " << run.reports.size();
  EXPECT_FALSE(has_near(ts, 4.0));
  // Frames are 100 ms apart, so these bounds ask for a stop after the 3 s mark but fewer than five
  // frames beyond it.
  EXPECT_GT(run.position_ms, 3000u);
  EXPECT_LT(run.position_ms, 3500u);
}

// Switching vision off must not disturb the other stage: the faces still get three records,
// numbered 0 to 2, although the vision channel stays empty.
TEST(DecodeProducer, OnlyEnabledStagesReceiveFrames) {
  auto config = config_for(clips().rgb(), "mse", 0.1F);
  config.vision_enabled = false;
  ProducerRun run = run_producer(config);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_TRUE(run.vision.empty());
  ASSERT_EQ(run.faces.size(), 3u);
  EXPECT_EQ(*run.faces[2].frame_id, 2u);
}

TEST(DecodeProducer, BrokenInputsEndWithAnError) {
  const fs::path garbage = clips().dir() / "garbage.mp4";
  testing::write_file(garbage, std::string(4096, 'x'));
  // Works on a copy, because the original clip is shared with the other tests.
  const fs::path truncated = clips().dir() / "truncated.mp4";
  {
    const auto size = fs::file_size(clips().rgb());
    fs::copy_file(clips().rgb(), truncated, fs::copy_options::overwrite_existing);
    // ffmpeg by default writes an MP4's index at the end of the file, so keeping only the first
    // third removes it and leaves frame data that cannot be located.
    fs::resize_file(truncated, size / 3);
  }
  for (const fs::path& path : {garbage, truncated, clips().dir() / "missing.mp4"}) {
    ProducerRun run = run_producer(config_for(path, "ffmpeg", 0.1F));
    ASSERT_FALSE(run.status.has_value()) << path;
    EXPECT_TRUE(run.vision.empty()) << path;
  }
  // The message is checked for the missing file only; the other two exist on disk and may fail at
  // a later step.
  ProducerRun missing = run_producer(config_for(clips().dir() / "missing.mp4", "ffmpeg", 0.1F));
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_TRUE(missing.status.error().message().starts_with("Failed to open input: ")) << missing.status.error().message();
}

// Leaves the abort flag, position, prefilter, clock and status callback at their defaults, so it
// also shows that a task can run without them. The face stage is switched off because no face
// channel is supplied.
TEST(DecodeProducer, RunsOnItsOwnThread) {
  auto [vision_tx, vision_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(64);
  DecodeProducerIo io;
  io.vision_input = std::move(vision_tx);
  io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  auto config = config_for(clips().rgb(), "mse", 0.1F);
  config.face_enabled = false;
  auto task = DecodeProducerTask::start(config, std::move(io));
  ASSERT_TRUE(task.has_value());
  // Waiting before reading works because the three records fit into the 64 slots. The recv loop
  // below ends only once the sender is gone; a sender kept alive would leave it waiting.
  ASSERT_TRUE(task->wait().has_value());
  // The producer dropped its sender: the stream ends after the three cuts.
  std::size_t received = 0;
  while (vision_rx.recv().has_value()) ++received;
  EXPECT_EQ(received, 3u);

  // Dropped without waiting: the abort flag stops it and the thread is joined.
  auto [tx2, rx2] = concurrency::BoundedChannel<PipelineVisionResult>::make(64);
  // No value is checked for this second task. The test passes if leaving the inner block returns,
  // and rx2 stays alive until after that.
  DecodeProducerIo io2;
  io2.vision_input = std::move(tx2);
  io2.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  { auto dropped = DecodeProducerTask::start(config, std::move(io2)); }
}

// Linux lists one entry per live thread of the process in this directory. The iterator has to be
// walked to count them, so each call takes a fresh reading.
std::size_t process_thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Small pictures are decoded on the producer's own thread: frame threads
// would only add their handoffs to a decode that reads the whole proxy.
TEST(DecodeProducer, DecodesSmallPicturesWithoutThreadsOfTheirOwn) {
  DecodeProducerIo io;
  io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  // Taken after the safety manager exists and before decoding starts, so only threads added by the
  // decode can push the count above it.
  const std::size_t before = process_thread_count();
  std::size_t most = 0;
  // Status reports are the only moments at which the test gets control during the decode, so the
  // thread count is sampled there and the highest value kept.
  io.status = [&](const ProducerStatus&) { most = std::max(most, process_thread_count()); };
  auto config = config_for(clips().rgb(), "ffmpeg", 0.1F);
  config.face_enabled = false;
  config.vision_enabled = false;
  ASSERT_TRUE(decode_producer(config, std::move(io)).has_value());
  // Without a single report the maximum would stay 0 and the comparison below would pass without
  // having measured anything.
  ASSERT_GT(most, 0u) << "no report during the decode";
  EXPECT_LE(most, before) << "threads started for a 160x120 decode";
}

TEST(DecodeProducer, FilterBufferArgs) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::string_view> pix;
    int tbn, tbd, an, ad;
    std::optional<std::string_view> space, range;
    std::string expected;
  };
  // Pixel format names are lower-cased and default to yuv420p. Ratios with a zero part become 1/1,
  // as the 0/25 time base and 0/0 aspect show. Colour space and range are independent and are
  // appended only when given.
  const std::vector<Case> cases = {
      {640, 360, "YUV420P", 1, 25, 1, 1, std::nullopt, std::nullopt,
       "video_size=640x360:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1"},
      {640, 360, std::nullopt, 0, 25, 0, 0, "bt709", "tv",
       "video_size=640x360:pix_fmt=yuv420p:time_base=1/1:pixel_aspect=1/1:colorspace=bt709:range=tv"},
      {32, 16, "nv12", 1, 90000, 4, 3, std::nullopt, "pc",
       "video_size=32x16:pix_fmt=nv12:time_base=1/90000:pixel_aspect=4/3:range=pc"},
  };
  for (const Case& c : cases) {
    auto args = build_filter_buffer_args(c.w, c.h, c.pix, c.tbn, c.tbd, c.an, c.ad, c.space, c.range);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, c.expected);
  }
  // Only the width is zero, which is enough for an error instead of a string; the message repeats
  // both dimensions as passed.
  auto bad = build_filter_buffer_args(0, 360, std::nullopt, 1, 1, 1, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid video dimensions: 0x360");
}

TEST(DecodeProducer, NormalizeFramePts) {
  using O = std::optional<std::int64_t>;
  struct Case {
    O frame, packet, decode, last;
    std::int64_t expected;
    bool clamped;
  };
  // The first value present is used, in the order frame, packet, decode; with none, it is one past
  // the last timestamp, so 41 gives 42. The result is then kept at 0 or above and beyond the last
  // one: -5 becomes 0, and 10 after 10 becomes 11.
  const std::vector<Case> cases = {
      {{}, {}, 7, {}, 7, false},  {{}, {}, {}, 41, 42, false}, {{}, {}, {}, {}, 0, true},
      {-5, {}, {}, {}, 0, true},  {10, {}, {}, 10, 11, true},  {12, {}, {}, 10, 12, false},
      {{}, 9, 3, {}, 9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_frame_pts(c.frame, c.packet, c.decode, c.last), c.expected);
    // Counting on from the last timestamp is not reported as a clamp, but falling back to 0 with
    // nothing to go on is.
    EXPECT_EQ(frame_pts_was_clamped(c.frame, c.packet, c.decode, c.last), c.clamped);
  }
}

TEST(DecodeProducer, CustomMethodsAndProgress) {
  EXPECT_TRUE(method_uses_custom_detector("mse", false));
  // The flag matters for this method, whereas mse is custom even without it. Names are matched
  // case-sensitively, so "Histogram" is not recognised.
  EXPECT_TRUE(method_uses_custom_detector("transnetv2", true));
  EXPECT_FALSE(method_uses_custom_detector("transnetv2", false));
  EXPECT_FALSE(method_uses_custom_detector("Histogram", false));
  EXPECT_FALSE(method_uses_custom_detector("ffmpeg", false));
  // 15 lies halfway between 10 and 20, hence 50. A position before the start gives 0 instead of
  // wrapping to a huge unsigned number.
  EXPECT_EQ(packet_progress(15, 10, 20.0, 100), 50u);
  EXPECT_EQ(packet_progress(9, 10, 20.0, 100), 0u);
  EXPECT_EQ(packet_progress(5, 10, 20.0, 0), 0u);
  EXPECT_EQ(packet_progress(5, 10, std::nullopt, 0), 0u);
  // Stays at 99 even when the position is past the duration, as with 150 of 100.
  EXPECT_EQ(preview_progress(99.5, 100), 99u);
  EXPECT_EQ(preview_progress(150, 100), 99u);
}

}  // namespace
}  // namespace zarvo::ingestion::visual
