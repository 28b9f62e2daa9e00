/*
 * Finds the tables a search has to visit and drops those whose names rule them out. The path is
 * normalized first, then a dedicated thread opens the store and lists the family's tables, and the
 * remaining steps run on the caller's thread. Pruning reads names only, so a table stays unless
 * its own month or source part contradicts the request.
 */
#include "vector/search/query_tables.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "vector/embedding_rows.h"
#include "vector/lancedb_paths.h"
#include "vector/partitioning.h"
#include "vector/search/dedicated_runner.h"

namespace zarvo::vector {
namespace {

using BucketSet = std::unordered_set<PartitionBucket, PartitionBucketHash>;

// The buckets a name may carry: the year range of the filters, or the one
// bucket of the video, which replaces it.
struct BucketTest {
  std::optional<PartitionBucketFilter> years;
  std::optional<PartitionBucket> video_bucket;

  bool present() const { return years.has_value() || video_bucket.has_value(); }
  // Call only when present() is true: without a video bucket, `years` is dereferenced unchecked.
  bool admits(const PartitionBucket& bucket) const {
    if (video_bucket) return *video_bucket == bucket;
    return years->contains(bucket);
  }
};

// A name without a month or source part passes that test, because the write side falls back to
// such names when a video's month or source is unknown.
bool passes(std::string_view name, const BucketTest& buckets,
            const std::optional<std::string>& source_key) {
  if (buckets.present()) {
    if (auto bucket = parse_partition_bucket(name); bucket && !buckets.admits(*bucket)) return false;
  }
  if (source_key) {
    if (auto source = parse_partition_source(name); source && *source != *source_key) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> discover_embedding_tables_with_connection(
    store::Store& store, std::string_view base_table) {
  ZARVO_ASSIGN_OR_RETURN(auto names, store.table_names());
  std::vector<std::string> kept;
  for (auto& name : names) {
    if (is_embedding_table_name_for_base(base_table, name, true)) kept.push_back(std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  // std::unique removes only neighbouring duplicates, so the sort must come first; the later erase
  // steps keep this order.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

Result<std::vector<std::string>> discover_embedding_tables_from_normalized_path(
    const std::filesystem::path& normalized_path, std::string_view base_table) {
  ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_for_search(normalized_path));
  return discover_embedding_tables_with_connection(*store, base_table);
}

Result<std::vector<std::string>> resolve_embedding_query_tables_for_search(
    const std::optional<std::string>& video_id, const std::filesystem::path& lancedb_path,
    std::string_view base_table, db::DbPool& pool, const SearchFilters& filters) {
  ZARVO_ASSIGN_OR_RETURN(auto normalized, normalize_lancedb_search_path(lancedb_path));
  ZARVO_ASSIGN_OR_RETURN(
      auto tables,
      run_search_task_with_dedicated_stack<std::vector<std::string>>(
          kSearchDiscoverThreadName, [normalized, base = std::string(base_table)]() {
            return discover_embedding_tables_from_normalized_path(normalized, base);
          }));
  // Discovery admits the sibling family as well. Here a search on "video_embeddings_siglip" loses
  // names such as "video_embeddings_siglip_hf_resize_v2".
  if (base_table == kSiglipEmbeddingsBase || base_table == kSiglipHfResizeEmbeddingsBase) {
    std::erase_if(tables, [&](const std::string& name) {
      return !is_exact_embedding_table_name(base_table, name);
    });
  }
  // Returning here spares the database lookup when nothing is left to prune.
  if (tables.empty()) return tables;

  BucketTest buckets{build_partition_bucket_filter(filters.year_from, filters.year_to), std::nullopt};
  std::optional<std::string> source_key;
  if (video_id) {
    const VideoPartitionContext context = resolve_video_partition_context(pool, *video_id);
    // The id gets the same sanitizing as in the write path, or it would not equal the key in the
    // name.
    if (context.source_id) source_key = sanitize_partition_key(*context.source_id);
    // Text that does not parse leaves video_bucket empty, so the year range, if given, applies
    // again.
    if (context.year_month) buckets.video_bucket = PartitionBucket::parse(*context.year_month);
  }
  if (!buckets.present() && !source_key) return tables;
  std::erase_if(tables, [&](const std::string& name) { return !passes(name, buckets, source_key); });
  return tables;
}

}  // namespace zarvo::vector
