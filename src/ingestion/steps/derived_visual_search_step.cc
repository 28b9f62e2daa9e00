/*
 * Reads and decodes the package's still frames one by one, encodes them in batches and turns each
 * returned vector into a row. DerivedVisualEncoder stands between the step and the engine,
 * carrying a missing vector as nullopt so that results stay aligned with their pictures. Rows
 * collect locally and are published after the last batch, so a failed read, decode or encode
 * leaves both outputs as they were.
 */
#include "ingestion/steps/derived_visual_search_step.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/console.h"
#include "image/decode.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kPhase = "visual-search";
constexpr const char* kEmbeddingMessage = "Embedding staged visual frames...";

Result<std::vector<std::uint8_t>> read_frame_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_errorf(ErrorKind::kIo, "cannot open {}", path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets eof but not bad, so a normal full read passes this check.
  if (in.bad()) return make_errorf(ErrorKind::kIo, "read error on {}", path.string());
  return bytes;
}

records::SiglipEmbedding staged_row(double seconds, std::vector<float> vector) {
  records::SiglipEmbedding row;
  row.text = staged_visual_frame_text(seconds);
  row.start_time = seconds;
  row.embedding = std::move(vector);
  row.coverage_tier = records::VisualSearchCoverageTier::kCanonical;
  row.anchor_kind = records::VisualSearchAnchorKind::kSparseCadence;
  row.embedding_generation = "siglip-tiered-v1";
  return row;
}

}  // namespace

std::string staged_visual_frame_text(double seconds) { return fmt::format("Staged visual frame at {:.2f}s", seconds); }

DerivedVisualEncoder derived_visual_encoder_from(std::shared_ptr<const zarvo::ai::SiglipEngine> engine) {
  DerivedVisualEncoder encoder;
  // Both lambdas hold their own shared_ptr, which keeps the engine alive as long as the encoder. A
  // null engine simply counts as not loaded.
  encoder.is_loaded = [engine] { return engine && engine->is_loaded(); };
  encoder.encode_image_batch =
      [engine](std::span<const image::Image> pictures) -> Result<std::vector<std::optional<std::vector<float>>>> {
    if (!engine) return make_error("SigLIP engine is not available");
    ZARVO_ASSIGN_OR_RETURN(auto vectors, engine->encode_image_batch(pictures));
    std::vector<std::optional<std::vector<float>>> out;
    out.reserve(vectors.size());
    for (auto& v : vectors) {
      // The empty slot is kept rather than dropped, because the caller matches vectors to frames
      // by index.
      if (v.empty()) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(v));
      }
    }
    return out;
  };
  return encoder;
}

Status DerivedVisualSearchStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_ || !context.options.siglip || !derived_package_) return ok();
  const auto artifacts = derived_package_->visual_frame_artifacts_for_task("visualSearch");
  if (artifacts.empty()) return ok();
  // Tested after the early returns, so a missing model fails the step only when there are frames
  // to encode.
  if (!encoder_.is_loaded()) {
    return make_error("SigLIP is required for derived visual search but the model is not loaded",
                      ErrorKind::kUnavailable);
  }
  const std::size_t batch_size = context.tuning_overrides
                                     ? static_cast<std::size_t>(context.tuning_overrides->sparse_siglip_batch_size())
                                     : std::size_t{8};
  context.emit_progress(kPhase, kEmbeddingMessage, 10);

  std::vector<records::SiglipEmbedding> rows;
  // Points into `artifacts`, which is const and outlives the batches. This list and
  // `batch_pictures` grow and clear together, so index i means the same frame in both.
  std::vector<const records::ResolvedDerivedArtifact*> batch_artifacts;
  std::vector<image::Image> batch_pictures;
  // Pictures are released as soon as their batch is encoded.
  auto encode_batch = [&]() -> Status {
    if (batch_pictures.empty()) return ok();
    auto vectors = encoder_.encode_image_batch(batch_pictures);
    if (!vectors) {
      batch_artifacts.clear();
      batch_pictures.clear();
      return make_errorf(vectors.error().kind(), "SigLIP encode failed for staged frames: {}",
                         vectors.error().message());
    }
    const std::size_t n = std::min(vectors->size(), batch_artifacts.size());
    for (std::size_t i = 0; i < n; ++i) {
      // A frame without a vector is passed over, while an unreadable or undecodable one ends the
      // whole step with an error.
      if (!(*vectors)[i]) continue;
      rows.push_back(staged_row(batch_artifacts[i]->artifact.start_seconds, std::move(*(*vectors)[i])));
    }
    batch_artifacts.clear();
    batch_pictures.clear();
    return ok();
  };

  const std::size_t total = artifacts.size();
  for (std::size_t index = 0; index < total; ++index) {
    const auto& artifact = artifacts[index];
    const std::size_t n = index + 1;
    auto bytes = with_context(read_frame_bytes(artifact.path),
                              fmt::format("failed to read staged visual frame {}", artifact.path.string()));
    if (!bytes) return std::unexpected(bytes.error());
    auto picture = with_context(image::decode_image(*bytes),
                                fmt::format("failed to decode staged visual frame {}", artifact.path.string()));
    if (!picture) return std::unexpected(picture.error());
    batch_artifacts.push_back(&artifact);
    batch_pictures.push_back(std::move(*picture));
    if (batch_pictures.size() >= batch_size) ZARVO_TRY(encode_batch());
    // Reports on the first frame of each batch and on the last frame. With 20 frames and batches
    // of 8 that is n = 1, 9, 17 and 20, giving 14, 46, 78 and 90 percent.
    if (n == total || (n - 1) % batch_size == 0) {
      const double percent = 10.0 + static_cast<double>(n) * 80.0 / static_cast<double>(total);
      context.emit_progress(kPhase, kEmbeddingMessage, std::min(90, static_cast<std::int32_t>(percent)));
    }
  }
  // Encodes the last, partly filled batch; it returns at once when the frame count is a multiple
  // of the batch size.
  ZARVO_TRY(encode_batch());

  if (rows.empty()) return make_error("derived visual search package produced no SigLIP embeddings");
  const std::size_t count = rows.size();
  // This must come before the insert below, which moves the rows' contents away and would leave
  // hollow rows to store here.
  context.outputs->staged_visual_vectors.replace(rows);
  // The staged rows are read by nothing else: also list them as the run's
  // image-text vectors so the indexing step and the final save store them.
  {
    auto guard = context.outputs->siglip_embeddings.lock();
    // Appends instead of replacing, so image-text vectors already in the run's outputs stay.
    guard.value.insert(guard.value.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  context.emit_progress(kPhase, fmt::format("Prepared {} staged visual embeddings.", count), 95);
  base::print_console_line(
      fmt::format("[DerivedVisualSearch] Encoded {} staged visual frames for {}", count, context.video_id));
  return ok();
}

}  // namespace zarvo::ingestion::steps
