// Whole scans of a generated clip through the built media worker and the
// bundle's ffmpeg tools.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "media/media_test_support.h"
#include "media/worker_supervisor.h"
#include "platform/shell/recording_event_sink.h"
#include "static_scan/execution.h"
#include "static_scan/gray_stream.h"
#include "static_scan/registry.h"
#include "static_scan/scan.h"

namespace zarvo::static_scan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }

// 20 s of mid-gray at 320x180 and 10 fps, a white 48x48 box at (100, 60)
// from 4 s to just before 6 s, and a key frame every 2 s.
const fs::path& box_clip() {
  static const fs::path clip = [] {
    static zarvo::testing::TempDir dir_owner("zarvo-static-scan-clip");  // removed at exit
    static auto* const dir = &dir_owner;
    fs::path out = dir->path() / "box.mp4";
    platform::process::Command command((bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string());
    // A fixed group of 20 frames at 10 fps puts key frames at 0, 2, ... 18 s. Scene-cut detection
    // is off so that the box appearing or vanishing cannot add key frames of its own, which would
    // upset the count of 10 that the keyframe test expects.
    command.args({"-v", "error", "-f", "lavfi", "-i", "color=c=0x808080:s=320x180:r=10:d=20", "-vf",
                  "drawbox=x=100:y=60:w=48:h=48:color=white:t=fill:enable='gte(t,4)*lt(t,6)'", "-c:v", "libx264",
                  "-g", "20", "-keyint_min", "20", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-y",
                  out.string()});
    auto made = command.run();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return a path. After a failed encode the path is still handed out, and the scans that use it
    // fail in turn.
    EXPECT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
    return out;
  }();
  return clip;
}

// Each test gets its own folders, event sink and media worker. The hardware decoder name and the
// ffmpeg tool settings are set through free functions and outlive the fixture, so TearDown has to
// put them back or one test's choice would reach the next.
class ScanTest : public ::testing::Test {
 protected:
  // The environment variable is cleared so that the data folder comes from the fixed paths given
  // below, which is where cache_dir() looks.
  void SetUp() override {
    ::unsetenv("ZARVO_APP_DATA_DIR");
    media::reset_ffmpeg_tool_settings();
    media::set_ffmpeg_bundle_root(bundle_resources());
    set_static_scan_hwaccel("");
    platform::shell::AppHandle::Options options;
    options.paths = std::make_shared<platform::shell::FixedAppPaths>(platform::shell::FixedAppPaths::Dirs{
        .app_data = dir_.path() / "data", .app_local_data = dir_.path() / "local",
        .app_cache = dir_.path() / "cache", .resource = bundle_resources(), .failure_message = "no dir"});
    options.events = sink_;
    app_ = platform::shell::AppHandle(options);
    // app_ must already hold its paths and sink at this point, because the supervisor is built
    // from it.
    app_.manage(std::make_shared<media::MediaWorkerState>(
        media::MediaWorkerState{std::make_shared<media::MediaWorkerSupervisor>(app_)}));
  }
  void TearDown() override {
    set_static_scan_hwaccel("");
    media::reset_ffmpeg_tool_settings();
  }

  // The cache is off unless a test asks for it, so a plain request does the full decoding work and
  // its event list can be checked step by step.
  StaticCameraScanRequest request(StaticCameraScanCacheMode cache = StaticCameraScanCacheMode::kDisabled) {
    StaticCameraScanRequest r;
    r.video_path = box_clip().string();
    r.request_key = "scan-test";
    r.cache_mode = cache;
    return r;
  }

  // Copies the payloads in the order they were sent and leaves out events of other names, so an
  // index into the result is a position in the scan's own progress.
  std::vector<Json> payloads() {
    std::vector<Json> out;
    for (const auto& e : sink_->events_named("static-camera-scan-progress")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const Json& p : payloads()) out.push_back(p["phase"]);
    return out;
  }
  // Has to match the folder the scan derives from the app data path. CacheOutcomes lists it to
  // find the record, instead of working out the key itself.
  fs::path cache_dir() const { return dir_.path() / "data" / "workspaces" / "default" / "cache" / "static-camera-scans"; }

  // Members are destroyed in reverse order, so app_ and sink_ go before dir_.
  zarvo::testing::TempDir dir_{"zarvo-static-scan"};
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app_;
};

// A failed ASSERT leaves just this helper, not the test that called it.
void expect_box_event(const StaticCameraScanResponse& response, double want_end) {
  ASSERT_EQ(response.events.size(), 1u) << to_json_text(response);
  const StaticCameraScanEvent& e = response.events[0];
  // At 2 fps the samples lie 0.5 s apart, so a found edge can be off by one sample step; the
  // tolerance is slightly more than that.
  EXPECT_NEAR(e.start_sec, 4.0, 0.51);
  EXPECT_NEAR(e.end_sec, want_end, 0.51);
  EXPECT_GE(e.peak_sec, 3.9);
  EXPECT_LE(e.peak_sec, 6.0);
  // This is the drawn box widened to multiples of 16: x from 100..148 to 96..160 and y from
  // 60..108 to 48..112, which makes 64 by 64 at (96, 48).
  EXPECT_EQ(e.bbox, (StaticCameraScanBoundingBox{96, 48, 64, 64}));
  EXPECT_EQ(response.strongest_events, response.events);
  EXPECT_EQ(response.reference.width, 320u);
  EXPECT_EQ(response.reference.height, 180u);
}

TEST_F(ScanTest, UniformSinglePassFindsTheBoxAndReportsEveryPhase) {
  auto response = run_registered_static_camera_scan(request(), app_);
  ASSERT_TRUE(response) << response.error();
  expect_box_event(*response, 6.0);
  EXPECT_EQ(response->scan.mode, StaticCameraScanMode::kUniform);
  EXPECT_EQ(response->scan.sampled_fps, 2.0);
  // 20 s at 2 fps is 40 frames. One either way is allowed for how the frame rate filter treats the
  // ends of the clip.
  EXPECT_NEAR(response->scan.frames_sampled, 40, 1);
  EXPECT_EQ(response->scan.execution_mode, StaticCameraScanExecutionMode::kSinglePass);
  EXPECT_EQ(response->scan.chunk_count, 1u);
  EXPECT_EQ(response->scan.decoder_count, 1u);
  EXPECT_EQ(response->scan.hardware_decode, StaticCameraScanHardwareDecode::kAuto);
  EXPECT_EQ(response->scan.hardware_decode_fallback, false);
  EXPECT_EQ(response->scan.cache_status, StaticCameraScanCacheStatus::kDisabled);
  EXPECT_EQ(response->reference.frames_used, 10u);
  EXPECT_FALSE(static_camera_scan_registered("scan-test"));

  const std::vector<Json> all = payloads();
  for (const Json& p : all) {
    EXPECT_EQ(p.size(), 18u);
    EXPECT_EQ(p["requestKey"], "scan-test");
    EXPECT_EQ(p["videoPath"], box_clip().string());
  }
  const std::vector<std::string> seen = phases();
  // Seven starting steps, two background events, two scanning events, finalizing and completed
  // make 13. Checking the size first keeps the fixed indexes below inside the vector.
  ASSERT_GE(seen.size(), 13u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(seen[i], "starting");
    // The scan numbers its own steps 6 to 12 out of 12, so the first event it sends,
    // backend_received, already carries index 6.
    EXPECT_EQ(all[i]["stepIndex"], 6 + i);
    EXPECT_EQ(all[i]["stepCount"], 12);
    EXPECT_EQ(all[i]["stepStatus"], "active");
  }
  EXPECT_EQ(all[0]["stepKey"], "backend_received");
  EXPECT_EQ(all[6]["stepKey"], "plan_scan_settings");
  EXPECT_EQ(all[7]["phase"], "building_background");
  EXPECT_EQ(all[7]["message"], "Extracting background sample from 0.0s to 1.0s at 10.0 fps.");
  EXPECT_EQ(all[7]["cacheStatus"], "disabled");
  EXPECT_EQ(all[8]["message"], "Built background reference from 10 sampled frames.");
  EXPECT_EQ(all[9]["message"], "Scanning video at 2.00 fps across roughly 40 sampled frames.");
  EXPECT_EQ(all[9]["progress"], 0.2);
  EXPECT_EQ(all[10]["message"], "Scanning frame 1 of approximately 40.");
  EXPECT_EQ(all[10]["executionMode"], "single_pass");
  // Optional fields are filled for each event and not carried over: the background event above had
  // a cache status, while this one has the execution mode and a null status.
  EXPECT_TRUE(all[10]["cacheStatus"].is_null());
  // Counted from the end, because the number of scanning events in between is not fixed.
  const Json& finalizing = all[all.size() - 2];
  EXPECT_EQ(finalizing["phase"], "finalizing");
  EXPECT_EQ(finalizing["progress"], 0.97);
  const Json& done = all.back();
  EXPECT_EQ(done["phase"], "completed");
  EXPECT_EQ(done["message"], "Static camera scan completed with 1 candidate events.");
  EXPECT_EQ(done["progress"], 1.0);
  EXPECT_EQ(done["eventsFound"], 1);
  EXPECT_EQ(done["partialEvents"].size(), 1u);
}

TEST_F(ScanTest, FourDecodersInChunksFindTheSameEvent) {
  StaticCameraScanRequest r = request();
  r.execution_mode = StaticCameraScanExecutionMode::kParallelChunks;
  r.decoder_count = 4;
  r.emit_partial_events = true;
  auto response = run_registered_static_camera_scan(r, app_);
  ASSERT_TRUE(response) << response.error();
  // Four even parts of 20 s would meet at 5 s, in the middle of the box's 4 to 6 s. Hits from
  // neighbouring chunks therefore have to be merged for a single event to remain.
  expect_box_event(*response, 6.0);
  EXPECT_EQ(response->scan.execution_mode, StaticCameraScanExecutionMode::kParallelChunks);
  EXPECT_EQ(response->scan.chunk_count, 4u);
  EXPECT_EQ(response->scan.decoder_count, 4u);
  // Overlapping chunks read some frames twice.
  EXPECT_GT(response->scan.frames_sampled, 40u);
  std::vector<Json> chunk_events;
  for (const Json& p : payloads()) {
    if (p["phase"] == "scanning") chunk_events.push_back(p);
  }
  // The scanning phase sends one opening event and one per finished chunk here, 1 + 4 = 5, and no
  // event for single frames.
  ASSERT_EQ(chunk_events.size(), 5u);
  EXPECT_EQ(chunk_events[0]["message"], "Scanning 4 chunks with up to 4 decoders.");
  // Four chunks and four decoders, so all the chunks count as active from the start and none waits
  // for a free decoder.
  EXPECT_EQ(chunk_events[0]["chunkProgress"], (Json{{"completedChunks", 0}, {"totalChunks", 4}, {"activeChunks", 4}}));
  EXPECT_EQ(chunk_events[4]["message"], "Completed 4 of 4 scan chunks.");
  EXPECT_EQ(chunk_events[4]["chunkProgress"]["activeChunks"], 0);
  EXPECT_EQ(chunk_events[4]["eventsFound"], 1);
}

TEST_F(ScanTest, KeyframeModeReadsEveryKeyFrameIncludingTheLast) {
  StaticCameraScanRequest r = request();
  r.mode = StaticCameraScanMode::kKeyframes;
  auto response = run_registered_static_camera_scan(r, app_);
  ASSERT_TRUE(response) << response.error();
  // Only the key frame at 4 s shows the box, since it is gone again at 6 s. An end near 6 must
  // therefore come from the 2 s spacing of the key frames and not from a second hit.
  expect_box_event(*response, 6.0);
  EXPECT_EQ(response->events[0].start_sec, 4.0);
  EXPECT_EQ(response->scan.mode, StaticCameraScanMode::kKeyframes);
  EXPECT_EQ(response->scan.frames_sampled, 10u);  // 0, 2, ..., 18
  // Ten frames over 20 s. The rate is worked out from the key frames, not copied from the 2 fps of
  // uniform sampling.
  EXPECT_DOUBLE_EQ(response->scan.sampled_fps, 0.5);
}

TEST_F(ScanTest, CacheOutcomes) {
  auto first = run_registered_static_camera_scan(request(StaticCameraScanCacheMode::kUse), app_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->scan.cache_status, StaticCameraScanCacheStatus::kWritten);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(cache_dir())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().size(), 64u + 5u);
  // The record is stored before the outcome of its own write is known, so the file says "miss"
  // while the returned response says written.
  EXPECT_THAT(zarvo::testing::read_file(files[0]), HasSubstr(R"("cacheStatus":"miss")"));

  sink_->clear();
  StaticCameraScanRequest again = request(StaticCameraScanCacheMode::kUse);
  again.hardware_decode = StaticCameraScanHardwareDecode::kOff;  // not part of the key
  auto hit = run_registered_static_camera_scan(again, app_);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(hit->scan.cache_status, StaticCameraScanCacheStatus::kHit);
  // The stored record came from a scan with automatic hardware decode. On a hit this field has to
  // follow the new request, not the record.
  EXPECT_EQ(hit->scan.hardware_decode, StaticCameraScanHardwareDecode::kOff);
  EXPECT_EQ(hit->events, first->events);
  const std::vector<std::string> seen = phases();
  // Seven starting steps and the completed event: a hit skips the background, scanning and
  // finalizing phases.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.back(), "completed");
  EXPECT_EQ(payloads().back()["message"], "Static camera scan cache hit with 1 candidate events.");
  EXPECT_EQ(payloads().back()["cacheStatus"], "hit");

  auto refreshed = run_registered_static_camera_scan(request(StaticCameraScanCacheMode::kRefresh), app_);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->scan.cache_status, StaticCameraScanCacheStatus::kWritten);
  // The same key leads to the same file, so a refresh replaces the record in place, and files[0]
  // is still the right path.
  EXPECT_THAT(zarvo::testing::read_file(files[0]), HasSubstr(R"("cacheStatus":"refresh")"));

  // A write that cannot land: the cache file's place is taken by a folder
  // (a read-only folder would not stop these tests when they run as root).
  fs::remove(files[0]);
  // The inner folder keeps the blocking one from being empty, so a plain remove could not clear
  // the way for the cache file either.
  fs::create_directories(files[0] / "occupied");
  auto failed = run_registered_static_camera_scan(request(StaticCameraScanCacheMode::kRefresh), app_);
  ASSERT_TRUE(failed) << failed.error();
  // A record that cannot be stored does not fail the scan. The caller still gets the events, and
  // the trouble shows only in the cache status.
  EXPECT_EQ(failed->scan.cache_status, StaticCameraScanCacheStatus::kWriteFailed);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache_dir())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  EXPECT_EQ(payloads().back()["cacheStatus"], "write_failed");

  // The folder left by the earlier scans is removed first, so its absence afterwards proves that a
  // scan with the cache disabled does not create it.
  fs::remove_all(cache_dir());
  auto disabled = run_registered_static_camera_scan(request(StaticCameraScanCacheMode::kDisabled), app_);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->scan.cache_status, StaticCameraScanCacheStatus::kDisabled);
  EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST_F(ScanTest, MissingFileSendsOneFailedEventAndUnregisters) {
  StaticCameraScanRequest r = request();
  r.video_path = (dir_.path() / "missing.mp4").string();
  r.request_key = "  missing-key \n";
  auto response = run_registered_static_camera_scan(r, app_);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Video not found: " + r.video_path);
  const std::vector<Json> all = payloads();
  // Steps 6, 7 and 8 are announced, the third finds no file, and a single failed event follows.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["stepKey"], "verify_source_exists");
  const Json& failed = all.back();
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(failed["message"], "Static camera scan failed: Video not found: " + r.video_path);
  // The failing step is number 8, with a start value of 7 / 12 * 0.045 = 0.02625. The reporter
  // stores that as 26 per mille, and the failed event is built from the stored value, hence 0.026.
  EXPECT_EQ(failed["progress"], 0.026);
  EXPECT_EQ(failed["stepStatus"], "failed");
  EXPECT_EQ(failed["stepCount"], 12);
  EXPECT_TRUE(failed["stepIndex"].is_null());
  // The request key had spaces and a line break around it. Events and registry both use the
  // trimmed form.
  EXPECT_EQ(failed["requestKey"], "missing-key");
  EXPECT_FALSE(static_camera_scan_registered("missing-key"));
}

