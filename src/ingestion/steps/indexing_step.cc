/*
 * Runs the indexing phase of a video's ingestion: makes the embedding model ready, fills in the
 * text vectors, then the audio vectors if asked for, and last saves the image-text vectors. Models
 * and storage are reached through a table of functions, which indexing_services_from binds to the
 * real objects. Whether a missing embedding model ends the step depends on the run's options,
 * while a failed audio search or a failed save ends it. One reporter serves the whole run, and the
 * progress mark it keeps is handed to the save.
 */
#include "ingestion/steps/indexing_step.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/debug_text.h"
#include "ingestion/steps/indexing_audio_search.h"
#include "ingestion/steps/indexing_text_embeddings.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {

std::optional<vector::CompressionLevel> to_vector_compression(std::optional<records::CompressionLevel> level) {
  if (!level) return std::nullopt;
  switch (*level) {
    case records::CompressionLevel::kLow:
      return vector::CompressionLevel::Low;
    case records::CompressionLevel::kMedium:
      return vector::CompressionLevel::Medium;
    case records::CompressionLevel::kHigh:
      return vector::CompressionLevel::High;
  }
  // Reached only by a value outside the listed levels, which then counts as no level given.
  return std::nullopt;
}

// Unlike report_indexing_progress this sends no percentage and leaves the progress mark alone, so
// it suits messages that fall between two progress bands.
void emit_indexing_message(const scheduler::IngestionContext& context, std::string_view phase,
                           std::string_view message) {
  if (!context.app_handle) return;
  scheduler::Payload payload = scheduler::Payload::object();
  payload["videoId"] = context.video_id;
  payload["phase"] = phase;
  payload["message"] = message;
  if (context.coalescer) {
    context.coalescer->emit("processing-progress", std::move(payload));
    return;
  }
  (void)context.app_handle->emit("processing-progress", payload);
}

Result<std::vector<float>> encode_audio_samples_for_search(const ai::AiModelManager& manager,
                                                           const perception::ClapEngine& clap,
                                                           std::vector<float> samples, std::uint32_t sample_rate) {
  // The order matters: ensure_clap_ready may load the engine again, so is_loaded is asked only
  // after it. The other way round, an engine unloaded since the last window would be refused
  // although it could be brought back.
  if (!manager.ensure_clap_ready() || !clap.is_loaded()) return make_error("CLAP engine is unavailable.");
  auto vector = clap.encode_audio_safe_for_search(std::move(samples), sample_rate);
  if (!vector) return make_errorf(ErrorKind::kInternal, "Failed to encode audio with CLAP: {}", vector.error().message());
  return vector;
}

// The lambdas copy the handles they use instead of referring to the parameters, which are gone
// once this returns; store and clap are shared pointers, so the table keeps both alive.
// decode_audio is not set here and keeps its default, decode_audio_for_search.
IndexingServices indexing_services_from(const ai::AiServices& services, std::shared_ptr<const ai::ModelStore> store,
                                        std::shared_ptr<const perception::ClapEngine> clap) {
  IndexingServices out;
  out.ensure_embedding_model_available = [store]() -> Status {
    // A missing store is reported when the function is called, not when the table is built, so the
    // step decides whether it is fatal.
    if (!store) return make_error("model store is not available");
    auto path = store->ensure_model_available(zarvo::ai::ModelType::kEmbedding);
    if (!path) return std::unexpected(path.error());
    return ok();
  };
  auto manager = services.model_manager;
  out.ensure_embedding_ready = [manager]() { return manager->ensure_embedding_ready(); };
  auto embedding = services.embedding_service;
  out.generate_text_embedding = [embedding](const std::string& text) {
    return embedding->generate_text_embedding(text);
  };
  out.ensure_clap_ready = [manager]() { return manager->ensure_clap_ready(); };
  out.encode_audio_samples = [manager, clap](std::vector<float> samples, std::uint32_t rate) {
    // The result type is spelled out because a lambda without a declared return type needs the
    // same type from both of its returns.
    if (!clap) return Result<std::vector<float>>(make_error("CLAP engine is unavailable."));
    return encode_audio_samples_for_search(*manager, *clap, std::move(samples), rate);
  };
  auto integration = services.indexing_integration;
  out.persist_siglip_embeddings = [integration](std::string_view video_id,
                                                const std::vector<records::SiglipEmbedding>& embeddings,
                                                std::int32_t progress,
                                                std::optional<vector::CompressionLevel> compression,
                                                const std::optional<records::TimeRange>& range) {
    return integration->persist_siglip_embeddings_with_progress_and_compression(video_id, embeddings, progress,
                                                                                 compression, range);
  };
  return out;
}

