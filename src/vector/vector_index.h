// Index upkeep of the embedding tables: after a write, make sure the table
// carries an IVF_SQ or IVF_PQ index (or, for Flat, none), at most one build
// per table and store per process, and say what was done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value_reader.h"
#include "base/result.h"
#include "vector/search_vector_kind.h"
#include "vector/store/store.h"

namespace zarvo::vector {

enum class EmbeddingIndexType : std::uint8_t { ScalarQuantization, ProductQuantization, Flat };
// "Scalar Quantization", "Product Quantization", "Flat".
std::string_view display_name(EmbeddingIndexType type);

enum class CompressionLevel : std::uint8_t { Low, Medium, High };
inline constexpr CompressionLevel kDefaultCompressionLevel = CompressionLevel::Medium;
// "low", "medium", "high".
std::string_view storage_text(CompressionLevel level);
// IVF_PQ sub-vectors: 16, 32, 64.
std::uint32_t pq_sub_vectors(CompressionLevel level);
// JSON: one of the texts, or a one-key object naming it with a null value.
json::ReadStatus read_json(json::ValueReader& reader, CompressionLevel& out);

// What an ensure call did. RetryDeferred is never returned here; callers
// record it for a build they put off.
enum class IndexBuildPolicy : std::uint8_t { Build, SkipNoData, SkipTooFewRows, RetryDeferred };
// The value's name: "Build", "SkipNoData", ...
std::string_view debug_text(IndexBuildPolicy policy);

// Quantised indexes need at least this many rows to train.
inline constexpr std::uint64_t kMinRowsForQuantizedIndex = 256;

// The ensure call's link to the store: one connection for one call.
class VectorIndexManager {
 public:
  // "Failed to connect to LanceDB: {}" on failure.
  static Result<VectorIndexManager> create(const std::filesystem::path& lancedb_path);

  // Opens an existing table: "Failed to open table: {}".
  Result<store::Table> open_or_create_table(std::string_view table_name);
  // "Failed to count rows: {}".
  Result<std::uint64_t> get_table_row_count(const store::Table& table);

  Result<IndexBuildPolicy> create_vector_index_with_policy(std::string_view table_name,
                                                           std::string_view vector_column,
                                                           SearchVectorKind vector_kind,
                                                           EmbeddingIndexType index_type,
                                                           CompressionLevel compression);
  // "Failed to create SQ index: {}".
  Status create_scalar_quantization_index(store::Table& table, std::string_view vector_column,
                                          SearchVectorKind vector_kind);
  // "Failed to create PQ index: {}".
  Status create_product_quantization_index(store::Table& table, std::string_view vector_column,
                                           std::uint64_t row_count, CompressionLevel compression,
                                           SearchVectorKind vector_kind);
  void create_flat_index();

 private:
  explicit VectorIndexManager(std::unique_ptr<store::Store> store) : store_(std::move(store)) {}
  std::unique_ptr<store::Store> store_;
};

// IVF_PQ partitions for `rows`: sqrt as f32, truncated (1000 -> 31, 256 -> 16).
std::uint32_t pq_partition_count(std::uint64_t rows);

Result<IndexBuildPolicy> ensure_lancedb_vector_index_with_compression(
    const std::filesystem::path& lancedb_path, std::string_view table_name,
    std::string_view vector_column, SearchVectorKind vector_kind, EmbeddingIndexType index_type,
    CompressionLevel compression);

// With CompressionLevel::Medium.
Result<IndexBuildPolicy> ensure_lancedb_vector_index(const std::filesystem::path& lancedb_path,
                                                     std::string_view table_name,
                                                     std::string_view vector_column,
                                                     SearchVectorKind vector_kind,
                                                     EmbeddingIndexType index_type);

}  // namespace zarvo::vector
