/*
 * Embeds the texts of a run in the order scenes, chapters, summary, transcript segments. Each list
 * goes through three moves: copy the texts out under a lock, call the model with no lock held,
 * then write the vectors back by position under a lock. Positions must stay aligned for this, so
 * an absent text or a failed call still takes up a slot. Progress is reported in one band per
 * list, each starting where the one before it ends.
 */
#include "ingestion/steps/indexing_text_embeddings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ingestion/steps/indexing_step.h"

namespace zarvo::ingestion::steps {
namespace {

// The first text that is present wins: description, then summary, then title. Presence decides,
// not content, so an empty description still comes before a filled summary.
std::optional<std::string> chapter_text(const records::Scene& chapter) {
  if (chapter.vision_description) return chapter.vision_description;
  if (chapter.summary) return chapter.summary;
  return chapter.title;
}

// Reports every `stride`-th item and the last, inside [base, base + span).
EmbeddingProgressFn band(const IndexingReporter& reporter, const char* message, std::size_t stride,
                         std::int32_t base, double span) {
  // The reporter is captured by reference, so the returned function must not outlive it.
  return [&reporter, message, stride, base, span](std::size_t i, std::size_t n) {
    // With a stride of 10 and 25 items, indexes 0, 10, 20 and 24 report. With a span of 30 the
    // last one gives 24 / 25 * 30 = 28.8, cut to 28, so a band stays below its upper end.
    if (i % stride != 0 && i + 1 != n) return;
    reporter.report_indexing_progress("indexing", message, base + band_percentage(i, n, span));
  };
}

// Copies texts out under the lock, embeds without it, writes back under it
// again: other nodes may read the list meanwhile. Pairing stops at the
// shorter list since the list may have changed in between.
template <typename TextOf>
void embed_scene_list(concurrency::ListLocked<records::Scene>& list, TextOf text_of,
                      const GenerateTextEmbeddingFn& generate, const EmbeddingProgressFn& progress,
                      const IndexingReporter& reporter, const char* message, std::int32_t empty_progress) {
  std::vector<std::optional<std::string>> texts;
  {
    auto guard = list.lock();
    texts.reserve(guard.value.size());
    for (const auto& scene : guard.value) texts.push_back(text_of(scene));
  }
  auto vectors = embed_optional_texts(texts, generate, progress);
  // With no items the progress function never ran, so the start of the band is reported here
  // instead.
  if (texts.empty()) reporter.report_indexing_progress("indexing", message, empty_progress);
  auto guard = list.lock();
  const std::size_t n = std::min(guard.value.size(), vectors.size());
  // A slot without a vector is written too, which clears a vector the scene held from before; the
  // summary, by contrast, keeps its old one.
  for (std::size_t i = 0; i < n; ++i) guard.value[i].embedding = std::move(vectors[i]);
}

}  // namespace

std::vector<std::optional<std::vector<float>>> embed_optional_texts(
    const std::vector<std::optional<std::string>>& texts, const GenerateTextEmbeddingFn& generate,
    const EmbeddingProgressFn& progress) {
  std::vector<std::optional<std::vector<float>>> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<std::vector<float>> vector;
    if (texts[i]) {
      auto result = generate(*texts[i]);
      if (result) vector = std::move(*result);
    }
    // Pushed on each pass, with or without a vector, so out[i] belongs to texts[i]. Leaving
    // failures out would shift later vectors onto the wrong texts.
    out.push_back(std::move(vector));
    if (progress) progress(i, texts.size());
  }
  return out;
}

std::vector<std::optional<std::vector<float>>> embed_texts(const std::vector<std::string>& texts,
                                                           const GenerateTextEmbeddingFn& generate,
                                                           const EmbeddingProgressFn& progress) {
  // Each string becomes a present text, so an empty one is sent to the model as well.
  std::vector<std::optional<std::string>> present(texts.begin(), texts.end());
  return embed_optional_texts(present, generate, progress);
}

std::int32_t band_percentage(std::size_t index, std::size_t count, double span) {
  const double value = static_cast<double>(index) / static_cast<double>(std::max<std::size_t>(count, 1)) * span;
  // Casting a NaN or a double outside the int range is undefined behaviour, so those cases are
  // settled before the cast at the end.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

void run_indexing_text_embeddings(const scheduler::IngestionContext& context, const IndexingReporter& reporter,
                                  const GenerateTextEmbeddingFn& generate) {
  auto& outputs = *context.outputs;

  // A scene without a vision description gets no vector; unlike chapters, scenes do not fall back
  // to a summary or title.
  embed_scene_list(
      outputs.scenes, [](const records::Scene& s) { return s.vision_description; }, generate,
      band(reporter, "Embedding scenes...", 10, 0, 30.0), reporter, "Embedding scenes...", 0);
  emit_indexing_message(context, "indexing", "Scene embeddings generated.");

  embed_scene_list(outputs.chapters, chapter_text, generate, band(reporter, "Embedding chapters...", 5, 30, 30.0),
                   reporter, "Embedding chapters...", 30);
  emit_indexing_message(context, "indexing", "Chapter embeddings generated.");

  // The summary has no band of its own, so the percentage rests until the transcript starts at 60.
  if (auto summary = outputs.summary.get()) {
    // A failed summary embedding keeps the earlier vector.
    if (auto vector = generate(*summary)) {
      outputs.summary_embedding.set(std::move(*vector));
      emit_indexing_message(context, "indexing", "Global summary embedding generated.");
    }
  }

  std::vector<std::string> segment_texts;
  {
    // This block ends the read lock before the model calls; keeping it until the write lock below
    // could leave the thread waiting on itself.
    auto guard = outputs.transcription.read();
    // Without a transcript the function ends here, and no progress past the chapters' band is
    // reported.
    if (!guard.value) return;
    segment_texts.reserve(guard.value->segments.size());
    for (const auto& segment : guard.value->segments) segment_texts.push_back(segment.text);
  }
  emit_indexing_message(context, "indexing",
                        fmt::format("Generating embeddings for {} transcript segments...", segment_texts.size()));
  // With 120 segments, indexes 0, 50, 100 and 119 report; the last gives 60 + trunc(119 / 120 *
  // 40) = 99. The closing 100 comes from the step itself.
  auto vectors = embed_texts(segment_texts, generate, band(reporter, "Embedding transcript...", 50, 60, 40.0));
  {
    auto guard = outputs.transcription.write();
    // Tested again because the transcript may have been removed while no lock was held.
    if (guard.value) {
      auto& segments = guard.value->segments;
      const std::size_t n = std::min(segments.size(), vectors.size());
      for (std::size_t i = 0; i < n; ++i) segments[i].embedding = std::move(vectors[i]);
    }
  }
  emit_indexing_message(context, "indexing", "Transcript embeddings generated.");
}

}  // namespace zarvo::ingestion::steps
