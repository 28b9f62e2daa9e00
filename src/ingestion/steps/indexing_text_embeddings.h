// The indexing step's text vectors: every scene description, chapter text,
// the video summary and each transcript segment gets a sentence-embedding
// vector written back beside its text in the run's outputs. Nothing here
// fails the step: a text that cannot be embedded keeps no vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/steps/indexing_helpers.h"

namespace zarvo::ingestion::steps {

using GenerateTextEmbeddingFn = std::function<Result<std::vector<float>>(const std::string& text)>;
using EmbeddingProgressFn = std::function<void(std::size_t index, std::size_t count)>;

// One model call per present text, in order; a failed call gives no vector.
// The callback runs after every item, absent ones included.
std::vector<std::optional<std::vector<float>>> embed_optional_texts(
    const std::vector<std::optional<std::string>>& texts, const GenerateTextEmbeddingFn& generate,
    const EmbeddingProgressFn& progress);
std::vector<std::optional<std::vector<float>>> embed_texts(const std::vector<std::string>& texts,
                                                           const GenerateTextEmbeddingFn& generate,
                                                           const EmbeddingProgressFn& progress);

// trunc(index / max(count, 1) * span) toward zero, saturating; NaN gives 0.
std::int32_t band_percentage(std::size_t index, std::size_t count, double span);

// Scenes (0..30), chapters (30..60), summary, transcript (60..100).
void run_indexing_text_embeddings(const scheduler::IngestionContext& context, const IndexingReporter& reporter,
                                  const GenerateTextEmbeddingFn& generate);

}  // namespace zarvo::ingestion::steps
