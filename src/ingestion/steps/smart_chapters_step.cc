/*
 * Finds where neighbouring pieces of a video stop resembling each other and turns the spans
 * between those points into chapters. `process` embeds transcript chunks as anchors, turns to
 * scene descriptions when these give no boundary, then sorts the boundaries, skips those too close
 * together and has `generate_chapter_metadata` name each span. A failed embedding only removes its
 * anchor, so without an engine the result is one chapter over the whole duration, or none when the
 * duration is unknown.
 */
#include "ingestion/steps/smart_chapters_step.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/console.h"
#include "base/debug_text.h"
#include "base/unicode.h"
#include "ingestion/ai/ai_adapters.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr std::string_view kMetricStep = "smart_chapters";
constexpr std::string_view kPhase = "chapters";
// The limits are compared with bytes, while the cuts count characters so that no UTF-8 sequence is
// split. For ASCII text, 47 characters and the three dots make 50.
constexpr std::size_t kTitleMaxBytes = 50;
constexpr std::size_t kTitleCutChars = 47;
constexpr std::size_t kSummaryMaxBytes = 200;
constexpr std::size_t kSummaryCutChars = 197;
constexpr std::size_t kSummarySentences = 3;

// The first `chars` characters, cut back to before their last space when
// they hold one, then "...".
std::string shorten(std::string_view text, std::size_t chars) {
  // "the quick brown fox" cut at 12 characters is "the quick br", which goes back to its last
  // space and becomes "the quick...". A prefix without a space is kept whole.
  std::string_view prefix = base::prefix_chars(text, chars);
  if (std::size_t space = prefix.rfind(' '); space != std::string_view::npos) {
    prefix = prefix.substr(0, space);
  }
  return std::string(prefix) + "...";
}

std::optional<std::string> chapter_title(std::string_view text) {
  const std::size_t stop = text.find_first_of(".!?\n");
  const std::string_view first = base::trim(text.substr(0, stop));
  if (first.empty()) return std::nullopt;
  if (first.size() <= kTitleMaxBytes) return std::string(first);
  return shorten(first, kTitleCutChars);
}

std::optional<std::string> chapter_summary(std::string_view text) {
  std::vector<std::string_view> sentences;
  std::size_t from = 0;
  // `from` equals the size when the text ends in a stop; substr accepts that and gives an empty
  // piece. Empty pieces, such as those between the dots of "...", do not count towards the three
  // sentences.
  while (from <= text.size() && sentences.size() < kSummarySentences) {
    const std::size_t stop = text.find_first_of(".!?", from);
    const std::string_view piece =
        base::trim(text.substr(from, stop == std::string_view::npos ? std::string_view::npos : stop - from));
    if (!piece.empty()) sentences.push_back(piece);
    if (stop == std::string_view::npos) break;
    from = stop + 1;
  }
  if (sentences.empty()) return std::nullopt;
  // The split dropped the original stops, so sentences are rejoined with dots: "Ready? Go! Now"
  // becomes "Ready. Go. Now."
  std::string joined;
  for (std::string_view sentence : sentences) {
    if (!joined.empty()) joined += ". ";
    joined += sentence;
  }
  if (joined.size() <= kSummaryMaxBytes) return joined + ".";
  return shorten(joined, kSummaryCutChars);
}

// An embedded piece and the time it ends, which becomes the boundary when the next anchor differs.
// Pieces without an embedding have no anchor, so neighbours in the list may lie apart in the
// video.
struct Anchor {
  std::vector<float> vector;
  double end_time = 0;
};

// The end of every anchor whose successor no longer resembles it.
void append_boundaries(const std::vector<Anchor>& anchors, float threshold, std::vector<double>& out) {
  // Writing `k + 1 < size` avoids the unsigned wrap of `size - 1` on an empty list; fewer than two
  // anchors give no boundary.
  for (std::size_t k = 0; k + 1 < anchors.size(); ++k) {
    if (cosine_similarity(anchors[k].vector, anchors[k + 1].vector) < threshold) {
      out.push_back(anchors[k].end_time);
    }
  }
}

}  // namespace

ChapterMetadata generate_chapter_metadata(const std::vector<records::TranscriptionSegment>& segments,
                                          double start, double end) {
  std::string text;
  bool any = false;
  for (const records::TranscriptionSegment& segment : segments) {
    // A segment across an edge is left out on both sides: one from 58 to 62 belongs to neither
    // 0-60 nor 60-120.
    if (!(segment.start >= start && segment.end <= end)) continue;
    if (any) text += ' ';
    text += segment.text;
    any = true;
  }
  if (!any || base::trim(text).empty()) return {};
  return {chapter_title(text), chapter_summary(text)};
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty()) return 0.0f;
  float dot = 0.0f;
  for (std::size_t j = 0; j < std::min(a.size(), b.size()); ++j) dot += a[j] * b[j];
  // The norms cover each full vector, so extra elements of the longer one lower the result
  // although the dot product ignores them.
  float norm_a = 0.0f;
  for (float x : a) norm_a += x * x;
  float norm_b = 0.0f;
  for (float x : b) norm_b += x * x;
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  // Rounding can push the quotient slightly past 1, hence the clamp.
  return std::clamp(dot / (std::sqrt(norm_a) * std::sqrt(norm_b)), -1.0f, 1.0f);
}