TEST_F(ScanTest, ForcedHardwareFailureRetriesOnTheCpu) {
  base::ScopedLogCapture logs;
  set_static_scan_hwaccel("videotoolbox");  // no such device here: every hardware attempt fails
  auto response = run_registered_static_camera_scan(request(), app_);
  ASSERT_TRUE(response) << response.error();
  expect_box_event(*response, 6.0);
  // The response keeps the mode that was asked for; only the fallback flag tells that the CPU did
  // the work.
  EXPECT_EQ(response->scan.hardware_decode, StaticCameraScanHardwareDecode::kAuto);
  EXPECT_EQ(response->scan.hardware_decode_fallback, true);
  std::vector<std::string> messages;
  for (const Json& p : payloads()) messages.push_back(p["message"]);
  // Background sampling and the scan fall back separately: the scan tries the hardware again
  // although the background pass has just failed with it.
  EXPECT_THAT(messages, ::testing::Contains("Hardware decode failed for background sampling; retried with CPU decode."));
  EXPECT_THAT(messages, ::testing::Contains("Hardware decode failed while scanning; retrying with CPU decode."));
  // Each attempt opens the scanning phase anew.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Scanning video at 2.00 fps across roughly 40 sampled frames."),
            2);
  EXPECT_TRUE(logs.sink().contains("Static camera background sampling failed with hardware decode; retrying CPU decode"));
  EXPECT_TRUE(logs.sink().contains("Static camera scan failed with hardware decode; retrying CPU decode"));

  sink_->clear();
  StaticCameraScanRequest off = request();
  // The decoder name set above is still in force. With decoding switched off in the request it
  // must not be used, so no attempt fails and the flag stays false.
  off.hardware_decode = StaticCameraScanHardwareDecode::kOff;
  auto plain = run_registered_static_camera_scan(off, app_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scan.hardware_decode_fallback, false);
}

