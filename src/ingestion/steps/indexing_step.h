// The "Indexing" step: turns what the other nodes of a video's run produced
// into search vectors. Text vectors (scenes, chapters, summary, transcript)
// and audio vectors stay in the run's outputs for the job lifecycle to
// store; only the image-text vectors are written to the vector store here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/indexing_helpers.h"
#include "perception/clap_engine.h"
#include "records/derived_package.h"
#include "vector/vector_index.h"

namespace zarvo::ingestion::steps {

// What the step calls outside the job context; the engine composition fills
// it from the AI services (indexing_services_from), tests with fakes.
struct IndexingServices {
  // Model files present (downloaded when allowed).
  std::function<Status()> ensure_embedding_model_available;
  // Loads the sentence-embedding engine: true when it holds a model.
  std::function<Result<bool>()> ensure_embedding_ready;
  std::function<Result<std::vector<float>>(const std::string& text)> generate_text_embedding;
  // True when the audio-text engine holds a model; never fails.
  std::function<bool()> ensure_clap_ready;
  // One window's vector; blocks until the encoder is done.
  std::function<Result<std::vector<float>>(std::vector<float> samples, std::uint32_t sample_rate)>
      encode_audio_samples;
  std::function<Status(std::string_view video_id, const std::vector<records::SiglipEmbedding>& embeddings,
                       std::int32_t current_progress, std::optional<vector::CompressionLevel> compression,
                       const std::optional<records::TimeRange>& time_range)>
      persist_siglip_embeddings;
  // The whole track at 16 kHz mono.
  std::function<Result<DecodedAudio>(std::string_view path)> decode_audio = decode_audio_for_search;
};

// The real services: the store's embedding model, the manager's readiness,
// the embedding service, the CLAP engine behind the manager's readiness, and
// the integration's image-text save.
IndexingServices indexing_services_from(const ai::AiServices& services, std::shared_ptr<const ai::ModelStore> store,
                                        std::shared_ptr<const perception::ClapEngine> clap);

// One window through the audio-text engine: readiness first (it reloads an
// engine unloaded since), then the search encoder. Errors "CLAP engine is
// unavailable.", "Failed to encode audio with CLAP: {}".
Result<std::vector<float>> encode_audio_samples_for_search(const ai::AiModelManager& manager,
                                                           const perception::ClapEngine& clap,
                                                           std::vector<float> samples, std::uint32_t sample_rate);

// The vector store's compression level for the tuning overrides' level.
std::optional<vector::CompressionLevel> to_vector_compression(std::optional<records::CompressionLevel> level);

// "processing-progress" {"videoId", "phase", "message"}; nothing without an
// app handle.
void emit_indexing_message(const scheduler::IngestionContext& context, std::string_view phase,
                           std::string_view message);

class IndexingStep final : public scheduler::IngestionStep {
 public:
  // `derived_package`: the run's resolved staged package, if it has one.
  IndexingStep(IndexingServices services,
               std::shared_ptr<const records::ResolvedDerivedIngestionPackage> derived_package, bool enabled)
      : services_(std::move(services)), derived_package_(std::move(derived_package)), enabled_(enabled) {}

  std::string node_name() const override { return scheduler::node_names::kIndexing; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  IndexingServices services_;
  std::shared_ptr<const records::ResolvedDerivedIngestionPackage> derived_package_;
  bool enabled_;
};

}  // namespace zarvo::ingestion::steps