Status SmartChapterGenerationStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) return ok();
  const auto started = std::chrono::steady_clock::now();
  context.emit_progress(kPhase, "Analyzing content structure...", 0);

  records::IngestionOutputs& outputs = *context.outputs;
  double duration = 0.0;
  {
    auto metadata = outputs.metadata.read();
    if (metadata.value) duration = metadata.value->duration;
  }
  std::optional<records::TranscriptionResult> transcription = outputs.transcription.get();
  const std::vector<records::TranscriptionSegment> segments =
      transcription ? transcription->segments : std::vector<records::TranscriptionSegment>{};

  std::shared_ptr<ai::EmbeddingEnginePort> embedding = embedding_;
  if (!embedding && context.embedding_engine) {
    embedding = ai::adapt_embedding_engine(context.embedding_engine);
  }
  // No engine and a failed call both give nullopt, and callers then skip the piece. Use of the
  // engine is recorded only after a success.
  auto embed = [&](const std::string& text) -> std::optional<std::vector<float>> {
    if (!embedding) return std::nullopt;
    Result<std::vector<float>> vector = embedding->generate_embedding(text);
    if (!vector) return std::nullopt;
    if (context.resource_manager) context.resource_manager->record_embeddings_use();
    return std::move(*vector);
  };

  std::vector<double> boundaries;
  if (transcription && !transcription->segments.empty()) {
    const std::vector<records::TranscriptionSegment> chunks =
        transcription->get_chunks(kSmartChapterChunkSeconds);
    std::vector<Anchor> anchors;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (std::optional<std::vector<float>> vector = embed(chunks[i].text)) {
        anchors.push_back({std::move(*vector), chunks[i].end});
      }
      // Multiplying before the integer division keeps the steps: four chunks report 0, 12, 25 and
      // 37.
      context.emit_progress(kPhase, "Analyzing transcript...",
                            static_cast<std::int32_t>(50 * i / chunks.size()));
    }
    append_boundaries(anchors, kTranscriptBoundarySimilarity, boundaries);
  }

  const std::size_t scene_count = outputs.scenes.lock().value.size();
  if (boundaries.empty() && scene_count > 0) {
    std::vector<Anchor> anchors;
    for (std::size_t i = 0; i < scene_count; ++i) {
      std::optional<std::string> description;
      double end_time = 0;
      {
        // The lock is taken anew for each scene and the description copied, so embedding runs
        // without it. The index is checked because the list may have shrunk since it was counted.
        auto scenes = outputs.scenes.lock();
        if (i < scenes.value.size()) {
          description = scenes.value[i].vision_description;
          end_time = scenes.value[i].end_time;
        }
      }
      if (description) {
        if (std::optional<std::vector<float>> vector = embed(*description)) {
          anchors.push_back({std::move(*vector), end_time});
        }
      }
      context.emit_progress(kPhase, "Analyzing visual structure...",
                            static_cast<std::int32_t>(50 + 50 * i / scene_count));
    }
    append_boundaries(anchors, kSceneBoundarySimilarity, boundaries);
  }

  // `unique` drops only adjacent repeats, so the sort must come first.
  std::stable_sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

  std::vector<records::Scene> chapters;
  auto add_chapter = [&](double start, double end) {
    ChapterMetadata metadata = generate_chapter_metadata(segments, start, end);
    records::Scene chapter;
    chapter.start_time = start;
    chapter.end_time = end;
    chapter.title = std::move(metadata.title);
    chapter.summary = std::move(metadata.summary);
    chapter.start_frame = 0;
    chapter.end_frame = 0;
    chapters.push_back(std::move(chapter));
  };
  double last = 0.0;
  for (double boundary : boundaries) {
    // `last` moves only when a chapter is made, so a skipped boundary's span joins the next
    // chapter. Boundaries 30, 70, 100 and 200 give 0-70 and 70-200; a gap of exactly 60 is skipped
    // too.
    if (boundary - last > kSmartChapterMinSeconds) {
      add_chapter(last, boundary);
      last = boundary;
    }
  }
  // The remainder becomes a chapter whatever its length: with a duration of 210 that example ends
  // in 200-210.
  if (duration > last) add_chapter(last, duration);
  outputs.chapters.replace(std::move(chapters));

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::print_console_line(
      fmt::format("[SmartChapters] Step completed in {}", base::debug_duration(elapsed)));
  runtime::record_ingestion_step_duration(kMetricStep, elapsed);
  runtime::increment_ingestion_step(kMetricStep, "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