TEST_F(ScanTest, ReRegisteringTheKeyCancelsTheRunningScan) {
  // The scan's own ffmpeg never answers; the media worker still probes the
  // real clip with the bundle's tools.
  base::ScopedLogCapture logs;
  media::testing::ToolBundle hanging;
  hanging.use_fakes();
  hanging.ffmpeg().hang_on(0);
  // A cancelled hardware attempt is not retried on the CPU.
  set_static_scan_hwaccel("videotoolbox");
  // The optional tells a thread that stored no result from one that stored an error.
  std::optional<std::expected<StaticCameraScanResponse, std::string>> result;
  std::thread scan([&] { result = run_registered_static_camera_scan(request(), app_); });
  bool building = false;
  // Waits up to 3000 times 10 ms, about 30 s, for the background phase, so that the cancel arrives
  // after the startup steps.
  for (int i = 0; i < 3000 && !building; ++i) {
    for (const Json& p : payloads()) building = building || p["phase"] == "building_background";
    if (!building) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(building);
  // Uses the key of the running scan, so this call alone cancels the scan's token.
  concurrency::CancelToken newer = register_static_camera_scan_cancellation("scan-test");
  // result is written by the other thread and may be read only after the join.
  scan.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "__zarvo_background_task_canceled__");
  EXPECT_EQ(payloads().back()["message"], "Static camera scan failed: __zarvo_background_task_canceled__");
  EXPECT_FALSE(logs.sink().contains("retrying CPU decode"));
  // The older scan's exit left the newer registration in place.
  EXPECT_TRUE(static_camera_scan_registered("scan-test"));
  EXPECT_FALSE(newer.is_cancelled());
  unregister_static_camera_scan_cancellation("scan-test", newer);
}

