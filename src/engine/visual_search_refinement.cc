/*
 * Samples extra frames from a video's proxy, encodes them with the image model and stores the
 * vectors as the dense tier of the visual search index. start_visual_search_refinement decides
 * whether to run and gathers the inputs; the run then plans timestamps, collects frames, encodes
 * them batch by batch and saves everything at the end, so a failure or cancellation before that
 * writes no vectors. Sampling and encoding go to a blocking pool while the calling thread waits.
 * The job's cancel token sets a shared flag that the frame collector receives and the batch loop
 * checks. Once a run has started, its outcome is recorded as a processing step, and a failure also
 * marks the job's status.
 */
#include "engine/visual_search_refinement.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json/float_format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "concurrency/blocking_pool.h"
#include "image/decode.h"
#include "ingestion/ai/indexing_integration.h"
#include "ingestion/visual/siglip_sampling.h"
#include "media/av_input.h"
#include "storage/workspace_paths.h"
#include "vector/embedding_writes.h"
#include "vector/partitioning.h"
#include "vector/vector_index.h"
#include "vector/vector_rows.h"

namespace zarvo::engine {
namespace {

using records::IngestionOptions;
using records::SiglipEmbedding;
using records::VideoMetadata;
using records::VisualMomentCandidate;
using records::VisualSearchAnchorKind;
using records::VisualSearchCoverageTier;
using ingestion::scheduler::IngestionContext;
using ingestion::visual::ExactSiglipFrameSample;

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::visual_search_refinement";
constexpr std::string_view kProgressEvent = "processing-progress";
constexpr std::string_view kCanceledByUser = "Canceled by user";

// Forwards to the shared engine, so the refinement code depends only on the small
// RefinementImageEngine interface. Holding a shared pointer keeps the engine alive as long as the
// services that use it.
class SiglipRefinementAdapter final : public RefinementImageEngine {
 public:
  explicit SiglipRefinementAdapter(std::shared_ptr<const ai::SiglipEngine> engine)
      : engine_(std::move(engine)) {}
  bool is_loaded() const override { return engine_->is_loaded(); }
  Result<std::vector<std::vector<float>>> encode_image_batch(
      std::span<const image::Image> images) const override {
    return engine_->encode_image_batch(images);
  }

