/*
 * Checks the JSON text of scan responses, progress payloads and cache records, and then the
 * helpers around them: cache key, event ranking, cancellation registry and progress reporter. The
 * JSON tests start from one hand-built response, write it out, compare or edit the text and read
 * it back. Those edits search for exact pieces of the compact output, so a change in spacing or
 * key form breaks them too. The registry test walks one key through a chain of calls in which each
 * step relies on the state left by the step before. The reporter test sends events into a
 * recording sink and checks both what was sent and what the reporter stored.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/recording_event_sink.h"
#include "static_scan/cache.h"
#include "static_scan/progress.h"
#include "static_scan/records.h"
#include "static_scan/registry.h"

namespace zarvo::static_scan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One window lacks a frame count and one event lacks a box, so both the empty and the filled form
// of these fields pass through writer and reader. Both events score 0.1, which leaves their order
// in strongest_first to the tie rule: the peak at 4.0 goes before the one at 9.0.
StaticCameraScanResponse sample_response() {
  StaticCameraScanResponse r;
  r.reference = {{{0.0, 1.0, std::nullopt}, {2.0, 4.5, 30u}}, 0.0, 4.5, 320, 180, 40};
  r.scan.mode = StaticCameraScanMode::kUniform;
  r.scan.sampled_fps = 2.0;
  r.scan.frames_sampled = 40;
  r.scan.start_sec = 0;
  r.scan.end_sec = 20;
  r.scan.duration_sec = 20;
  r.scan.execution_mode = StaticCameraScanExecutionMode::kSinglePass;
  r.scan.cache_status = StaticCameraScanCacheStatus::kMiss;
  r.scan.chunk_count = 1;
  r.scan.decoder_count = 1;
  r.scan.hardware_decode = StaticCameraScanHardwareDecode::kAuto;
  r.scan.hardware_decode_fallback = false;
  r.events = {{"static-scan-001-4000", 4.0, 6.0, 4.0, 0.1f, 0.0125f, StaticCameraScanBoundingBox{96, 48, 64, 64}},
              {"static-scan-002-9000", 9.0, 9.5, 9.0, 0.1f, 0.25f, std::nullopt}};
  r.strongest_events = strongest_first(r.events);
  return r;
}

TEST(Records, ResponseWritesCompactlyAndReadsBack) {
  const StaticCameraScanResponse r = sample_response();
  const std::string text = to_json_text(r);
  // The comparison is byte for byte, so key order counts as well as values. Whole doubles keep
  // their ".0", and float scores must print in their shortest float form: 0.1f widened to double
  // first would come out as 0.10000000149011612.
  EXPECT_EQ(text,
            R"({"reference":{"windows":[{"startSec":0.0,"endSec":1.0,"frameCount":null},)"
            R"({"startSec":2.0,"endSec":4.5,"frameCount":30}],"startSec":0.0,"endSec":4.5,"width":320,)"
            R"("height":180,"framesUsed":40},"scan":{"mode":"uniform","sampledFps":2.0,"framesSampled":40,)"
            R"("startSec":0.0,"endSec":20.0,"durationSec":20.0,"executionMode":"single_pass",)"
            R"("cacheStatus":"miss","chunkCount":1,"decoderCount":1,"hardwareDecode":"auto",)"
            R"("hardwareDecodeFallback":false},"events":[{"id":"static-scan-001-4000","startSec":4.0,)"
            R"("endSec":6.0,"peakSec":4.0,"score":0.1,"changedRatio":0.0125,"bbox":{"x":96,"y":48,)"
            R"("width":64,"height":64}},{"id":"static-scan-002-9000","startSec":9.0,"endSec":9.5,)"
            R"("peakSec":9.0,"score":0.1,"changedRatio":0.25,"bbox":null}],"strongestEvents":[)"
            R"({"id":"static-scan-001-4000","startSec":4.0,"endSec":6.0,"peakSec":4.0,"score":0.1,)"
            R"("changedRatio":0.0125,"bbox":{"x":96,"y":48,"width":64,"height":64}},)"
            R"({"id":"static-scan-002-9000","startSec":9.0,"endSec":9.5,"peakSec":9.0,"score":0.1,)"
            R"("changedRatio":0.25,"bbox":null}]})");
  auto back = read_response(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(Records, OptionalKeysOmittedVersusNull) {
  StaticCameraScanResponse r = sample_response();
  // These two fields lose their whole key when empty, while an empty box or frame count stays in
  // the text as null. The reader has to accept both forms.
  r.scan.cache_status.reset();
  r.scan.hardware_decode_fallback.reset();
  const std::string text = to_json_text(r);
  EXPECT_THAT(text, Not(HasSubstr("cacheStatus")));
  EXPECT_THAT(text, Not(HasSubstr("hardwareDecodeFallback")));
  EXPECT_EQ(*read_response(text), r);
  // A stored event without "bbox" or a window without "frameCount" reads as absent.
  std::string trimmed = text;
  const std::string null_box = R"(,"bbox":null)";
  // The event without a box is listed under "events" and again under "strongestEvents", so the
  // text holds two matches and needs a loop. Each pass removes one match, which is what ends it.
  for (std::size_t at; (at = trimmed.find(null_box)) != std::string::npos;) trimmed.erase(at, null_box.size());
  const std::string null_count = R"(,"frameCount":null)";
  // The null frame count occurs once, in the first window. If it were not found, erase would get
  // npos and throw out_of_range.
  trimmed.erase(trimmed.find(null_count), null_count.size());
  EXPECT_EQ(*read_response(trimmed), r);
  // A progress payload writes every key, absent ones as null.
  StaticCameraScanProgressPayload p;
  p.request_key = "k";
  p.video_path = "/v";
  p.progress = 0.1f;
  EXPECT_EQ(to_json_text(p),
            R"({"requestKey":"k","videoPath":"/v","phase":"starting","message":"","progress":0.1,)"
            R"("stepKey":null,"stepStatus":null,"stepIndex":null,"stepCount":null,)"
            R"("backgroundFramesUsed":null,"framesProcessed":null,"framesTotal":null,"hitsFound":null,)"
            R"("eventsFound":null,"partialEvents":null,"executionMode":null,"cacheStatus":null,)"
            R"("chunkProgress":null})");
}

TEST(Records, StrictReading) {
  const std::string record =
      to_json_text(StaticCameraScanCacheRecord{2, std::string(64, 'a'), sample_response()});
  auto good = read_cache_record(record);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->response, sample_response());
  // Unknown keys are skipped.
  EXPECT_TRUE(read_cache_record(R"({"extra":[1,{"x":2}],)" + record.substr(1)));
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Where the response is {}, the expected message is still about an earlier key. The reader
  // therefore has to raise that fault before it complains about the empty object.
  const std::vector<Case> cases = {
      {R"({"scannerVersion":2,"cacheKey":"a","cacheKey":"b","response":{}})", "duplicate field `cacheKey`"},
      {R"({"scannerVersion":2,"response":)" + to_json_text(sample_response()) + "}", "missing field `cacheKey`"},
      {R"({"scannerVersion":null,"cacheKey":"a","response":{}})", "invalid type: null"},
      {R"({"scannerVersion":2.5,"cacheKey":"a","response":{}})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = read_cache_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message(), StartsWith(c.message_start)) << c.text;
  }
  std::string bad_mode = record;
  // Nine characters are replaced: the seven letters of uniform and the two quotes around it.
  bad_mode.replace(bad_mode.find("\"uniform\""), 9, "\"sometimes\"");
  EXPECT_THAT(read_cache_record(bad_mode).error().message(), StartsWith("unknown variant `sometimes`"));
  // A NaN score is written as null, and such a record no longer reads.
  StaticCameraScanResponse nan = sample_response();
  // Only the copy in events changes; strongest_events keeps its 0.1. JSON has no NaN, so one null
  // score is enough to make the whole response unreadable.
  nan.events[0].score = std::numeric_limits<float>::quiet_NaN();
  const std::string nan_text = to_json_text(nan);
  EXPECT_THAT(nan_text, HasSubstr(R"("score":null)"));
  EXPECT_FALSE(read_response(nan_text));
}

TEST(Records, KeyInputAndStrongestOrder) {
  StaticCameraScanCacheKeyInput input;
  input.scanner_version = 2;
  input.canonical_path = "/v.mp4";
  input.file_size = 10;
  // Needs more than 64 bits: 2^64 is 18446744073709551616, and 5 more gives the number expected
  // below. Passing the value through a 64-bit integer would leave just 5.
  input.file_mtime_ms = (static_cast<unsigned __int128>(1) << 64) + 5;
  input.min_changed_ratio = 0.1f;
  input.diff_threshold = 30;
  const std::string text = to_json_text(input);
  EXPECT_THAT(text, HasSubstr(R"("fileMtimeMs":18446744073709551621,)"));
  EXPECT_THAT(text, HasSubstr(R"("minChangedRatio":0.1,)"));
  EXPECT_THAT(text, StartsWith(R"({"scannerVersion":2,"canonicalPath":"/v.mp4","fileSize":10,)"));
  input.file_mtime_ms.reset();
  EXPECT_THAT(to_json_text(input), HasSubstr(R"("fileMtimeMs":null,)"));
  // The key is computed here with no modification time, so a missing one must not be an error.
  // Equal input has to give an equal key, or a later scan could not find the record stored under
  // it.
  auto key = static_scan_cache_key(input);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(*key, *static_scan_cache_key(input));

  // b leads with 0.9. a and c tie at 0.5, and the earlier peak wins, 2.0 before 5.0, although a
  // comes first in the input.
  std::vector<StaticCameraScanEvent> events = {{"a", 0, 0, 5.0, 0.5f, 0, {}},
                                               {"b", 0, 0, 1.0, 0.9f, 0, {}},
                                               {"c", 0, 0, 2.0, 0.5f, 0, {}}};
  std::vector<std::string> order;
  for (const auto& e : strongest_first(events)) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(Registry, KeysAndCancellation) {
  EXPECT_EQ(normalize_request_key(" \n scan-a \t"), "scan-a");
  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just
  // ASCII. A key with nothing left counts as no key.
  EXPECT_EQ(normalize_request_key(" \u3000 "), std::nullopt);
  EXPECT_EQ(normalize_request_key(std::nullopt), std::nullopt);
  EXPECT_EQ(static_camera_scan_cancelled_error().message(), "__zarvo_background_task_canceled__");
  EXPECT_EQ(kStaticScanCancelledMessage.size(), 34u);

  const std::string key = "registry-test-key";
  concurrency::CancelToken first = register_static_camera_scan_cancellation(key);
  EXPECT_FALSE(first.is_cancelled());
  // Taking a key that is in use cancels the token handed out before and puts the new one in its
  // place, so the registry holds one live scan per key.
  concurrency::CancelToken second = register_static_camera_scan_cancellation(key);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  // The displaced scan ends first: the newer one stays registered.
  unregister_static_camera_scan_cancellation(key, first);
  EXPECT_TRUE(static_camera_scan_registered(key));
  concurrency::CancelToken third = register_static_camera_scan_cancellation(key);
  EXPECT_TRUE(second.is_cancelled());
  // Removal works here because third is the token now registered. It just drops the entry and
  // leaves the token uncancelled, as the check after it shows.
  unregister_static_camera_scan_cancellation(key, third);
  EXPECT_FALSE(static_camera_scan_registered(key));
  EXPECT_FALSE(third.is_cancelled());
  unregister_static_camera_scan_cancellation("never-registered", third);
}

TEST(Progress, ClampStoreAndStartupValues) {
  auto sink = std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle::Options options;
  options.events = sink;
  StaticCameraScanProgressReporter reporter(platform::shell::AppHandle(options), "key", "/v.mp4");
  struct Case {
    float progress;
    std::uint32_t stored;
    nlohmann::ordered_json sent;
  };
  // 1.7 is clamped to 1 and stored as 1000 per mille, and -0.3 becomes 0. NaN is stored as 0 but
  // sent as null. 0.0125 times 1000 is about 12.5 and is stored as 13, so cutting off the fraction
  // would fail, while the payload keeps 0.0125.
  for (const Case& c : std::vector<Case>{{1.7f, 1000, 1.0},
                                         {-0.3f, 0, 0.0},
                                         {std::numeric_limits<float>::quiet_NaN(), 0, nullptr},
                                         {0.0125f, 13, 0.0125}}) {
    reporter.emit_detailed(StaticCameraScanProgressPhase::kScanning, "m", c.progress);
    EXPECT_EQ(reporter.last_progress_permille(), c.stored);
    // The 0.0125 in the table is a double, so the float must reach the payload through its short
    // decimal form. Plain widening gives a slightly larger number that does not compare equal.
    EXPECT_EQ(sink->events().back().payload["progress"], c.sent);
  }
  std::vector<float> values;
  // The wanted values fit (i - 1) / 12 * 0.045: step 6 gives 5 / 12 * 0.045 = 0.01875. Steps
  // outside the range are pinned too: 0 gives 0, and 100 stops at 0.045.
  for (std::uint32_t i = 6; i <= 12; ++i) values.push_back(startup_progress_value(i));
  const std::vector<float> want = {0.01875f, 0.0225f, 0.02625f, 0.03f, 0.03375f, 0.0375f, 0.04125f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(values[i], want[i]) << i;
  EXPECT_EQ(startup_progress_value(0), 0.0f);
  EXPECT_EQ(startup_progress_value(100), 0.045f);
  reporter.emit_starting_step("plan_scan_settings", 12, "Planning scan parameters.");
  // Held by value, so the payload reference below stays valid whatever the sink records later.
  const platform::shell::RecordedEvent last = sink->events().back();
  const nlohmann::ordered_json& payload = last.payload;
  EXPECT_EQ(last.name, "static-camera-scan-progress");
  EXPECT_EQ(payload.size(), 18u);
  EXPECT_EQ(payload["stepStatus"], "active");
  EXPECT_EQ(payload["stepCount"], 12);
  EXPECT_TRUE(payload["executionMode"].is_null());
  EXPECT_TRUE(payload["cacheStatus"].is_null());
  // A sink that fails is ignored.
  sink->set_failure(Error("gone"));
  // The stored value moves to 500 even though the sink refuses the event, so progress kept in the
  // reporter does not depend on delivery.
  reporter.emit_detailed(StaticCameraScanProgressPhase::kScanning, "m", 0.5f);
  EXPECT_EQ(reporter.last_progress_permille(), 500u);
}

}  // namespace
}  // namespace zarvo::static_scan
