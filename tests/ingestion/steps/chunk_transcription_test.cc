// Speech-gated transcription of one chunk and the per-run speech summary.
#include "ingestion/steps/chunk_transcription.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/steps/audio_windows.h"
#include "steps_media_fixtures.h"

namespace zarvo::ingestion::steps {
namespace {

using records::SpeechActivityKind;
using records::SpeechActivitySpan;
using records::SpeechActivitySummary;
using testing::ScriptedEngine;
using ::testing::HasSubstr;

// `seconds` of silence with 440 Hz bursts over the given (start, end) pairs.
std::vector<float> chunk_with_bursts(double seconds, std::vector<std::pair<double, double>> bursts) {
  // Everything is counted at 16000 samples a second: a burst from 0.1 to 1.0 fills samples 1600 to
  // 15999. A burst that runs past the end is cut by the size check in the loop.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
  for (auto [start, end] : bursts) {
    for (auto i = static_cast<std::size_t>(start * 16000); i < static_cast<std::size_t>(end * 16000) && i < samples.size(); ++i) {
      samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    }
  }
  return samples;
}

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(TranscribeChunkWithVad, SpeechSpansArePaddedAndTimedFromTheirSlice) {
  // The chunk starts 30 s into the video. With a nonzero offset, a mix-up between chunk time, used
  // for slicing, and video time, used for spans and segments, changes the numbers.
  const double offset = 30.0;
  // A burst right after the chunk start, one in the middle, one to the end.
  std::vector<float> chunk = chunk_with_bursts(30, {{0.1, 1.0}, {10.0, 12.0}, {28.0, 30.0}});
  ScriptedEngine engine;
  auto result = transcribe_chunk_with_vad(std::string("de"), engine, chunk, flag(), 600.0, offset, nullptr, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& spans = result->summary.speech_spans;
  ASSERT_EQ(spans.size(), 3u);
  auto calls = engine.calls_snapshot();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // The expected window is rebuilt from the reported span: back to chunk time, widened by the
    // pad on both sides, then clamped to the chunk's 0 to 30 s.
    const double start = std::max(spans[i].start - offset - kSpeechWindowPad, 0.0);
    const double end = std::min(spans[i].end - offset + kSpeechWindowPad, 30.0);
    // The engine counts from the slice's first sample, the lead-in included.
    const std::span<const float> slice = slice_audio_window(chunk, 16000, start, end);
    // A slice starts on a whole sample, so the expected offset comes from the distance between the
    // data pointers. The padded start in seconds can differ from it by a fraction of a sample.
    EXPECT_DOUBLE_EQ(calls[i].time_offset, offset + static_cast<double>(slice.data() - chunk.data()) / 16000.0) << i;
    EXPECT_LE(calls[i].time_offset, spans[i].start) << i;
    EXPECT_EQ(calls[i].samples, slice.size()) << i;
    EXPECT_EQ(calls[i].progress_total, 600.0);
    EXPECT_EQ(calls[i].language, "de");
  }
  // First window clamped to the chunk start; last one ends at the chunk's end.
  EXPECT_LT(spans[0].start - offset, kSpeechWindowPad);
  // No room is left for a pad after the last burst, so the slice is all samples from the floored
  // start to the end of the chunk.
  EXPECT_EQ(calls[2].samples,
            chunk.size() - static_cast<std::size_t>(std::floor((spans[2].start - offset - kSpeechWindowPad) * 16000)));
  ASSERT_EQ(result->segments.size(), 3u);
  EXPECT_EQ(result->segments[1].start, calls[1].time_offset);
}

TEST(TranscribeChunkWithVad, EngineTimesStayInsideTheirSliceAndTheVideo) {
  // Whisper pads what it hears to 30 s and may place text in the padding:
  // the engine answers with times relative to its input, one segment inside,
  // one running far past the audio it got and one wholly after it.
  auto whisper_like = [](const testing::EngineCall& call, std::size_t, const auto&, const auto&, const auto&)
      -> Result<std::vector<records::TranscriptionSegment>> {
    auto at = [&](const char* text, double start, double end) {
      records::TranscriptionSegment s;
      s.text = text;
      s.start = call.time_offset + start;
      s.end = call.time_offset + end;
      return s;
    };
    // The chunk lasts 12.1 s, so a start 15 s after the slice's own start lies beyond any slice.
    // "inside" must come through unchanged, "past" must lose its tail and "padding" must vanish.
    return std::vector<records::TranscriptionSegment>{at("inside", 0.1, 1.0), at("past", 0.5, 27.76),
                                                    at("padding", 15.0, 25.76)};
  };
  struct Case {
    const char* name;
    std::pair<double, double> burst;  // in the 12.1 s chunk at 0 s
    std::optional<double> video_duration;
  } cases[] = {
      {"the slice bounds the segments", {2.0, 4.0}, 12.1},
      {"the video's end bounds a slice that outlasts it", {10.0, 12.1}, 11.5},
      {"without a known duration only the slice bounds", {10.0, 12.1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine engine;
    engine.script = whisper_like;
    std::vector<float> chunk = chunk_with_bursts(12.1, {c.burst});
    auto result = transcribe_chunk_with_vad(std::nullopt, engine, chunk, flag(), 12.1, 0.0, nullptr, nullptr,
                                            c.video_duration);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto calls = engine.calls_snapshot();
    ASSERT_EQ(calls.size(), 1u);
    const double slice_start = calls[0].time_offset;
    const double slice_end = slice_start + static_cast<double>(calls[0].samples) / 16000.0;
    // The earlier of the two ends wins. In the second case the burst runs to 12.1 but the video
    // ends at 11.5, so 11.5 is the limit.
    const double want_end = c.video_duration ? std::min(slice_end, *c.video_duration) : slice_end;
    // In the first case the burst ends at 4.0, so a slice that reaches beyond 4.1 shows that the
    // pad was added.
    EXPECT_GT(slice_end, 4.1);
    ASSERT_EQ(result->segments.size(), 2u) << "the segment wholly in the padding is dropped";
    EXPECT_EQ(result->segments[0].text, "inside");
    EXPECT_DOUBLE_EQ(result->segments[0].start, slice_start + 0.1);
    EXPECT_DOUBLE_EQ(result->segments[0].end, slice_start + 1.0);
    EXPECT_EQ(result->segments[1].text, "past");
    EXPECT_DOUBLE_EQ(result->segments[1].start, slice_start + 0.5);
    EXPECT_NEAR(result->segments[1].end, want_end, 1e-9);
  }
}

TEST(BoundSegmentsToWindow, ClampsOverlapsAndDropsTheRest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto s = [](double start, double end) { return records::TranscriptionSegment{"", std::nullopt, start, end}; };
  // The window is 1 to 5, and nullopt means dropped. Segments that only touch it, 5-7 and 0-1, go,
  // while those given with zero length, 3-3 and 5-5, stay, even on the edge. A NaN on either side
  // or a reversed pair such as 4-2 drops the segment.
  struct Case {
    records::TranscriptionSegment in;
    std::optional<std::pair<double, double>> out;
  } cases[] = {
      {s(2, 3), std::pair{2.0, 3.0}},   {s(0, 3), std::pair{1.0, 3.0}},  {s(4, 9), std::pair{4.0, 5.0}},
      {s(0, 9), std::pair{1.0, 5.0}},   {s(5, 7), std::nullopt},         {s(0, 1), std::nullopt},
      {s(6, 8), std::nullopt},          {s(3, 3), std::pair{3.0, 3.0}},  {s(5, 5), std::pair{5.0, 5.0}},
      {s(nan, 3), std::nullopt},        {s(2, nan), std::nullopt},       {s(4, 2), std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<records::TranscriptionSegment> segments{c.in};
    bound_segments_to_window(segments, 1.0, 5.0);
    if (!c.out) {
      EXPECT_TRUE(segments.empty()) << c.in.start << "-" << c.in.end;
      continue;
    }
    ASSERT_EQ(segments.size(), 1u) << c.in.start << "-" << c.in.end;
    EXPECT_EQ(segments[0].start, c.out->first);
    EXPECT_EQ(segments[0].end, c.out->second);
  }
  std::vector<records::TranscriptionSegment> none{s(1, 2)};
  bound_segments_to_window(none, 4.0, 3.0);
  EXPECT_TRUE(none.empty()) << "a window that ends before it starts holds nothing";
}

TEST(TranscribeChunkWithVad, SilenceAndEmptyChunksMakeNoEngineCall) {
  ScriptedEngine engine;
  std::vector<float> silence(16000 * 5, 0.0f);
  auto silent = transcribe_chunk_with_vad(std::nullopt, engine, silence, flag(), 10, 0, nullptr, nullptr);
  ASSERT_TRUE(silent.has_value());
  EXPECT_TRUE(silent->segments.empty());
  EXPECT_TRUE(silent->summary.speech_spans.empty());
  // Analysed time includes silence: 80000 samples at 16000 a second are 5 s, though no speech was
  // found.
  EXPECT_DOUBLE_EQ(silent->summary.analyzed_seconds, 5.0);
  auto empty = transcribe_chunk_with_vad(std::nullopt, engine, {}, flag(), 10, 0, nullptr, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->summary, SpeechActivitySummary{});
  EXPECT_TRUE(engine.calls_snapshot().empty());
}

TEST(TranscribeChunkWithVad, CancellationAndEngineErrors) {
  std::vector<float> chunk = chunk_with_bursts(30, {{2, 4}, {20, 22}});
  {
    ScriptedEngine engine;
    CancelFlag cancel = flag();
    // The chunk does contain speech, so the absence of engine calls comes from the flag alone.
    cancel->store(true);
    auto r = transcribe_chunk_with_vad(std::nullopt, engine, chunk, cancel, 30, 0, nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Canceled by user");
    EXPECT_TRUE(engine.calls_snapshot().empty());
  }
  {
    // Cancelled while the first window is transcribed: the second never runs.
    ScriptedEngine engine;
    engine.script = [](const testing::EngineCall& call, std::size_t, const CancelFlag& cancel, const auto&,
                       const auto&) {
      // The script sets the flag it was handed, so the engine must receive the caller's shared
      // flag. It then answers with success, which means the cancel error has to come from the flag
      // being checked, not from the engine.
      cancel->store(true);
      return ScriptedEngine::default_answer(call);
    };
    auto r = transcribe_chunk_with_vad(std::nullopt, engine, chunk, flag(), 30, 0, nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Canceled by user");
    EXPECT_EQ(engine.calls_snapshot().size(), 1u);
  }
  {
    ScriptedEngine engine;
    engine.script = [](const auto&, std::size_t, const auto&, const auto&, const auto&)
        -> Result<std::vector<records::TranscriptionSegment>> { return make_error("decoder broke"); };
    auto r = transcribe_chunk_with_vad(std::nullopt, engine, chunk, flag(), 30, 0, nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    // An engine error keeps its own text behind a fixed prefix, while the cancel message above
    // stands without one.
    EXPECT_EQ(r.error().message(), "Transcription failed: decoder broke");
  }
}

SpeechActivitySpan span(double start, double end, double confidence = 0.5,
                        SpeechActivityKind kind = SpeechActivityKind::kSpeech) {
  return SpeechActivitySpan{start, end, confidence, kind};
}

TEST(NormalizeActivitySpans, MergesWithinTwentyMillisecondsAndDropsTheRest) {
  // The spans are out of order, so sorting must come before merging. The gap from 1 to 1.01 is
  // within 0.02 and gives one span from 0 to 2. Its confidence is the plain mean (0.9 + 0.5) / 2 =
  // 0.7; weighting by length would give about 0.699. The empty span 3-3 and the span of the other
  // kind are dropped.
  std::vector<SpeechActivitySpan> spans = {span(1.01, 2, 0.9), span(0, 1, 0.5), span(3, 3),
                                           span(4, 5, 0.5, SpeechActivityKind::kSilence)};
  normalize_activity_spans(spans, SpeechActivityKind::kSpeech);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 0);
  EXPECT_EQ(spans[0].end, 2);
  EXPECT_DOUBLE_EQ(spans[0].confidence, 0.7);
  // A gap of 0.03 is over the limit, so both spans stay.
  std::vector<SpeechActivitySpan> apart = {span(0, 1), span(1.03, 2)};
  normalize_activity_spans(apart, SpeechActivityKind::kSpeech);
  EXPECT_EQ(apart.size(), 2u);
}

TEST(SpeechActivityAccumulator, SumsChunksAndNormalisesOnce) {
  SpeechActivityAccumulator none;
  // A pushed summary with no analysed time counts as nothing, so the result is nullopt and not a
  // summary full of zeros.
  none.push(SpeechActivitySummary{{}, {}, 0, 0, 0});
  EXPECT_EQ(std::move(none).into_summary(), std::nullopt);

  SpeechActivityAccumulator acc;
  acc.push(SpeechActivitySummary{{span(28, 30)}, {span(0, 28, 0.7, SpeechActivityKind::kSilence)}, 2.0 / 30, 2, 30});
  // This span starts 0.01 after the previous chunk's last one ends. Merging across the chunk
  // border needs both in one list, which gives a single span from 28 to 31.
  acc.push(SpeechActivitySummary{{span(30.01, 31)}, {}, 1, 1, 30});
  acc.push(SpeechActivitySummary{{}, {}, 0, -4, -1});  // negatives count as 0
  auto summary = std::move(acc).into_summary();
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(summary->speech_spans.size(), 1u);
  EXPECT_EQ(summary->speech_spans[0].end, 31);
  EXPECT_EQ(summary->silence_spans.size(), 1u);
  EXPECT_DOUBLE_EQ(summary->speech_seconds, 3);
  EXPECT_DOUBLE_EQ(summary->analyzed_seconds, 60);
  // The ratio is worked out again from the totals, 3 / 60 = 0.05. The pushed ratios, 2/30, 1 and
  // 0, are neither added nor averaged.
  EXPECT_DOUBLE_EQ(summary->speech_ratio, 0.05);
}

}  // namespace
}  // namespace zarvo::ingestion::steps