 private:
  std::shared_ptr<const ai::SiglipEngine> engine_;
};

// The work's own result travels inside the task's, so a task that never ran
// (or threw) is told apart from work that failed.
template <typename T>
struct Boxed {
  Result<T> value;
};

// Runs fn on the given pool, or on the default one when the pointer is null, and waits for it.
// Callers check two layers: the outer error means the task delivered nothing, the inner one is
// fn's own. Because the call returns only after the wait, the functions passed in may capture the
// caller's locals by reference.
template <typename T, typename Fn>
Result<Result<T>> on_blocking_thread(concurrency::BlockingPool* pool, Fn fn) {
  concurrency::BlockingPool& target = pool ? *pool : concurrency::default_blocking_pool();
  auto handle = target.submit([fn = std::move(fn)]() mutable { return Boxed<T>{fn()}; });
  auto outcome = handle.wait();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->value);
}

// Also sent on early exits that found nothing to store, so a listener is not left at an earlier
// message.
void emit_complete(const IngestionContext& context) {
  emit_visual_search_progress(context.app_handle, context.video_id, "Visual search refinement complete", 99.0);
}

struct RefinementInputs {
  std::string proxy_path;
  VideoMetadata metadata;
  // A snapshot taken before the run starts; candidates added later are not seen.
  std::vector<VisualMomentCandidate> candidates;
  double range_start = 0;
  // Stays unset, with range_start at 0, when the options carry no time range.
  std::optional<double> range_end;
};

// Writes the vectors and then makes sure the table has an index. With no rows it touches neither
// the database nor the store but still reports completion. The app handle must be present, as it
// is dereferenced for the workspace folder; the entry point checks that.
Status persist_refined_siglip_embeddings(const IngestionContext& context,
                                         const std::vector<SiglipEmbedding>& embeddings) {
  emit_visual_search_progress(context.app_handle, context.video_id, "Saving improved visual search index...", 94.0);
  std::vector<vector::VectorData> rows = vector::collect_siglip_vector_data(embeddings);
  if (!rows.empty()) {
    if (!context.db_pool) {
      return make_errorf(ErrorKind::kInternal, "Visual search refinement for {} has no database pool",
                         context.video_id);
    }
    db::DbPool pool = *context.db_pool;
    const auto strategy = vector::load_search_partition_strategy(pool);
    const auto partition = vector::resolve_video_partition_context(pool, context.video_id);
    // The name depends on the partition strategy and on this video's partition. The save and the
    // index call below must use the same name, or the index would be ensured on a table other than
    // the one written.
    const std::string table = vector::resolve_embedding_write_table_name(kRefinementTableBase, strategy, partition);
    auto lancedb_dir = storage::active_workspace_lancedb_dir(*context.app_handle);
    if (!lancedb_dir) {
      return make_errorf(lancedb_dir.error().kind(), "Could not resolve workspace LanceDB directory: {}",
                         lancedb_dir.error().message());
    }
    // The scope for deletion is the dense tier, the same tier that is set on each embedding built
    // by the run.
    ZARVO_TRY(vector::save_siglip_embeddings_partitioned(*lancedb_dir, context.video_id, table, std::move(rows),
                                                         vector::SiglipDeleteScope(VisualSearchCoverageTier::kDense)));
    const auto kind = static_cast<vector::SearchVectorKind>(ingestion::ai::kSiglipVectorKind);
    const auto& overrides = context.tuning_overrides;
    // A compression level from the tuning overrides selects the variant that takes one; without it
    // the index call gets no level. Both ask for product quantization.
    if (overrides && overrides->pq_compression_level) {
      const auto level = static_cast<vector::CompressionLevel>(*overrides->pq_compression_level);
      ZARVO_TRY(vector::ensure_lancedb_vector_index_with_compression(
          *lancedb_dir, table, "vector", kind, vector::EmbeddingIndexType::ProductQuantization, level));
    } else {
      ZARVO_TRY(vector::ensure_lancedb_vector_index(*lancedb_dir, table, "vector", kind,
                                                    vector::EmbeddingIndexType::ProductQuantization));
    }
  }
  emit_complete(context);
  return ok();
}

// Returns success with nothing written at four points: no picture duration, no timestamps, no
// samples and no embeddings. The caller records each of these as completed. Progress goes from 0
// to 8 for sampling, up to 90 while encoding, 94 for saving and 99 at the end.
Status run_visual_search_refinement(const IngestionContext& context, const IngestionOptions& options,
                                    const RefinementServices& services, const RefinementInputs& inputs,
                                    const ingestion::visual::CancelFlag& cancel_flag) {
  // Frames exist only where the proxy has pictures; a sound track may run on.
  const double duration =
      std::max(media::picture_sampling_seconds(inputs.proxy_path, inputs.metadata.duration), 0.0);
  if (duration <= 0) return ok();

  // Reserves nothing: held so the run shows among the manager's users.
  std::optional<runtime::ResourceToken> token;
  // The token is declared outside this block so that it lives until the function returns, not just
  // until the block ends.
  if (context.resource_manager) {
    ZARVO_ASSIGN_OR_RETURN(auto acquired, context.resource_manager->acquire(runtime::ResourceRequirements{}));
    token.emplace(std::move(acquired));
  }

  emit_visual_search_progress(context.app_handle, context.video_id, "Improving visual search coverage...", 0.0);
  const double interval =
      ingestion::visual::resolve_siglip_sampling_interval_secs(inputs.metadata.file_size, inputs.proxy_path);
  std::vector<double> timestamps = ingestion::visual::build_siglip_sampling_timestamps(
      duration, inputs.range_start, inputs.range_end, inputs.candidates, true, interval);

  const auto& overrides = context.tuning_overrides;
  // The override's limit wins, the options' limit is the fallback, and with neither the full plan
  // is used. An override of 0 empties the plan and ends the run as complete just below.
  std::optional<std::uint64_t> cap = overrides ? overrides->dense_refinement_max_frames() : std::nullopt;
  if (!cap) cap = options.dense_refinement_max_frames();
  if (cap) timestamps = cap_dense_refinement_timestamps(timestamps, *cap);
  if (timestamps.empty()) {
    emit_complete(context);
    return ok();
  }

  emit_visual_search_progress(context.app_handle, context.video_id, "Sampling additional visual search frames...",
                              8.0);
  auto sampled = on_blocking_thread<std::vector<ExactSiglipFrameSample>>(
      services.pool, [&services, &inputs, &timestamps, &cancel_flag] {
        // A collector supplied with the services replaces the built-in one; both get the same
        // path, timestamps and cancel flag.
        if (services.collect_samples) return services.collect_samples(inputs.proxy_path, timestamps, cancel_flag);
        return ingestion::visual::collect_siglip_samples_at_timestamps(inputs.proxy_path, timestamps, cancel_flag,
                                                                        nullptr);
      });
  if (!sampled) {
    return make_errorf(ErrorKind::kInternal, "Visual search refinement sampling task failed: {}",
                       sampled.error().message());
  }
  // The collector's own error is passed on unchanged and keeps its kind, whereas a task that
  // failed to run is reported above as internal.
  if (!*sampled) return std::unexpected(std::move(sampled->error()));
  const std::vector<ExactSiglipFrameSample> samples = std::move(**sampled);
  if (samples.empty()) {
    emit_complete(context);
    return ok();
  }

  ZARVO_TRY(ensure_siglip_ready_for_refinement(services));
  // The batch size is a divisor on the next line, so it must be at least 1.
  const std::uint64_t batch_size = overrides ? overrides->dense_refinement_batch_size() : kDefaultRefinementBatchSize;
  // Rounds up so that a short last batch is counted: 10 samples in batches of 4 give (10 + 3) / 4
  // = 3 batches, of 4, 4 and 2.
  const std::size_t batch_count = (samples.size() + batch_size - 1) / batch_size;

  std::vector<SiglipEmbedding> embeddings;
  for (std::size_t batch = 0; batch < batch_count; ++batch) {
    // Cancellation is looked at between batches, so a batch that is already encoding finishes
    // first. Nothing has been saved at this point, and the collected embeddings are dropped.
    if (context.cancel.is_cancelled() || cancel_flag->load()) {
      return make_error(std::string(kCanceledByUser), ErrorKind::kCancelled);
    }
    // The idle unloader may have dropped the model since the last batch.
    ZARVO_TRY(ensure_siglip_ready_for_refinement(services));

    const std::size_t begin = batch * batch_size;
    const std::size_t end = std::min(samples.size(), begin + batch_size);
    std::vector<image::Image> images;
    std::vector<double> times;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& sample = samples[i];
      const std::vector<std::uint8_t> empty;
      // A sample without a picture reaches the decoder as an empty buffer, so the missing value is
      // never dereferenced.
      const auto& bytes = sample.frame_jpeg ? *sample.frame_jpeg : empty;
      auto decoded = image::decode_image(bytes);
      if (!decoded) {
        ZARVO_WARN(kLogTarget, "[visual-search-refinement] failed to decode sampled frame for {} at {}s: {}",
                   context.video_id, json::fixed(sample.timestamp_secs, 3), decoded.error().message());
        // One bad frame costs only itself; the rest of the batch goes on.
        continue;
      }
      // Image and time are added together and only after a successful decode, so equal positions
      // in the two lists belong to the same frame even when some were skipped.
      images.push_back(std::move(*decoded));
      times.push_back(sample.timestamp_secs);
    }
    // A batch in which no frame could be decoded is skipped without an encoding call or a progress
    // event.
    if (images.empty()) continue;

    auto encoded = on_blocking_thread<std::vector<std::vector<float>>>(
        services.pool, [&services, &images] { return services.engine->encode_image_batch(images); });
    if (!encoded) {
      return make_errorf(ErrorKind::kInternal, "Visual search refinement embedding task failed: {}",
                         encoded.error().message());
    }
    if (!*encoded) return std::unexpected(std::move(encoded->error()));
    auto& vectors = **encoded;
    // Vectors are matched to times by position. Taking the shorter length keeps the loop in range
    // if the engine returns a different number of vectors than images.
    const std::size_t pairs = std::min(vectors.size(), times.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      embeddings.push_back(SiglipEmbedding{
          .text = {},
          .embedding = std::move(vectors[i]),
          .embedding_generation = std::string(kRefinementEmbeddingGeneration),
          .start_time = times[i],
          .coverage_tier = VisualSearchCoverageTier::kDense,
          .anchor_kind = VisualSearchAnchorKind::kDenseRefinement,
      });
    }
    // Encoding fills the span from 18 to 90: with 4 batches the values are 36, 54, 72 and 90. The
    // upper bound keeps rounding from passing 90.
    const double progress =
        std::min(18.0 + 72.0 * static_cast<double>(batch + 1) / static_cast<double>(batch_count), 90.0);
    emit_visual_search_progress(context.app_handle, context.video_id, "Computing visual search embeddings...",
                                progress);
  }
  if (embeddings.empty()) {
    emit_complete(context);
    return ok();
  }
  return persist_refined_siglip_embeddings(context, embeddings);
}

}  // namespace

