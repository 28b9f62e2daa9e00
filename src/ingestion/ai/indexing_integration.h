// Storing one video's search vectors: the text, image-text and audio rows of
// a finished ingestion job replace the video's earlier rows in the embedded
// vector store, each written table gets its nearest-neighbour index looked
// after, and the library database keeps the state of the video's
// "search_vectors" artifact. All of it runs under one process-wide lock so
// no two vector writes of the process overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/pool.h"
#include "platform/shell/app_handle.h"
#include "records/ingestion_options.h"
#include "records/outputs.h"
#include "vector/vector_index.h"

namespace zarvo::ingestion::ai {

// The vector-kind bytes of the index settings.
inline constexpr std::uint8_t kTextVectorKind = 0;
inline constexpr std::uint8_t kSiglipVectorKind = 1;
inline constexpr std::uint8_t kClapVectorKind = 2;

// Held across the saves of one persistence run, their index upkeep and both
// artifact marks; also taken by the Indexing step's image-text save.
std::mutex& vector_persistence_lock();

// (saving, building, complete) of the image-text save inside the Indexing
// step's progress bar, from the step's current percentage.
std::tuple<std::int32_t, std::int32_t, std::int32_t> resolve_siglip_persistence_progress(
    std::int32_t progress);

enum class ArtifactLifecycleState : std::uint8_t {
  kMissing,
  kProxyReady,
  kRefining,
  kCanonicalReady,
  kStale,
  kFailed,
};
// "missing", "proxy_ready", "refining", "canonical_ready", "stale", "failed".
std::string_view storage_text(ArtifactLifecycleState state);

// What the persistence derives from a job before it writes anything; exposed
// so the rules can be checked on their own.
struct VectorPersistencePlan {
  bool requires_text = false;
  bool allow_empty_text = false;
  bool requires_siglip = false;
  bool allow_empty_siglip = false;
  std::optional<std::string> time_range_label;
};

// "12.500-30.000", or "12.500-end" without an end.
std::string time_range_label(const records::TimeRange& range);

// The asynchronous vector-store index call, replaceable in tests so every
// answer of the store can be produced.
using EnsureVectorIndexFn = std::function<Result<vector::IndexBuildPolicy>(
    const std::filesystem::path& lancedb_dir, std::string_view table_name,
    vector::SearchVectorKind kind, vector::EmbeddingIndexType type,
    std::optional<vector::CompressionLevel> compression)>;

// The store's own calls: the default one without a level.
EnsureVectorIndexFn default_ensure_vector_index();

class IndexingIntegration {
 public:
  // `pool` is the library database's write pool (its one connection); the
  // reads of the persistence and the deferral rows run on it. The artifact
  // state goes through the DbState the application manages.
  IndexingIntegration(platform::shell::AppHandle app, db::DbPool pool,
                      EnsureVectorIndexFn ensure_vector_index = default_ensure_vector_index());

  // Replaces the video's rows of the three vector tables with the job's
  // vectors (only those inside the job's time range when it has one).
  Status persist_video_vectors(std::string_view video_id, const records::IngestionOptions& options,
                               records::IngestionOutputs& outputs) const;

  // The Indexing step's image-text save with progress events. With a time
  // range only that range's earlier rows are replaced.
  Status persist_siglip_embeddings_with_progress_and_compression(
      std::string_view video_id, const std::vector<records::SiglipEmbedding>& embeddings,
      std::int32_t current_progress, std::optional<vector::CompressionLevel> compression,
      const std::optional<records::TimeRange>& time_range = std::nullopt) const;

  // Removes what that save wrote for the video (the same table and time
  // range): the rows of a run that failed or was cancelled before its import
  // took them over. Ok when there is nothing to remove.
  Status remove_siglip_embeddings(std::string_view video_id,
                                  const std::optional<records::TimeRange>& time_range) const;

  // Removes what persist_video_vectors writes for the video (its text,
  // image-text and audio rows in the time range, or all of them) in one
  // store transaction: the rows of a run whose video ends failed after
  // that save. Ok when there is nothing to remove.
  Status remove_video_vectors(std::string_view video_id,
                              const std::optional<records::TimeRange>& time_range) const;

  void emit_audio_search_progress(std::string_view video_id, std::string_view message,
                                  std::int32_t progress) const;
  void emit_visual_search_progress(std::string_view video_id, std::string_view message,
                                   std::int32_t progress) const;

  // Never fails its caller: a policy other than Build is recorded in
  // processing_steps, an error is printed.
  void ensure_index(std::string_view video_id, const std::filesystem::path& lancedb_dir,
                    std::string_view table_name, std::uint8_t vector_kind, std::uint8_t index_type,
                    std::optional<vector::CompressionLevel> compression) const;

  Status record_search_vector_artifact_state(std::string_view video_id, ArtifactLifecycleState state,
                                             std::string_view input_fingerprint,
                                             const nlohmann::ordered_json& provenance,
                                             const std::optional<std::string>& stale_reason,
                                             const std::optional<std::string>& error_message,
                                             const std::optional<std::string>& search_coverage) const;

 private:
  Result<std::filesystem::path> vector_db_dir() const;
  // The tables the video's rows are written to, as the library's
  // partitioning names them.
  struct VideoVectorTables {
    std::string text;
    std::string siglip;
    std::string clap;
  };
  VideoVectorTables video_vector_tables(std::string_view video_id) const;
  // The image-text table the video's rows are written to.
  std::string siglip_write_table(std::string_view video_id) const;
  void emit_progress(std::string_view video_id, std::string_view phase, std::string_view message,
                     std::int32_t progress) const;

  platform::shell::AppHandle app_;
  db::DbPool pool_;
  EnsureVectorIndexFn ensure_vector_index_;
};

}  // namespace zarvo::ingestion::ai
