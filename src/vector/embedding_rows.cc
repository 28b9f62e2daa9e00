/*
 * Converts embedding rows to and from the store's columnar batches and builds the filters that
 * pick which stored rows to replace. On the way in, embedding_schema fixes the column order and
 * build_vector_record_batch fills columns in that same order; for writing, the three metadata
 * columns count as present only together. On the way out, for_each_stored_vector_row looks columns
 * up by name, so it copes with tables that lack the metadata. The functions keep no state between
 * calls.
 */
#include "vector/embedding_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/float_format.h"

namespace zarvo::vector {
namespace {

using store::Field;

constexpr std::string_view kCoverageTierColumn = "coverage_tier";
constexpr std::string_view kAnchorKindColumn = "anchor_kind";
constexpr std::string_view kEmbeddingGenerationColumn = "embedding_generation";

// Doubles single quotes so that the id stays inside its quoted literal: it's becomes it''s, and
// the filter reads video_id = 'it''s'.
std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string base_filter(std::string_view video_id) {
  return fmt::format("video_id = '{}'", escape_literal(video_id));
}

}  // namespace

store::SchemaRef embedding_schema(std::int32_t dim, bool include_visual_metadata) {
  std::vector<Field> fields = {
      Field::utf8("video_id", false),
      Field::utf8("text", false),
      Field::float64("start_time", false),
      Field::float32_list("vector", dim, false),
  };
  // These three are nullable, unlike the columns above, so rows that carry no metadata can share a
  // table with rows that do.
  if (include_visual_metadata) {
    fields.push_back(Field::utf8(std::string(kCoverageTierColumn), true));
    fields.push_back(Field::utf8(std::string(kAnchorKindColumn), true));
    fields.push_back(Field::utf8(std::string(kEmbeddingGenerationColumn), true));
  }
  return std::make_shared<const store::Schema>(std::move(fields));
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

bool schema_has_visual_metadata(const store::Schema& schema) {
  return schema.has(kCoverageTierColumn) && schema.has(kAnchorKindColumn) &&
         schema.has(kEmbeddingGenerationColumn);
}

bool vector_rows_include_visual_metadata(const std::vector<VectorData>& rows) {
  // One field on one row is enough, and an embedding_generation that is set counts whatever its
  // text.
  return std::any_of(rows.begin(), rows.end(), [](const VectorData& r) {
    return r.coverage_tier || r.anchor_kind || r.embedding_generation;
  });
}

Result<store::RecordBatch> build_vector_record_batch(const store::SchemaRef& schema,
                                                     std::vector<KeyedVectorRow> rows) {
  if (rows.empty()) return make_error("Cannot build RecordBatch for empty vector rows", ErrorKind::kInvalidInput);
  const std::size_t dim = rows.front().second.vector.size();
  if (dim == 0) {
    return make_error("Cannot build RecordBatch for vector rows with empty vectors",
                      ErrorKind::kInvalidInput);
  }
  // The vectors end up in one flat array that is cut every dim values, so a single row of another
  // length would shift the rows after it. The check comes before anything is moved out of the
  // rows.
  for (const auto& [video_id, row] : rows) {
    if (row.vector.size() != dim) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Vector dimension mismatch in rows being written: expected {}, got {}", dim,
                         row.vector.size());
    }
  }
  store::Utf8Column video_ids, texts, tiers, anchors, generations;
  store::Float64Column start_times;
  store::Float32ListColumn vectors{.list_size = static_cast<std::int32_t>(dim), .values = {}, .validity = {}};
  vectors.values.reserve(dim * rows.size());
  for (auto& [video_id, row] : rows) {
    video_ids.emplace_back(std::move(video_id));
    texts.emplace_back(std::move(row.text));
    start_times.emplace_back(row.start_time);
    vectors.values.insert(vectors.values.end(), row.vector.begin(), row.vector.end());
    tiers.push_back(row.coverage_tier ? std::optional<std::string>(coverage_tier_text(*row.coverage_tier))
                                      : std::nullopt);
    anchors.push_back(row.anchor_kind ? std::optional<std::string>(anchor_kind_text(*row.anchor_kind))
                                      : std::nullopt);
    generations.push_back(std::move(row.embedding_generation));
  }
  std::vector<store::Column> columns;
  // Position ties a column to its schema field, so this order must match embedding_schema. When
  // the schema lacks the metadata columns, the rows' metadata is left out without an error;
  // write_rows therefore migrates such a table first.
  columns.emplace_back(std::move(video_ids));
  columns.emplace_back(std::move(texts));
  columns.emplace_back(std::move(start_times));
  columns.emplace_back(std::move(vectors));
  if (schema_has_visual_metadata(*schema)) {
    columns.emplace_back(std::move(tiers));
    columns.emplace_back(std::move(anchors));
    columns.emplace_back(std::move(generations));
  }
  return with_context(store::RecordBatch::make(schema, std::move(columns)), "Failed to create RecordBatch");
}