std::shared_ptr<RefinementImageEngine> adapt_siglip_for_refinement(std::shared_ptr<const ai::SiglipEngine> engine) {
  return std::make_shared<SiglipRefinementAdapter>(std::move(engine));
}

// The closure shares ownership of the manager, so preparation still works after the caller lets go
// of its pointer; the manager must not be null when the closure is called. No frame collector is
// set here, which leaves the built-in one in use.
RefinementServices refinement_services(std::shared_ptr<const ai::SiglipEngine> engine,
                                       std::shared_ptr<const ingestion::ai::AiModelManager> manager) {
  RefinementServices services;
  services.engine = adapt_siglip_for_refinement(std::move(engine));
  services.prepare_siglip = [manager = std::move(manager)] { return manager->prepare_siglip_for_ingestion(); };
  return services;
}

// Called before the first batch and again ahead of each one. A loaded model returns at once, so
// preparation runs only when the model is missing.
Status ensure_siglip_ready_for_refinement(const RefinementServices& services) {
  const bool loaded_before = services.engine->is_loaded();
  if (loaded_before) return ok();
  // Having no preparation function is turned into an ordinary error, so it takes the same path and
  // gets the same wrapping as a failed preparation.
  Status prepared = services.prepare_siglip
                        ? services.prepare_siglip()
                        : make_error("no image-text model preparation is configured", ErrorKind::kUnavailable);
  if (!prepared) {
    return make_errorf(prepared.error().kind(),
                       "SigLIP vision model not ready for refinement: {} (loaded_before_preparation={})",
                       prepared.error().message(), loaded_before);
  }
  // Preparation reporting success is not enough: the manager and the engine are reached
  // separately, so the engine itself is asked again before it is used.
  const bool loaded_after = services.engine->is_loaded();
  if (loaded_after) return ok();
  return make_errorf(ErrorKind::kUnavailable,
                     "SigLIP vision model not loaded after preparation for refinement "
                     "(loaded_before_preparation={}, loaded_after_preparation={})",
                     loaded_before, loaded_after);
}

