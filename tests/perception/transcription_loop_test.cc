/*
 * Drives run_transcription from samples to segments over a scripted network instead of a real
 * model, so the decoded tokens are known in advance. Each test builds a script, sends a synthetic
 * tone through run(), and checks the returned segments or error together with the observer's
 * events, the log outputs or what the network recorded. Lengths are given in samples: 160 * 3003
 * spills one frame into a second 30 s window, and the multi-window cases rest on that length.
 */
#include <cmath>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "perception/native_whisper_engine.h"
#include "perception/whisper_audio.h"
#include "perception/whisper_fixture.h"
#include "runtime/metrics.h"

namespace zarvo::perception {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing::ids;
namespace ids = testing::ids;
using testing::ScriptedNetwork;
using testing::follow;
using Kind = TranscriptionEvent::Kind;

// A sine of amplitude 0.3, so that frames made from real audio can be told from the zeros used as
// padding.
std::vector<float> tone(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
  return samples;
}

// The stream log and the debug log are kept apart because the diagnostics line goes to the second
// and not to the first.
struct LoopRun {
  Result<std::vector<TranscriptionSegment>> result;
  std::vector<TranscriptionEvent> events;
  std::string log;
  // The debug log's lines, one per line.
  std::string debug;
};

// The defaults give an English run that is not canceled, so a test passes just the arguments it
// examines. The total is the divisor for progress and need not match the length of the samples.
LoopRun run(const ScriptedNetwork& net, std::span<const float> samples, std::optional<std::string> language = "en",
        double total = 10.0, const std::atomic<bool>* cancel = nullptr,
        ai::tokenizer::Tokenizer tokenizer = testing::tokenizer_from(testing::shared_tokenizer_json())) {
  LoopRun r;
  std::ostringstream log;
  // The capture must exist before run_transcription starts, and its records are read below while
  // it is still in scope.
  base::ScopedLogCapture logs;
  r.result = run_transcription(net, tokenizer, 80, log, samples, cancel, total, 0.0,
                               [&r](const TranscriptionEvent& e) { r.events.push_back(e); }, std::nullopt, language,
                               false);
  r.log = log.str();
  for (const base::LogRecord& record : logs.sink().records()) {
    if (record.level == spdlog::level::debug) r.debug += record.message + "\n";
  }
  return r;
}

// The events other than log lines, in order.
std::vector<TranscriptionEvent> without_logs(const std::vector<TranscriptionEvent>& events) {
  std::vector<TranscriptionEvent> out;
  for (const auto& e : events) {
    if (e.kind != Kind::kLog) out.push_back(e);
  }
  return out;
}

std::vector<std::uint32_t> progress_of(const std::vector<TranscriptionEvent>& events) {
  std::vector<std::uint32_t> out;
  for (const auto& e : events) {
    if (e.kind == Kind::kProgress) out.push_back(e.progress);
  }
  return out;
}

TEST(TranscriptionLoopTest, WindowsArePaddedOnlyAtTheEnd) {
  struct Case {
    std::size_t samples, windows;
  };
  // 0 and 399 samples are too short for a single frame, yet one window still runs. 160 * 3002
  // samples give exactly 3000 frames, one full window; 160 * 3003 give 3001, so the second window
  // holds one real frame.
  for (const Case& c : {Case{0, 1}, Case{399, 1}, Case{160 * 3002, 1}, Case{160 * 3003, 2}}) {
    ScriptedNetwork net(follow({ids::t(0.0), kHello, ids::t(1.0), kEot}));
    const std::vector<float> samples = tone(c.samples);
    LoopRun r = run(net, samples);
    ASSERT_TRUE(r.result) << r.result.error().message();
    ASSERT_EQ(net.mels.size(), c.windows) << c.samples;
    // Padding brings each window to 3000 frames, so the network sees one fixed shape whatever the
    // audio length.
    for (const auto& mel : net.mels) EXPECT_EQ(mel.shape(), (ai::tensor::Shape{1, 80, 3000}));
    EXPECT_THAT(r.log, HasSubstr(fmt::format("({} chunks, mode=FullContextGreedy)", c.windows)));
    if (c.windows == 2) {
      auto whole = AudioProcessor(80).compute_mel(samples);
      ASSERT_TRUE(whole);
      const auto& second = net.mels[1];
      for (std::size_t m = 0; m < 80; ++m) {
        // Each band of the whole spectrogram has 3001 frames, so the last one of band m is at m *
        // 3001 + 3000. It must arrive unchanged as frame 0 of the second window, at m * 3000, with
        // zeros in the 2999 frames after it.
        EXPECT_EQ(second[m * 3000], (*whole)[m * 3001 + 3000]);
        for (std::size_t f = 1; f < 3000; ++f) ASSERT_EQ(second[m * 3000 + f], 0.0f);
      }
      // Times of the second window start at 30 s; segments are never merged.
      ASSERT_EQ(r.result->size(), 2u);
      EXPECT_DOUBLE_EQ((*r.result)[1].start, 30.0);
    }
  }
}

// Every line of the log stream reaches the observer too; the decoder's
// diagnostics are a trace kept out of the stream (the console) and given
// to the debug log and the observer.
TEST(TranscriptionLoopTest, EveryLogLineAlsoReachesTheObserver) {
  ScriptedNetwork net(follow({ids::t(0.0), kHello, ids::t(1.0), kEot}));
  LoopRun r = run(net, tone(160 * 3003));
  ASSERT_TRUE(r.result) << r.result.error().message();
  std::string logged;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    if (r.events[i].kind != Kind::kLog) continue;
    logged += r.events[i].text + "\n";
    positions.push_back(i);
  }
  // One line for the start, one for each of the two windows, and the diagnostics.
  ASSERT_EQ(positions.size(), 4u);
  // The last observer line is appended to the stream's text because the stream does not carry the
  // diagnostics; without it the two sides would differ by that line.
  EXPECT_EQ(logged, r.log + r.events[positions.back()].text + "\n") << "the same lines, in the same order";
  EXPECT_THAT(r.log, ::testing::Not(HasSubstr("Decode diagnostics")));
  EXPECT_THAT(r.debug, HasSubstr(r.events[positions.back()].text + "\n"));
  EXPECT_THAT(r.events[positions[0]].text, HasSubstr("[Whisper] Starting transcription of "));
  EXPECT_EQ(r.events[positions[1]].text, "[Whisper] Processing chunk 1/2");
  EXPECT_EQ(r.events[positions[2]].text, "[Whisper] Processing chunk 2/2");
  EXPECT_THAT(r.events[positions[3]].text, HasSubstr("[Whisper] Decode diagnostics: "));
  EXPECT_EQ(positions.front(), 0u) << "the start is logged before anything is decoded";
  EXPECT_EQ(positions.back(), r.events.size() - 1) << "the diagnostics come last";
}

