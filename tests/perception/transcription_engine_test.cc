/*
 * Runs the transcription engine on the CPU with a small shared Whisper model and synthesised
 * speech. Harness ties an engine to a recording event sink and a text stream, so tests can compare
 * app events, printed lines and callbacks. Selecting a model directory does not load it yet:
 * ensure_model_loaded or transcribe does, and that is where load errors and status events appear.
 * The tests follow this path through failed reloads, unloading, a full transcription with metrics,
 * and cancellation before and during decoding.
 */
#include "perception/transcription_engine.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio_extract.h"
#include "media/media_test_support.h"
#include "perception/whisper_fixture.h"
#include "platform/process/command.h"
#include "platform/shell/recording_event_sink.h"
#include "runtime/engine_handles.h"
#include "runtime/metrics.h"
#include "support/espeak.h"

namespace zarvo::perception {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::shell::RecordingEventSink;

// Adds up counters and collects histogram samples by metric name alone, dropping the other labels
// and all gauges. The mutex allows recording from several threads, so a test must also hold it
// while reading the maps.
class Recorder final : public runtime::MetricsRecorder {
 public:
  void counter_add(const runtime::MetricKey& key, std::string_view, std::uint64_t n) override {
    std::lock_guard lock(mu);
    counters[key.name] += n;
  }
  void gauge_set(const runtime::MetricKey&, std::string_view, double) override {}
  void histogram_record(const runtime::MetricKey& key, std::string_view, double value) override {
    std::lock_guard lock(mu);
    histograms[key.name].push_back(value);
  }
  std::mutex mu;
  std::map<std::string, std::uint64_t> counters;                 // guarded by mu
  std::map<std::string, std::vector<double>> histograms;         // guarded by mu
};

// Speech from espeak-ng, brought to 16 kHz mono by the media extraction.
const std::vector<float>& speech() {
  // The static initialiser runs once per process, so the tests that need speech share one
  // synthesis. A failed extraction is kept as an empty vector, which the size check in
  // SpeechEndToEndWithEventsAndMetrics catches.
  static const std::vector<float> samples = [] {
    static zarvo::testing::TempDir dir("zarvo-speech");
    const fs::path wav = dir.path() / "speech.wav";
    zarvo::testing::speak(wav, "hello world, this is a short test of the transcription engine", dir / "espeak",
                          media::testing::system_tool("espeak-ng"));
    media::testing::ToolBundle bundle;
    bundle.use_system_tools();
    auto pcm = media::extract_audio_pcm(wav.string());
    EXPECT_TRUE(pcm) << pcm.error().message();
    return pcm ? *pcm : std::vector<float>{};
  }();
  return samples;
}

// The sink exists even without an app, in which case payloads() simply stays empty. The engine is
// declared last, so its reference is released before the stream it points to is destroyed.
struct Harness {
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::ostringstream out;
  std::shared_ptr<TranscriptionEngine> engine;