// Thins the list to `cap` entries spread evenly by position, not by time, and keeps the first and
// last. A cap at or above the length returns the list unchanged. Past that check the list cannot
// be empty, so front() is valid for a cap of 1.
std::vector<double> cap_dense_refinement_timestamps(std::span<const double> timestamps, std::uint64_t cap) {
  const std::uint64_t len = timestamps.size();
  if (cap >= len) return {timestamps.begin(), timestamps.end()};
  if (cap == 0) return {};
  // Needs its own case, since the divisor below would be 0.
  if (cap == 1) return {timestamps.front()};
  const std::uint64_t last = len - 1;
  const std::uint64_t divisor = cap - 1;
  std::vector<double> out;
  out.reserve(cap);
  // Adding half the divisor rounds to the nearest position. With 6 timestamps and a cap of 4, last
  // is 5 and divisor 3, which picks positions 0, 2, 3 and 5. The step is always above 1 here
  // because the cap is below the length, so no position is picked twice.
  for (std::uint64_t i = 0; i < cap; ++i) {
    // i * last stays far below 2^64: both are at most the plan's length.
    const std::uint64_t index = std::min(last, (i * last + divisor / 2) / divisor);
    out.push_back(timestamps[index]);
  }
  return out;
}

// Does nothing without an app handle. The result of the emit is dropped on purpose, so an
// undelivered progress event cannot fail the refinement.
void emit_visual_search_progress(const std::optional<platform::shell::AppHandle>& app, std::string_view video_id,
                                 std::string_view message, double progress) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["videoId"] = video_id;
  payload["phase"] = "finalizing";
  payload["message"] = message;
  payload["progress"] = progress;
  (void)app->emit(kProgressEvent, payload);
}