TEST(TranscriptionLoopTest, LanguageIsGivenOrDetectedOnce) {
  struct Case {
    std::optional<std::string> language;
    bool detects;
  };
  // Language names match by exact case: "EN" is not in the table, so it leads to detection just as
  // "auto" and no language do.
  for (const Case& c : {Case{"en", false}, Case{"EN", true}, Case{"auto", true}, Case{std::nullopt, true}}) {
    ScriptedNetwork net(follow({ids::t(0.0), kHello, ids::t(1.0), kEot}, kDe));
    LoopRun r = run(net, tone(160 * 3003), c.language);
    ASSERT_TRUE(r.result);
    std::size_t detections = 0;
    // Detection passes a single token, while decoding starts from a prompt of three, so calls of
    // size 1 are the detections. One detection for two windows means that its result is reused.
    for (const auto& call : net.calls) detections += call.size() == 1;
    EXPECT_EQ(detections, c.detects ? 1u : 0u) << c.language.value_or("none");
    // Index 1 of the prompt holds the language. The last call belongs to the second window, so
    // this shows that the language reached that window too.
    EXPECT_EQ(net.calls.back()[1], c.detects ? kDe : kEn);
  }
  // A language is resolved against the table first: without it nothing runs.
  ScriptedNetwork net(follow({}));
  LoopRun r = run(net, tone(1600), "en", 10, nullptr, testing::tokenizer_without({"<|notimestamps|>"}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Missing <|notimestamps|> token");
  EXPECT_EQ(net.encodes, 0);
}

// Groups by the key's name alone, so two series that share a name are added up or appended
// together. Gauges are dropped.
class Counting final : public runtime::MetricsRecorder {
 public:
  void counter_add(const runtime::MetricKey& key, std::string_view, std::uint64_t n) override {
    counters[key.name] += n;
  }
  void gauge_set(const runtime::MetricKey&, std::string_view, double) override {}
  void histogram_record(const runtime::MetricKey& key, std::string_view, double v) override {
    histograms[key.name].push_back(v);
  }
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, std::vector<double>> histograms;
};

TEST(TranscriptionLoopTest, TimestampOnlyEverywhereIsAnErrorAndCounted) {
  auto recorder = std::make_shared<Counting>();
  // The recorder has to be in place before run() reports anything. The test keeps its own shared
  // pointer to read the numbers afterwards.
  runtime::ScopedThreadMetricsRecorder scoped(recorder);
  ScriptedNetwork net(follow({ids::t(0.0), kEot}));
  LoopRun r = run(net, tone(160 * 3003));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(), "Whisper decoder produced timestamp-only tokens with no text output");
  // Both windows produce T(0.00) and EOT, so each counter reaches 2 and the histogram gets 2.0
  // twice: EOT counts as a token of the window.
  EXPECT_EQ(recorder->counters["transcription.decode.timestamp_only_count"], 2u);
  EXPECT_EQ(recorder->counters["transcription.decode.empty_output_count"], 2u);
  EXPECT_THAT(recorder->histograms["transcription.decode.tokens_per_chunk"], ElementsAre(2.0, 2.0));

  // One window with text among timestamp-only ones: no error.
  int window = 0;
  ScriptedNetwork mixed([&window](std::span<const std::uint32_t> tokens) {
    // A call with three tokens is the bare prompt, so it marks the first step of a window; the
    // language is given, so no detection call comes in between. The counter is 1 throughout the
    // first window and 2 throughout the second.
    if (tokens.size() == 3) ++window;
    return window == 1 ? follow({ids::t(0.0), kEot})(tokens) : follow({ids::t(0.0), kHello, ids::t(1.0), kEot})(tokens);
  });
  LoopRun ok_run = run(mixed, tone(160 * 3003));
  ASSERT_TRUE(ok_run.result) << ok_run.result.error().message();
  EXPECT_EQ(ok_run.result->size(), 1u);
  // Totals over both windows: 2 + 4 tokens, made up of one text token (Hello), 1 + 2 timestamps
  // and two EOTs as special tokens.
  EXPECT_THAT(ok_run.debug, HasSubstr("[Whisper] Decode diagnostics: generated_tokens=6, text_tokens=1, "
                                    "timestamp_tokens=3, special_tokens=2, emitted_segments=1"));
}

TEST(TranscriptionLoopTest, ProgressEventsAndCancellation) {
  ScriptedNetwork net(follow({ids::t(0.0), kHello, ids::t(1.0), ids::t(1.0), kWorld, ids::t(2.0), kEot}));
  // 1 s of audio over 4 s: segments end at 1 s and 2 s (25 %, 50 %), the
  // window's real frames at about 1 s; progress never goes back.
  LoopRun r = run(net, tone(16000), "en", 4.0);
  ASSERT_TRUE(r.result);
  const std::vector<TranscriptionEvent> decoded = without_logs(r.events);
  // Three progress events, two segments and two texts.
  ASSERT_EQ(decoded.size(), 7u);
  EXPECT_EQ(decoded[0].kind, Kind::kProgress);
  EXPECT_EQ(decoded[1].kind, Kind::kSegment);
  EXPECT_EQ(decoded[2].kind, Kind::kText);
  EXPECT_EQ(decoded[2].text, "Hello");
  EXPECT_THAT(progress_of(r.events), ElementsAre(25u, 50u, 50u));

  // Total duration 0: no progress before segments, 0 after the window.
  ScriptedNetwork zero(follow({ids::t(0.0), kHello, ids::t(1.0), kEot}));
  LoopRun z = run(zero, tone(16000), "en", 0.0);
  ASSERT_TRUE(z.result);
  const std::vector<TranscriptionEvent> zero_decoded = without_logs(z.events);
  ASSERT_EQ(zero_decoded.size(), 3u);
  EXPECT_EQ(zero_decoded[0].kind, Kind::kSegment);
  EXPECT_EQ(zero_decoded[1].kind, Kind::kText);
  EXPECT_THAT(progress_of(z.events), ElementsAre(0u));

  // The flag is set before the run starts, so the run must end before the first encode. Log lines
  // may still reach the observer, hence the filter in the check below.
  std::atomic<bool> cancel{true};
  ScriptedNetwork never(follow({}));
  LoopRun c = run(never, tone(16000), "en", 1.0, &cancel);
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().message(), "Canceled by user");
  EXPECT_TRUE(without_logs(c.events).empty());
  EXPECT_EQ(never.encodes, 0);

  // A total of zero and a NaN position both give 0, a position past the total is held at 100, and
  // 0.125 of 1.0 is 12.5 %, which rounds up to 13.
  EXPECT_EQ(progress_percent(1.0, 0.0), 0u);
  EXPECT_EQ(progress_percent(NAN, 1.0), 0u);
  EXPECT_EQ(progress_percent(5.0, 1.0), 100u);
  EXPECT_EQ(progress_percent(0.125, 1.0), 13u);  // half away from zero
}

}  // namespace
}  // namespace zarvo::perception