  explicit Harness(bool with_app = true) {
    TranscriptionEngineOptions options;
    options.out = &out;
    options.device = ai::hardware::ComputeDevice::kCpu;
    std::optional<platform::shell::AppHandle> app;
    if (with_app) app = platform::shell::AppHandle::for_test({}, sink);
    engine = std::make_shared<TranscriptionEngine>(app, ai::ModelLock(), options);
  }
  // Returns only the status events, in the order they were recorded, so indexes in the tests
  // follow the sequence of loads and unloads.
  std::vector<nlohmann::ordered_json> payloads() const {
    std::vector<nlohmann::ordered_json> all;
    for (const auto& e : sink->events_named("engine-status-update")) all.push_back(e.payload);
    return all;
  }
};

// The speech fixture runs espeak-ng with a home of its own: from a shell
// with no runtime folder (ssh without a login session, a container, su) its
// sound library would otherwise leave ~/.config/pulse/ behind.
TEST(TranscriptionEngineTest, TheSpeechFixtureLeavesTheUsersHomeAlone) {
  zarvo::testing::TempDir dir("zarvo-speech-home");
  const fs::path user_home = dir / "user-home";
  fs::create_directories(user_home);
  // An empty optional marks a variable that was not set, which must be unset again afterwards
  // rather than restored as an empty string.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // The XDG variables are cleared as well because they override the defaults under HOME; one left
  // set would send stray files past the folder being watched.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                           "XDG_STATE_HOME"}) {
    const char* value = std::getenv(name);
    // The value is copied before the variable is removed, since the pointer from getenv may not
    // survive a change to the environment.
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    ::unsetenv(name);
  }
  ::setenv("HOME", user_home.c_str(), 1);
  zarvo::testing::speak(dir / "hello.wav", "hello world", dir / "espeak", media::testing::system_tool("espeak-ng"));
  // The environment is restored before the checks, because file_size throws for an absent file and
  // would otherwise leave later tests with the temporary HOME.
  for (const Saved& s : saved) {
    if (s.value) ::setenv(s.name, s.value->c_str(), 1);
    else ::unsetenv(s.name);
  }
  // Real output is required first: an untouched home proves nothing if no speech was produced.
  EXPECT_GT(fs::file_size(dir / "hello.wav"), 1000u);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(user_home)) left.push_back(entry.path().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

TEST(TranscriptionEngineTest, EmptyAudioAndNoModel) {
  Harness h;
  // No model is selected either, yet the message is about the audio, so the audio check comes
  // first.
  auto empty = h.engine->transcribe({}, std::nullopt, 0, 0, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Audio data is empty");
  std::vector<std::string> statuses;
  // Only the first status is reported, because resolving the model fails before any loading
  // starts; for the same reason no app event is sent.
  Status loaded = h.engine->ensure_model_loaded([&](const std::string& s) { statuses.push_back(s); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), kWhisperModelMissing);
  EXPECT_THAT(statuses, ElementsAre("Resolving Whisper model... / Resolution du modele Whisper..."));
  EXPECT_TRUE(h.payloads().empty());
}

TEST(TranscriptionEngineTest, StatusPayloadsAndFailedReloadKeepsTheOldModel) {
  Harness h;
  const std::string good = testing::shared_model_dir().string();
  h.engine->load_model_with_runtime_policy(good, "whisper-tiny", model_store::ModelSelectionReason::kRamCap,
                                           "low memory");
  ASSERT_TRUE(h.engine->ensure_model_loaded());
  auto payloads = h.payloads();
  // One load sends two events: "warming" with the loaded id still null, then "hot" with it filled
  // in. The full text is compared, so the order of the keys counts too.
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].dump(),
            R"({"coldStartReason":"model_unloaded","degradationReason":"low memory","engine":"audio",)"
            R"("isRunning":false,"loadedModel":"Loading model...","loadedModelId":null,)"
            R"("selectedModelId":"whisper-tiny","selectionReason":"ram_cap","warmState":"warming"})");
  EXPECT_EQ(payloads[1].dump(),
            R"({"coldStartReason":null,"degradationReason":"low memory","engine":"audio","isRunning":true,)"
            R"("loadedModel":"tiny","loadedModelId":"whisper-tiny","selectedModelId":"whisper-tiny",)"
            R"("selectionReason":"ram_cap","warmState":"hot"})");
  EXPECT_THAT(h.out.str(), HasSubstr("[TranscriptionEngine] Model loaded in "));
  EXPECT_THAT(h.out.str(), HasSubstr("(path=" + good + ")"));

  // The same directory again: nothing happens.
  const std::string printed = h.out.str();
  ASSERT_TRUE(h.engine->ensure_model_loaded());
  EXPECT_EQ(h.payloads().size(), 2u);
  EXPECT_EQ(h.out.str(), printed);

  // Another directory that fails: load-failed event, A stays loaded.
  zarvo::testing::TempDir broken("zarvo-whisper-broken");
  // Selecting the broken directory reports nothing by itself; the error comes from the ensure call
  // that follows.
  h.engine->load_model(broken.path().string());
  auto failed = h.engine->ensure_model_loaded();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("Failed to load native engine: "));
  payloads = h.payloads();
  // Two events from the good load plus "warming" and "cold" from the failed one.
  ASSERT_EQ(payloads.size(), 4u);
  // load_model was given neither an id nor a reason, so "whisper-tiny" and "ram_cap" from the
  // earlier selection must not reappear in this event.
  EXPECT_EQ(payloads[2]["selectedModelId"], nullptr);
  EXPECT_EQ(payloads[2]["selectionReason"], nullptr);
  EXPECT_EQ(payloads[3]["warmState"], "cold");
  EXPECT_EQ(payloads[3]["coldStartReason"], "load_failed");
  // The failure event leaves this key out altogether instead of sending null.
  EXPECT_FALSE(payloads[3].contains("loadedModel"));
  EXPECT_THAT(payloads[3]["error"].get<std::string>(), HasSubstr("config.json"));
  EXPECT_THAT(h.out.str(), HasSubstr("[TranscriptionEngine] Model load failed after "));
  // The new model takes the slot only after a successful load, so a failure leaves the old one in
  // place with its path unchanged.
  EXPECT_TRUE(h.engine->is_loaded());
  EXPECT_EQ(h.engine->loaded_path(), good);
  // Back to A: already loaded, no event.
  h.engine->load_model(good);
  ASSERT_TRUE(h.engine->ensure_model_loaded());
  EXPECT_EQ(h.payloads().size(), 4u);

  // Idle unload: slot emptied, the cold event sent once.
  ASSERT_TRUE(h.engine->unload());
  EXPECT_FALSE(h.engine->is_loaded());
  ASSERT_TRUE(h.engine->unload());
  payloads = h.payloads();
  // Two unloads add one event, 4 + 1 = 5: the second finds the slot empty, succeeds and stays
  // silent.
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(payloads[4], runtime::audio_engine_unloaded_payload());
}