Status IndexingStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) return ok();
  const auto started = std::chrono::steady_clock::now();
  base::print_console_line("[Indexing] Step started");

  const auto& options = context.options;
  // With any of these options on, a missing or unready embedding model ends the step. With none of
  // them it is only logged, and the step goes on without text vectors.
  const bool searchable = options.transcription || options.scene_detection || options.chapters ||
                          options.scene_description;

  // Set only in the last branch of the chain below, reached when the model files are present, the
  // load call succeeded and it reported true.
  bool text_ready = false;
  if (auto available = services_.ensure_embedding_model_available(); !available) {
    if (searchable) {
      return make_errorf(ErrorKind::kUnavailable, "embedding model unavailable for searchable ingest: {}",
                         available.error().message());
    }
    base::print_console_error_line(fmt::format(
        "[Indexing] ERROR: Failed to ensure embedding model available: {}. Skipping text embedding generation.",
        available.error().message()));
  } else if (auto ready = services_.ensure_embedding_ready(); !ready) {
    if (searchable) {
      return make_errorf(ErrorKind::kUnavailable, "failed to load embedding model for searchable ingest: {}",
                         ready.error().message());
    }
    base::print_console_error_line(fmt::format(
        "[Indexing] ERROR: Failed to load embedding model: {}. Skipping text embedding generation.",
        ready.error().message()));
  } else if (!*ready) {
    // Here the load call succeeded but reported that no model is held, so there is no error text
    // to pass on; it is otherwise treated like a failed load.
    if (searchable) return make_error("embedding model is not ready for searchable ingest", ErrorKind::kUnavailable);
    base::print_console_error_line(
        "[Indexing] ERROR: Embedding model is not ready. Skipping text embedding generation.");
  } else {
    base::print_console_line("[Indexing] Embedding model loaded successfully");
    text_ready = true;
  }

  // Made after the model check, so a run that ends there has sent no indexing progress. The mark
  // starts at 0.
  const IndexingReporter reporter(context);
  reporter.report_indexing_progress("indexing", "Starting comprehensive indexing...", 0);
  emit_indexing_message(context, "indexing", "Starting comprehensive embedding generation...");

  if (text_ready) {
    run_indexing_text_embeddings(context, reporter, services_.generate_text_embedding);
  } else {
    emit_indexing_message(context, "indexing", "Text embedding model unavailable; skipping text embedding generation.");
  }

  if (options.audio_search) {
    // An error leaves the step here, before the save below, so this run's image-text vectors are
    // then not written and search_vectors_written is not set.
    ZARVO_TRY(run_indexing_audio_search(context, services_, derived_package_.get(), reporter));
  }

  // The count in the message and the rows handed to the save come from this one snapshot.
  const auto siglip = context.outputs->siglip_embeddings.snapshot();
  if (!siglip.empty()) {
    emit_indexing_message(context, "indexing", fmt::format("Persisting {} visual search embeddings...", siglip.size()));
    // Without an app handle the save is skipped but the step still completes, and
    // search_vectors_written keeps its value.
    if (!context.app_handle) {
      base::print_console_line("[Indexing] Skipping LanceDB save (no app handle)");
    } else {
      // Stays empty when there are no overrides or they name no level.
      std::optional<vector::CompressionLevel> compression;
      if (context.tuning_overrides) compression = to_vector_compression(context.tuning_overrides->pq_compression_level);
      // A range run replaces only the range's earlier rows.
      auto saved = services_.persist_siglip_embeddings(context.video_id, siglip, reporter.progress_mark(), compression,
                                                       options.time_range);
      // The save replaces the rows in one transaction: only a save that
      // went through left rows of this run behind.
      if (saved) context.search_vectors_written.store(true);
      if (!saved) {
        const std::string error = saved.error().message();
        base::print_console_error_line(fmt::format("[Indexing] Failed to save SigLIP embeddings: {}", error));
        emit_indexing_message(context, "indexing", fmt::format("Error saving visual embeddings: {}", error));
        return make_errorf(saved.error().kind(), "failed to persist visual search embeddings: {}", error);
      }
      emit_indexing_message(context, "indexing", "Visual search embeddings saved.");
    }
  }

  // Noted by each run that gets this far, including one that had to skip the text vectors.
  if (context.resource_manager) context.resource_manager->record_embeddings_use();
  // Lifts the mark to 100 whatever the bands before it reached; the text phase of a run without a
  // transcript, for example, ends below 60.
  reporter.report_indexing_progress("indexing", "Indexing complete", 100);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::print_console_line(fmt::format("[Indexing] Step completed in {}", base::debug_duration(elapsed)));
  // Recorded only on this path, so a disabled step or an early error adds neither a duration nor a
  // completion here.
  runtime::record_ingestion_step_duration("indexing", elapsed);
  runtime::increment_ingestion_step("indexing", "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
