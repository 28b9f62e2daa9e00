// The shared row layout of the text, image-text and audio embedding tables:
// the row type, the table schema, rows to one record batch, the filters that
// select one video's rows, and the year filter of partitioned tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vector/partitioning.h"
#include "vector/store/record_batch.h"
#include "vector/store/schema.h"
#include "vector/visual_metadata.h"

namespace zarvo::vector {

// One embedding row, without its video.
struct VectorData {
  std::string text;
  double start_time = 0;
  std::vector<float> vector;
  std::optional<VisualSearchCoverageTier> coverage_tier;
  std::optional<VisualSearchAnchorKind> anchor_kind;
  std::optional<std::string> embedding_generation;
  friend bool operator==(const VectorData&, const VectorData&) = default;
};

// False when any value is NaN or infinite. Such a vector scores as a match
// or a miss at random in every later query, and an index trained on it is
// ruined: no table of the store takes one.
bool all_finite(std::span<const float> values);

// (video id, row).
using KeyedVectorRow = std::pair<std::string, VectorData>;

// A time range in the unit of start_time; no end means open-ended.
struct EmbeddingTimeScope {
  double start = 0;
  std::optional<double> end;
};

struct SiglipWholeVideo {};
using SiglipDeleteScope = std::variant<SiglipWholeVideo, EmbeddingTimeScope, VisualSearchCoverageTier>;

// video_id, text, start_time, vector[dim], and with `include_visual_metadata`
// coverage_tier, anchor_kind, embedding_generation.
store::SchemaRef embedding_schema(std::int32_t dim, bool include_visual_metadata);
bool schema_has_visual_metadata(const store::Schema& schema);
bool vector_rows_include_visual_metadata(const std::vector<VectorData>& rows);

// Errors: "Cannot build RecordBatch for empty vector rows", a dimension
// mismatch naming the expected and the found length, and "Failed to create
// RecordBatch: {}" when the rows do not fit `schema`.
Result<store::RecordBatch> build_vector_record_batch(const store::SchemaRef& schema,
                                                     std::vector<KeyedVectorRow> rows);

// video_id = '<id>' (quotes doubled), narrowed by the scope's start and end.
std::string build_embedding_delete_filter(std::string_view video_id,
                                          const std::optional<EmbeddingTimeScope>& scope);
// The tier case also takes the video's rows without a tier.
std::string build_siglip_delete_filter(std::string_view video_id, const SiglipDeleteScope& scope);

// The month buckets a search by year visits: every month of the years from
// first to last (either order), clamped to 0..2147483647. Kept as the year
// range rather than a set of (year, month) pairs so a wide range costs nothing.
struct PartitionBucketFilter {
  std::int32_t first_year = 0;
  std::int32_t last_year = 0;

  bool contains(const PartitionBucket& bucket) const;
  // Number of (year, month) pairs the filter admits.
  std::uint64_t bucket_count() const;
  friend bool operator==(const PartitionBucketFilter&, const PartitionBucketFilter&) = default;
};

// Reads the embedding rows stored in `batch` (either column set) and hands
// each to `emit` with its row index. Rows without a start time or a vector
// are skipped; image-text rows without a coverage tier count as dense.
void for_each_stored_vector_row(const store::RecordBatch& batch, bool siglip_table,
                                const std::function<void(std::size_t, VectorData)>& emit);

// No first year, or no year in range: no filter.
std::optional<PartitionBucketFilter> build_partition_bucket_filter(std::optional<std::int64_t> first_year,
                                                                   std::optional<std::int64_t> last_year);

}  // namespace zarvo::vector