TEST_F(ScanTest, AFailingChunkEndsTheScanAndStopsTheOthers) {
  // The first chunk's ffmpeg never answers; every later one fails at once.
  media::testing::ToolBundle tools;
  tools.use_fakes();
  // The match is on the seek time of the first chunk, written with six decimals; later chunks
  // start above zero and fall through to the error. exec puts sleep in place of the shell, so
  // stopping the child stops the sleep itself.
  zarvo::testing::write_file(tools.ffmpeg().path(), R"SH(#!/bin/sh
for a in "$@"; do [ "$a" = "0.000000" ] && exec sleep 600; done
echo "chunk decoder broke" >&2
exit 1
)SH");
  media::testing::make_executable(tools.ffmpeg().path());
  StaticCameraScanProgressReporter reporter(app_, "chunks", "/v.mp4");
  ScanExecutionInput input;
  input.plan = UniformFps{0, 40, 2};
  input.video_path = "/v.mp4";
  // One gray byte per pixel, 64 * 36 = 2304, which has to agree with frame_len and with the width
  // and height below.
  input.background = std::make_shared<const std::vector<std::uint8_t>>(64 * 36, 0);
  input.reporter = &reporter;
  input.frame_len = 64 * 36;
  input.merge_gap_sec = 1.5;
  input.execution = {2, 4, StaticCameraScanExecutionMode::kParallelChunks, StaticCameraScanExecutionMode::kParallelChunks};
  input.width = 64;
  input.height = 36;
  const auto start = std::chrono::steady_clock::now();
  auto output = run_scan_execution(input);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "FFmpeg static camera scan failed: chunk decoder broke");
  // The hanging child would sleep for 600 s, so returning within 30 s shows that the failure of
  // one chunk stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The other chunks must be stopped by some means other than the caller's token, or the caller
  // would take a decoder failure for a cancellation.
  EXPECT_FALSE(input.cancel.is_cancelled());
  // Only the media worker may remain a child of this process.
  for (int pid : zarvo::testing::children_after_settling()) {
    EXPECT_THAT(zarvo::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline"), Not(HasSubstr("sleep")));
  }
  const std::vector<Json> all = payloads();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["message"], "Scanning 4 chunks with up to 2 decoders.");
  // Four chunks share two decoders, so no more than two are active at the start.
  EXPECT_EQ(all[0]["chunkProgress"]["activeChunks"], 2);
}

}  // namespace
}  // namespace zarvo::static_scan