// Each call inserts a row under a fresh id, so a repeated run adds a step instead of updating the
// earlier one. Progress is 100 for success and failure alike; only the message tells them apart. A
// failed insert is logged and does not change the run's result.
void record_visual_search_refinement_step(db::DbPool& pool, std::string_view video_id, std::string_view message) {
  auto inserted = pool.execute(
      "INSERT INTO processing_steps (id, video_id, phase, message, progress) VALUES (?, ?, ?, ?, ?)",
      base::uuid_v4(), video_id, kRefinementStepPhase, message, 100.0);
  // Readers then see no refinement flag for the video; say why.
  if (!inserted) {
    ZARVO_WARN(kLogTarget, "[visual-search-refinement] step row for {} not written: {}", video_id,
               inserted.error().message());
  }
}

// The checks at the top skip the work and return success without leaving a step row. A missing
// proxy is returned as an error, but before the run begins, so it neither records a step nor sets
// the failed status here.
Status start_visual_search_refinement(const IngestionContext& context, const IngestionOptions& options,
                                      const RefinementServices& services) {
  if (!options.siglip) return ok();
  if (context.cancel.is_cancelled()) return ok();
  if (context.tuning_overrides && context.tuning_overrides->disable_dense_refinement.value_or(false)) return ok();
  // A limit of 0 in the options ends it here, before the override's limit is looked at.
  if (const auto cap = options.dense_refinement_max_frames(); cap && *cap == 0) return ok();
  // Needed further on: saving resolves the workspace folder through this handle.
  if (!context.app_handle) return ok();

  RefinementInputs inputs;
  auto proxy = context.resolve_ready_proxy_path();
  if (!proxy) {
    return make_errorf(proxy.error().kind(), "Missing proxy video for visual search refinement on {}: {}",
                       context.video_id, proxy.error().message());
  }
  inputs.proxy_path = std::move(*proxy);
  auto metadata = context.outputs->metadata.get();
  // Without metadata there is no duration or file size to plan the sampling from, so this counts
  // as nothing to do.
  if (!metadata) return ok();
  inputs.metadata = std::move(*metadata);
  inputs.candidates = context.outputs->visual_moment_candidates.snapshot();
  if (options.time_range) {
    inputs.range_start = options.time_range->start;
    inputs.range_end = options.time_range->end;
  }

  // The frame collector reads a plain flag; the job cancels through its token.
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // The callback holds its own reference to the flag, so the flag outlives whichever side finishes
  // first. The registration is kept in a local that lasts until the run is over.
  auto registration = context.cancel.on_cancel([cancel_flag] { cancel_flag->store(true); });

  Status result = run_visual_search_refinement(context, options, services, inputs, cancel_flag);
  std::optional<db::DbPool> pool = context.db_pool;
  if (result) {
    if (pool) record_visual_search_refinement_step(*pool, context.video_id, "Completed");
    return ok();
  }
  // A reference into `result`, which must therefore stay intact until the last use of the text
  // below.
  const std::string& error_text = result.error().message();
  ZARVO_ERROR(kLogTarget, "[visual-search-refinement] refinement failed for {}: {}", context.video_id, error_text);
  if (pool) record_visual_search_refinement_step(*pool, context.video_id, fmt::format("Failed({})", error_text));
  // A cancellation noticed between batches arrives here as an error too, so it is logged, recorded
  // and shown as failed like the others. The original error is then returned with its kind
  // unchanged.
  context.update_status(records::IngestionPhase::kFailed, 100,
                        fmt::format("Visual search refinement failed: {}", error_text));
  return result;
}

}  // namespace zarvo::engine