// With id v1, start 10.5 and end 20.25 the result is video_id = 'v1' AND start_time >= 10.5 AND
// start_time <= 20.25. Both bounds are inclusive; without a scope the whole video matches.
std::string build_embedding_delete_filter(std::string_view video_id,
                                          const std::optional<EmbeddingTimeScope>& scope) {
  std::string filter = base_filter(video_id);
  if (scope) {
    filter += fmt::format(" AND start_time >= {}", json::display_f64(scope->start));
    if (scope->end) filter += fmt::format(" AND start_time <= {}", json::display_f64(*scope->end));
  }
  return filter;
}

std::string build_siglip_delete_filter(std::string_view video_id, const SiglipDeleteScope& scope) {
  if (const auto* range = std::get_if<EmbeddingTimeScope>(&scope)) {
    return build_embedding_delete_filter(video_id, *range);
  }
  if (const auto* tier = std::get_if<VisualSearchCoverageTier>(&scope)) {
    // AND binds tighter than OR, so without the parentheses the null test would match rows of
    // every video.
    return fmt::format("{} AND ({} = '{}' OR {} IS NULL)", base_filter(video_id), kCoverageTierColumn,
                       coverage_tier_text(*tier), kCoverageTierColumn);
  }
  return base_filter(video_id);
}

bool PartitionBucketFilter::contains(const PartitionBucket& bucket) const {
  return bucket.year >= first_year && bucket.year <= last_year && bucket.month >= 1 &&
         bucket.month <= 12;
}

std::uint64_t PartitionBucketFilter::bucket_count() const {
  // Needs first_year <= last_year, which build_partition_bucket_filter ensures. The years are
  // widened before the arithmetic because the full range, 0 to 2147483647, gives 25769803776
  // buckets, too many for 32 bits.
  return (static_cast<std::uint64_t>(last_year) - static_cast<std::uint64_t>(first_year) + 1) * 12;
}

std::optional<PartitionBucketFilter> build_partition_bucket_filter(std::optional<std::int64_t> first_year,
                                                                   std::optional<std::int64_t> last_year) {
  if (!first_year) return std::nullopt;
  const std::int64_t last = last_year.value_or(*first_year);
  // Only the lower bound is raised and only the upper one lowered, so a range wholly outside the
  // limits ends up with lo above hi and yields no filter. Years 2024 and 2022 give 2022 to 2024;
  // -5 and 3 give 0 to 3; -5 alone gives lo 0 and hi -5, hence no filter.
  const std::int64_t lo = std::max<std::int64_t>(std::min(*first_year, last), 0);
  const std::int64_t hi =
      std::min<std::int64_t>(std::max(*first_year, last), std::numeric_limits<std::int32_t>::max());
  if (lo > hi) return std::nullopt;
  return PartitionBucketFilter{static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)};
}

void for_each_stored_vector_row(const store::RecordBatch& batch, bool siglip_table,
                                const std::function<void(std::size_t, VectorData)>& emit) {
  const auto* texts = batch.utf8("text");
  const auto* vectors = batch.float32_list("vector");
  if (batch.num_rows() == 0 || !texts || !vectors) return;
  const auto* start64 = batch.float64("start_time");
  const auto* start32 = batch.float32("start_time");
  const auto* tiers = batch.utf8("coverage_tier");
  const auto* anchors = batch.utf8("anchor_kind");
  const auto* generations = batch.utf8("embedding_generation");
  for (std::size_t i = 0; i < batch.num_rows(); ++i) {
    std::optional<double> start;
    if (start64) {
      start = (*start64)[i];
    } else if (start32 && (*start32)[i]) {
      start = static_cast<double>(*(*start32)[i]);
    }
    if (!start || vectors->is_null(i) || vectors->list_size == 0) continue;
    VectorData row;
    row.start_time = *start;
    const auto values = vectors->at(i);
    row.vector.assign(values.begin(), values.end());
    row.text = (*texts)[i].value_or("");
    if (tiers && (*tiers)[i]) row.coverage_tier = coverage_tier_from_text(*(*tiers)[i]);
    // Runs after the stored tier is read, so it fills in only what is still unset; in other tables
    // the tier stays unset.
    if (!row.coverage_tier && siglip_table) row.coverage_tier = VisualSearchCoverageTier::kDense;
    if (anchors && (*anchors)[i]) row.anchor_kind = anchor_kind_from_text(*(*anchors)[i]);
    if (generations) row.embedding_generation = (*generations)[i].value_or("");
    // The index is the row's position in the batch, not a count of emitted rows, so the caller can
    // use it to look up other columns such as video_id.
    emit(i, std::move(row));
  }
}

}  // namespace zarvo::vector
