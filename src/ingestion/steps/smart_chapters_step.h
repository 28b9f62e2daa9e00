// The "Smart Chapters" step: divides a video into chapters where its content
// changes, found from sentence embeddings of ~30 s transcript chunks or, when
// the transcript gives no change, of the scene descriptions. Cuts closer than
// a minute to the previous one are skipped. Titles and summaries come from
// the transcript by fixed rules; no language model writes text here.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ingestion/ai/ai_ports.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"

namespace zarvo::ingestion::steps {

inline constexpr double kSmartChapterChunkSeconds = 30.0;
inline constexpr double kSmartChapterMinSeconds = 60.0;
inline constexpr float kTranscriptBoundarySimilarity = 0.75f;
inline constexpr float kSceneBoundarySimilarity = 0.8f;

struct ChapterMetadata {
  std::optional<std::string> title;
  std::optional<std::string> summary;
  friend bool operator==(const ChapterMetadata&, const ChapterMetadata&) = default;
};

// Title and summary of [start, end] from the segments lying wholly inside
// it: the first sentence (at most 50 bytes, else shortened to a word
// boundary with "...") and the first three sentences (at most 200 bytes).
ChapterMetadata generate_chapter_metadata(const std::vector<records::TranscriptionSegment>& segments,
                                          double start, double end);

// Cosine of two vectors in 32-bit arithmetic, clamped to [-1, 1]; 0 when
// either is empty or all zero. The dot product covers the shorter length.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

class SmartChapterGenerationStep final : public scheduler::IngestionStep {
 public:
  // Without `embedding` the step uses the context's embedding engine.
  SmartChapterGenerationStep(std::shared_ptr<ai::EmbeddingEnginePort> embedding, bool enabled)
      : embedding_(std::move(embedding)), enabled_(enabled) {}

  std::string node_name() const override { return scheduler::node_names::kSmartChapters; }
  // Always succeeds; replaces the run's chapter list.
  Status process(scheduler::IngestionContext& context) const override;

 private:
  std::shared_ptr<ai::EmbeddingEnginePort> embedding_;
  bool enabled_;
};

}  // namespace zarvo::ingestion::steps