// The name is the last path component, with a trailing slash ignored. A path without a usable one,
// such as "/" or one ending in "..", falls back to "whisper-native".
TEST(TranscriptionEngineTest, DisplayNames) {
  EXPECT_EQ(whisper_display_name("/models/whisper-base"), "whisper-base");
  EXPECT_EQ(whisper_display_name("/models/whisper-base/"), "whisper-base");
  EXPECT_EQ(whisper_display_name("/"), "whisper-native");
  EXPECT_EQ(whisper_display_name("/models/.."), "whisper-native");
}

TEST(TranscriptionEngineTest, SpeechEndToEndWithEventsAndMetrics) {
  const std::vector<float>& samples = speech();
  // Demands more than one second at 16 kHz, which also stops the test here if the speech fixture
  // came back empty.
  ASSERT_GT(samples.size(), 16000u);
  auto recorder = std::make_shared<Recorder>();
  runtime::set_global_metrics_recorder(recorder);
  Harness h(/*with_app=*/false);
  h.engine->load_model_with_id(testing::shared_model_dir().string(), "whisper-tiny").value();
  std::vector<TranscriptionEvent> events;
  std::vector<std::string> statuses;
  // Samples over the rate give seconds: 48000 samples would be 3.0.
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  // The 12.0 is a start offset for audio cut from a longer recording; segment times include it,
  // hence the check below that none starts before 12.
  auto result = h.engine->transcribe(
      samples, "en", duration, 12.0, nullptr, [&](const TranscriptionEvent& e) { events.push_back(e); },
      [&](const std::string& s) { statuses.push_back(s); });
  // The recorder is global, so it is removed straight after the call, before an assertion can end
  // the test and leave it installed for the next one.
  runtime::set_global_metrics_recorder(nullptr);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(statuses, ElementsAre("Resolving Whisper model... / Resolution du modele Whisper...",
                                    "Loading native Whisper model...", "Transcribing...", "Transcription complete"));
  // Progress never decreases and ends the window at its share of the duration.
  std::uint32_t last = 0;
  std::size_t progress_events = 0, segment_events = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == TranscriptionEvent::Kind::kProgress) {
      EXPECT_GE(events[i].progress, last);
      last = events[i].progress;
      ++progress_events;
    } else if (events[i].kind == TranscriptionEvent::Kind::kSegment) {
      ++segment_events;
      // Each segment must be followed at once by a text event with the same words, so a segment
      // may not be the last event; this check also guards the access to i + 1.
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i + 1].kind, TranscriptionEvent::Kind::kText);
      EXPECT_EQ(events[i + 1].text, events[i].segment.text);
      EXPECT_GE(events[i].segment.start, 12.0);
    }
  }
  EXPECT_GE(progress_events, 1u);
  // Searches from the back and skips log lines, which come after the decoding events and would
  // hide the final progress report.
  auto last_decoded = std::find_if(events.rbegin(), events.rend(),
                                   [](const auto& e) { return e.kind != TranscriptionEvent::Kind::kLog; });
  ASSERT_NE(last_decoded, events.rend());
  EXPECT_EQ(last_decoded->kind, TranscriptionEvent::Kind::kProgress);
  // The engine's log lines reach the observer too, the call's own last.
  std::vector<std::string> logged;
  for (const auto& e : events) {
    if (e.kind == TranscriptionEvent::Kind::kLog) logged.push_back(e.text);
  }
  ASSERT_GE(logged.size(), 4u);
  EXPECT_THAT(logged.front(), HasSubstr("[Whisper] Starting transcription of "));
  EXPECT_THAT(logged[logged.size() - 2], HasSubstr("[Whisper] Decode diagnostics: generated_tokens="));
  EXPECT_THAT(logged.back(), HasSubstr("[TranscriptionEngine] Transcribe call completed in "));
  EXPECT_EQ(events.back().kind, TranscriptionEvent::Kind::kLog);
  // The clip fits into a single window, so that window's share is the whole duration and progress
  // ends at 100.
  EXPECT_EQ(last, 100u);
  std::string joined;
  // The full text is the segments joined by single spaces, with none in front: "a" and "b" give "a
  // b".
  for (const auto& s : result->segments) joined += (joined.empty() ? "" : " ") + s.text;
  EXPECT_EQ(result->text, joined);
  EXPECT_THAT(h.out.str(), HasSubstr("[Whisper] Starting transcription of "));
  EXPECT_THAT(h.out.str(), HasSubstr("(1 chunks, mode=FullContextGreedy)"));
  // The diagnostics line reached the observer above but must stay out of the printed output.
  EXPECT_THAT(h.out.str(), ::testing::Not(HasSubstr("[Whisper] Decode diagnostics")));
  EXPECT_THAT(h.out.str(), HasSubstr("[TranscriptionEngine] Transcribe call completed in "));
  std::lock_guard lock(recorder->mu);
  // One chunk gives one sample. If the metric was never recorded, the lookup creates an empty list
  // and the size comparison fails.
  EXPECT_EQ(recorder->histograms["transcription.decode.tokens_per_chunk"].size(), 1u);
}

