/*
 * Checks whether a table has enough rows for the index the caller chose and, if so, asks the store
 * to build it with parameters derived from the row count, the compression level and the vector
 * kind. The ensure functions are the way in: they test that the store path exists, claim a
 * process-wide key, and run a VectorIndexManager over a single connection. The manager opens the
 * table, counts its rows and then branches by index type. The key is given back unless the outcome
 * was Build, so a skipped or failed attempt can be repeated. The small functions ahead of the
 * manager turn enum values into texts and numbers.
 */
#include "vector/vector_index.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "vector/lancedb_paths.h"

namespace zarvo::vector {
namespace {

constexpr std::string_view kLogTarget = "zarvo::vector::index";

// Build keys ("<store path>::<table>") of builds running now or done in this
// process. Locked only to test, insert or remove, never across a build.
class BuildGuard {
 public:
  // Allocated once and not deleted, so the mutex and the set stay valid for a thread that is still
  // finishing a build while static objects are destroyed at exit. The static local also makes the
  // first call from several threads initialise it just once.
  static BuildGuard& instance() {
    static BuildGuard* guard = new BuildGuard();
    return *guard;
  }
  // Test and insert happen under one lock, so of two threads arriving with the same key one gets
  // true and the other false. Splitting this into a lookup and a later insert would let both start
  // a build.
  bool try_insert(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.insert(key).second;
  }
  void remove(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> keys_;
};

}  // namespace

std::string_view display_name(EmbeddingIndexType type) {
  switch (type) {
    case EmbeddingIndexType::ScalarQuantization: return "Scalar Quantization";
    case EmbeddingIndexType::ProductQuantization: return "Product Quantization";
    case EmbeddingIndexType::Flat: return "Flat";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default, which lets the compiler warn when a new enumerator is left out.
  return "Flat";
}

std::string_view storage_text(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::Low: return "low";
    case CompressionLevel::Medium: return "medium";
    case CompressionLevel::High: return "high";
  }
  return "medium";
}

std::uint32_t pq_sub_vectors(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::Low: return 16;
    case CompressionLevel::Medium: return 32;
    case CompressionLevel::High: return 64;
  }
  // Same count as Medium, in step with the fallback text of storage_text.
  return 32;
}

json::ReadStatus read_json(json::ValueReader& reader, CompressionLevel& out) {
  return reader.read_variant(out, {json::Variant<CompressionLevel>{"low", CompressionLevel::Low},
                                   json::Variant<CompressionLevel>{"medium", CompressionLevel::Medium},
                                   json::Variant<CompressionLevel>{"high", CompressionLevel::High}});
}

std::string_view debug_text(IndexBuildPolicy policy) {
  switch (policy) {
    case IndexBuildPolicy::Build: return "Build";
    case IndexBuildPolicy::SkipNoData: return "SkipNoData";
    case IndexBuildPolicy::SkipTooFewRows: return "SkipTooFewRows";
    case IndexBuildPolicy::RetryDeferred: return "RetryDeferred";
  }
  return "Build";
}

std::uint32_t pq_partition_count(std::uint64_t rows) {
  const float root = std::sqrt(static_cast<float>(rows));
  // Zero rows end here with 0 partitions. The negated form would also catch a NaN, which a plain
  // `root <= 0` lets through.
  if (!(root > 0)) return 0;
  // Converting a float that does not fit into uint32 is undefined, so the range is tested first.
  // The limit itself rounds to 4294967296 as a float; the largest uint64 row count has exactly
  // that root and is clamped to 4294967295.
  if (root >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  // The cast drops the fraction: 5000 rows have a root of about 70.71 and give 70 partitions.
  return static_cast<std::uint32_t>(root);
}

Result<VectorIndexManager> VectorIndexManager::create(const std::filesystem::path& lancedb_path) {
  ZARVO_ASSIGN_OR_RETURN(auto store,
                         with_context(connect_lancedb_path(lancedb_path), "Failed to connect to LanceDB"));
  return VectorIndexManager(std::move(store));
}

Result<store::Table> VectorIndexManager::open_or_create_table(std::string_view table_name) {
  return with_context(store_->open_table(table_name), "Failed to open table");
}

Result<std::uint64_t> VectorIndexManager::get_table_row_count(const store::Table& table) {
  return with_context(table.count_rows(), "Failed to count rows");
}

Status VectorIndexManager::create_scalar_quantization_index(store::Table& table,
                                                            std::string_view vector_column,
                                                            SearchVectorKind vector_kind) {
  // No partition count is passed, which is why this method needs no row count, unlike the PQ one.
  // Scalar quantization codes each dimension by itself, so the sub-vector count has no part in it
  // and stays 0.
  store::IndexParams params{.kind = store::IndexKind::kIvfSq,
                            .distance = distance_type_for(vector_kind),
                            .num_partitions = std::nullopt,
                            .num_sub_vectors = 0,
                            .num_bits = 8,
                            .sample_rate = 256,
                            .max_iterations = 50};
  return with_context(table.create_index(vector_column, params), "Failed to create SQ index");
}

Status VectorIndexManager::create_product_quantization_index(store::Table& table,
                                                             std::string_view vector_column,
                                                             std::uint64_t row_count,
                                                             CompressionLevel compression,
                                                             SearchVectorKind vector_kind) {
  // Row count and compression level steer separate fields: 1000 rows at High ask for 31 partitions
  // and 64 sub-vectors. With 8 bits, each sub-vector is coded as one of 256 centroids.
  store::IndexParams params{.kind = store::IndexKind::kIvfPq,
                            .distance = distance_type_for(vector_kind),
                            .num_partitions = pq_partition_count(row_count),
                            .num_sub_vectors = pq_sub_vectors(compression),
                            .num_bits = 8,
                            .sample_rate = 256,
                            .max_iterations = 50};
  return with_context(table.create_index(vector_column, params), "Failed to create PQ index");
}

// Sends nothing to the store, so an index the table already has is left as it is.
void VectorIndexManager::create_flat_index() {
  ZARVO_DEBUG(kLogTarget, "[VectorIndex] Creating flat index");
}

Result<IndexBuildPolicy> VectorIndexManager::create_vector_index_with_policy(
    std::string_view table_name, std::string_view vector_column, SearchVectorKind vector_kind,
    EmbeddingIndexType index_type, CompressionLevel compression) {
  ZARVO_DEBUG(kLogTarget, "[VectorIndex] Creating {} index for table '{}', column '{}'",
              display_name(index_type), table_name, vector_column);
  ZARVO_ASSIGN_OR_RETURN(auto table, open_or_create_table(table_name));
  ZARVO_ASSIGN_OR_RETURN(const std::uint64_t rows, get_table_row_count(table));
  // Flat passes with any row count because it trains nothing. For the other two types 255 rows
  // stop here, while 256 go on and give PQ 16 partitions. This is a normal result and not an
  // error, and the ensure call then frees its key so that a later call can build once the table
  // has grown.
  if (rows < kMinRowsForQuantizedIndex && index_type != EmbeddingIndexType::Flat) {
    ZARVO_DEBUG(kLogTarget, "[VectorIndex] Table '{}' has only {} rows, skipping quantization index",
                table_name, rows);
    return IndexBuildPolicy::SkipTooFewRows;
  }
  switch (index_type) {
    case EmbeddingIndexType::Flat:
      create_flat_index();
      break;
    case EmbeddingIndexType::ProductQuantization:
      ZARVO_DEBUG(kLogTarget, "[VectorIndex] Creating Product Quantization index");
      // An error leaves the function at this point, so Build is returned only after the chosen
      // step has succeeded.
      ZARVO_TRY(create_product_quantization_index(table, vector_column, rows, compression, vector_kind));
      break;
    case EmbeddingIndexType::ScalarQuantization:
      ZARVO_DEBUG(kLogTarget, "[VectorIndex] Creating Scalar Quantization index");
      ZARVO_TRY(create_scalar_quantization_index(table, vector_column, vector_kind));
      break;
  }
  // Flat also ends here, so the ensure call keeps its key just as it does after a real index
  // build.
  return IndexBuildPolicy::Build;
}

Result<IndexBuildPolicy> ensure_lancedb_vector_index_with_compression(
    const std::filesystem::path& lancedb_path, std::string_view table_name,
    std::string_view vector_column, SearchVectorKind vector_kind, EmbeddingIndexType index_type,
    CompressionLevel compression) {
  // The error_code overload reports trouble without throwing, and a path that cannot be examined
  // counts as having no data. This return comes before the key is claimed, so there is nothing to
  // release.
  std::error_code ec;
  if (!std::filesystem::exists(lancedb_path, ec) || ec) return IndexBuildPolicy::SkipNoData;

  const std::string key =
      fmt::format("{}::{}", base::from_utf8_lossy(lancedb_path.native()), table_name);
  // SkipNoData therefore also means that the same table is being built now or was built earlier in
  // this process. The key holds neither column, vector kind, index type nor compression, so after
  // a Build a call with other settings is skipped too.
  if (!BuildGuard::instance().try_insert(key)) return IndexBuildPolicy::SkipNoData;

  ZARVO_INFO(kLogTarget, "[VectorIndex] Ensuring ANN index for LanceDB table '{}' (vector column '{}')",
             table_name, vector_column);
  // The lambda funnels its early returns into one result, so the release after it sees success,
  // skip and failure alike. A return written straight into the outer function after the claim
  // would leave the key held.
  Result<IndexBuildPolicy> result = [&]() -> Result<IndexBuildPolicy> {
    auto manager = VectorIndexManager::create(lancedb_path);
    if (!manager) {
      return std::unexpected(
          std::move(manager.error()).with_context("Failed to initialize vector index manager"));
    }
    return with_context(manager->create_vector_index_with_policy(table_name, vector_column,
                                                                 vector_kind, index_type, compression),
                        "Failed to create vector index");
  }();
  // A successful build keeps its key for the rest of the process; anything
  // else releases it so the next call tries again.
  if (!result || *result != IndexBuildPolicy::Build) BuildGuard::instance().remove(key);
  return result;
}

Result<IndexBuildPolicy> ensure_lancedb_vector_index(const std::filesystem::path& lancedb_path,
                                                     std::string_view table_name,
                                                     std::string_view vector_column,
                                                     SearchVectorKind vector_kind,
                                                     EmbeddingIndexType index_type) {
  return ensure_lancedb_vector_index_with_compression(lancedb_path, table_name, vector_column,
                                                      vector_kind, index_type,
                                                      kDefaultCompressionLevel);
}

}  // namespace zarvo::vector
