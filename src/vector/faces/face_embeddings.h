// The face table of the vector store: face recognition embeddings mirrored
// from face_appearances, stored 512 wide, deleted per video (or per part of a
// video) and read back by appearance id across every face table version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vector/store/schema.h"
#include "vector/store/table.h"

namespace zarvo::vector {

inline constexpr std::string_view kFaceEmbeddingsTable = "face_embeddings";
inline constexpr std::int32_t kFaceEmbeddingDim = 512;
inline constexpr std::size_t kShortFaceEmbeddingDim = 128;
// Appearance ids per IN list of one read or delete query.
inline constexpr std::size_t kFaceIdsPerQuery = 256;

// One face embedding to store; `embedding` holds 512 or 128 values.
struct FaceEmbeddingRecord {
  std::string face_appearance_id;
  std::string video_id;
  std::optional<std::string> source_id;
  std::optional<std::string> face_id;
  double timestamp = 0;
  std::optional<std::string> created_at;
  std::vector<float> embedding;
};

// What a read by appearance id gives for one id: the stored 512 values.
struct StoredFaceEmbedding {
  std::optional<std::string> face_id;
  std::vector<float> embedding;
  friend bool operator==(const StoredFaceEmbedding&, const StoredFaceEmbedding&) = default;
};
using FaceEmbeddingMap = std::unordered_map<std::string, StoredFaceEmbedding>;

// An open face table shared through the process-wide cache. The store behind
// a table is one SQLite connection meant for one thread at a time, so every
// use of `table` holds `mu`.
struct FaceTableHandle {
  explicit FaceTableHandle(store::Table t) : table(std::move(t)) {}
  std::mutex mu;
  store::Table table;
};
using FaceTableRef = std::shared_ptr<FaceTableHandle>;

// Open face tables by face_embeddings_table_cache_key; entries live as long
// as the process and a newer handle replaces an older one.
class FaceEmbeddingsTableCache {
 public:
  FaceTableRef find(const std::string& key);
  void insert(const std::string& key, FaceTableRef handle);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, FaceTableRef> handles_;
};

store::SchemaRef face_embeddings_schema();
// "face_embeddings", or "face_embeddings_v<N>" once the index version is above 1.
std::string active_face_embedding_table();
std::string escape_lance_literal(std::string_view text);
FaceEmbeddingsTableCache& face_embeddings_table_cache();
// "<store path>::<table>"; an error for a path that is not valid UTF-8.
Result<std::string> face_embeddings_table_cache_key(const std::filesystem::path& lancedb_path,
                                                    std::string_view table_name);
bool has_expected_embedding_shape(const store::Schema& schema);
// 512 values as they are, 128 padded with zeros to 512, any other length none.
std::optional<std::vector<float>> normalize_embedding_for_storage(const std::vector<float>& embedding);

// A null handle when the store or (without create_if_missing) the table is
// missing. With create_if_missing a table of another embedding shape is
// recreated empty.
Result<FaceTableRef> open_face_embeddings_table(const std::filesystem::path& lancedb_path,
                                                std::string_view table_name, bool create_if_missing);
// Names of the face table family ("face_embeddings", "face_embeddings_v*"), sorted.
Result<std::vector<std::string>> discover_face_embedding_tables(const std::filesystem::path& lancedb_path);

// Appends (never replaces) the records of a supported length to the active table.
Status store_face_embeddings(const std::filesystem::path& lancedb_path,
                             const std::vector<FaceEmbeddingRecord>& records);
Status delete_face_embeddings_for_video(const std::filesystem::path& lancedb_path,
                                        std::string_view video_id);

// Part of a video's face rows: some appearances, or a time window on
// `timestamp` (open-ended without `end`). Lets a partial re-run replace only
// the rows it recomputes.
struct FaceEmbeddingTimeWindow {
  double start = 0;
  std::optional<double> end;
};
using FaceEmbeddingDeleteScope = std::variant<std::vector<std::string>, FaceEmbeddingTimeWindow>;
Status delete_face_embeddings_for_video_in_scope(const std::filesystem::path& lancedb_path,
                                                 std::string_view video_id,
                                                 const FaceEmbeddingDeleteScope& scope);

// Earlier tables in name order win for an id found in several.
Result<FaceEmbeddingMap> get_embeddings_for_appearance_ids(const std::filesystem::path& lancedb_path,
                                                           const std::vector<std::string>& ids);
Result<FaceEmbeddingMap> query_face_embeddings_by_appearance_ids(FaceTableHandle& table,
                                                                 const std::vector<std::string>& ids);

// "face_appearance_id IN ('a', 'o''k')" for each run of at most
// kFaceIdsPerQuery ids, in order.
std::vector<std::string> build_appearance_id_filters(const std::vector<std::string>& ids);

}  // namespace zarvo::vector