TEST(TranscriptionEngineTest, CancellationMidCallAndBeforeIt) {
  const std::vector<float>& samples = speech();
  Harness h(/*with_app=*/false);
  // The id decides the decoding mode, not the files: the same tiny model runs greedily as
  // "whisper-tiny" above and with beam search under this id.
  h.engine->load_model_with_id(testing::shared_model_dir().string(), "whisper-large-v3").value();
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  std::vector<TranscriptionEvent> events;
  // The flag is already set, so the call must end with the cancel error; log lines may still
  // arrive, but no progress, segment or text.
  auto before = h.engine->transcribe(samples, "en", 10, 0, cancel,
                                     [&](const TranscriptionEvent& e) { events.push_back(e); });
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Canceled by user");
  for (const auto& e : events) EXPECT_EQ(e.kind, TranscriptionEvent::Kind::kLog) << "nothing decoded";
  // Beam search for large-v3; cancelled from another thread once decoding runs.
  cancel->store(false);
  std::vector<float> long_audio;
  for (int i = 0; i < 3; ++i) long_audio.insert(long_audio.end(), samples.begin(), samples.end());
  // Cuts or pads with silence to exactly 75 seconds, or 1200000 samples. With Whisper's 30 second
  // windows that makes 0 to 30, 30 to 60 and a partial one from 60 to 75.
  long_audio.resize(16000 * 75, 0.0f);  // three windows
  // Atomic because the observer may be called from a thread other than the one that reads or
  // created it.
  std::atomic<int> windows{0};
  auto mid = h.engine->transcribe(long_audio, "en", 75, 0, cancel, [&](const TranscriptionEvent& e) {
    // The counter moves only on progress events, so the flag is set once, at the first report,
    // while audio is still left to decode.
    if (e.kind == TranscriptionEvent::Kind::kProgress && ++windows == 1) cancel->store(true);
  });
  ASSERT_FALSE(mid);
  EXPECT_EQ(mid.error().message(), "Canceled by user");
  EXPECT_THAT(h.out.str(), HasSubstr("(3 chunks, mode=BeamSearch)"));
  // Only the third window is ruled out, because the second may already have started when the flag
  // is noticed.
  EXPECT_THAT(h.out.str(), ::testing::Not(HasSubstr("Processing chunk 3/3")));
}

}  // namespace
}  // namespace zarvo::perception
