/*
 * Runs one search request against a list of tables and turns the result batches into hits. The
 * entry point answers trivial requests itself, normalises the path and moves the request to a
 * dedicated thread. There the store is opened once and the tables are asked one after another,
 * with the same per-table limit. Each table's stream is drained batch by batch: columns are looked
 * up once per batch, then each row passes the allowed-id check and becomes a match.
 */
#include "vector/search/vector_search.h"

#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "vector/lancedb_paths.h"
#include "vector/search/dedicated_runner.h"
#include "vector/search/score.h"
#include "vector/search/store_path.h"
#include "vector/store/batch_stream.h"
#include "vector/store/table.h"

namespace zarvo::vector {
namespace {

constexpr const char* kLogTarget = "app_lib::db::search::vector";

using store::RecordBatch;

// The columns one batch offers a hit, by the lookups the search allows:
// a missing or wrongly typed optional column reads as absent.
struct HitColumns {
  const store::Utf8Column* video_id = nullptr;
  const store::Float32Column* distance = nullptr;
  const store::Utf8Column* text = nullptr;
  const store::Float64Column* start64 = nullptr;
  const store::Float32Column* start32 = nullptr;
  const store::Utf8Column* tier = nullptr;
  const store::Utf8Column* anchor = nullptr;
  const store::Utf8Column* generation = nullptr;
};

// A time column is start_time when that name holds a float column of either
// width, else timestamp likewise.
void pick_time_column(const RecordBatch& batch, HitColumns& cols) {
  for (const char* name : {"start_time", "timestamp"}) {
    if (!batch.schema()->has(name)) continue;
    cols.start64 = batch.float64(name);
    cols.start32 = batch.float32(name);
    if (cols.start64 || cols.start32) return;
  }
}

const store::Utf8Column* text_column(const RecordBatch& batch) {
  // The name alone decides here: a "text" column of another type gives no text, and content_type
  // is not tried. The time columns differ, as they do fall back on a wrong type.
  if (batch.schema()->has("text")) return batch.utf8("text");
  return batch.utf8("content_type");
}

// At most one of the two pointers is set, since both were looked up under one column name. A null
// cell gives nullopt, which make_match turns into 0.0.
std::optional<double> row_start_time(const HitColumns& cols, std::size_t row) {
  if (cols.start64) return (*cols.start64)[row];
  if (cols.start32 && (*cols.start32)[row]) return static_cast<double>(*(*cols.start32)[row]);
  return std::nullopt;
}

SearchVectorMatch make_match(const HitColumns& cols, std::size_t row, std::string video_id,
                             SearchVectorKind kind) {
  SearchVectorMatch match;
  match.video_id = std::move(video_id);
  // A null distance becomes NaN and not 0, because 0 is the best squared Euclidean distance there
  // is and would pass for a perfect hit.
  match.distance = (*cols.distance)[row].value_or(std::numeric_limits<float>::quiet_NaN());
  match.score = score_from_distance(kind, match.distance);
  if (cols.text) match.text = (*cols.text)[row].value_or("");
  // A batch without the column leaves the field unset, while a null cell gives an empty string, so
  // a caller can tell the two apart.
  if (cols.generation) match.embedding_generation = (*cols.generation)[row].value_or("");
  match.start_time = row_start_time(cols, row).value_or(0.0);
  if (cols.tier && (*cols.tier)[row]) match.coverage_tier = coverage_tier_from_text(*(*cols.tier)[row]);
  // A DotNarrow hit whose tier is still unset at this point counts as dense; for the other kinds
  // it stays unset.
  if (!match.coverage_tier && kind == SearchVectorKind::DotNarrow) {
    match.coverage_tier = VisualSearchCoverageTier::kDense;
  }
  if (cols.anchor && (*cols.anchor)[row]) match.anchor_kind = anchor_kind_from_text(*(*cols.anchor)[row]);
  return match;
}

// Appends the batch's hits; an error for a wrongly typed key column.
Status collect_batch_hits(const RecordBatch& batch, const VectorSearchRequest& request,
                          std::vector<SearchVectorMatch>& out) {
  const store::Schema& schema = *batch.schema();
  // A batch lacking either key column adds no hits and is no error, so its table still counts as
  // succeeded.
  if (!schema.has("video_id") || !schema.has(store::kDistanceColumn)) return ok();
  HitColumns cols;
  cols.video_id = batch.utf8("video_id");
  if (!cols.video_id) return make_error("video_id column is not String");
  cols.distance = batch.float32(store::kDistanceColumn);
  if (!cols.distance) return make_error("_distance column is not Float32");
  cols.text = text_column(batch);
  pick_time_column(batch, cols);
  cols.tier = batch.utf8("coverage_tier");
  cols.anchor = batch.utf8("anchor_kind");
  cols.generation = batch.utf8("embedding_generation");
  for (std::size_t row = 0; row < batch.num_rows(); ++row) {
    std::string video_id = (*cols.video_id)[row].value_or("");
    // This runs after the store has applied table_limit: if 50 rows come back and 3 belong to
    // allowed videos, the table yields 3 hits. A set that is present but empty lets nothing
    // through.
    if (request.allowed_video_ids && !request.allowed_video_ids->contains(video_id)) continue;
    out.push_back(make_match(cols, row, std::move(video_id), request.kind));
  }
  return ok();
}

}  // namespace

Result<std::vector<SearchVectorMatch>> query_single_search_table(store::Store& store,
                                                                 const std::string& table_name,
                                                                 const VectorSearchRequest& request,
                                                                 std::size_t table_limit) {
  ZARVO_ASSIGN_OR_RETURN(store::Table table, store.open_table(table_name));
  store::VectorQuery query;
  query.vector = request.query_vector;
  query.limit = table_limit;
  query.nprobes = request.nprobes;
  query.refine_factor = request.refine_factor;
  query.distance = distance_type_for(request.kind);
  query.filter = request.filter;
  // Exact scans (small tables, filtered queries, rows newer than the index)
  // score on the search runtime's workers besides this thread.
  query.pool = (request.runtime ? *request.runtime : default_search_runtime()).scan_pool();
  ZARVO_ASSIGN_OR_RETURN(auto stream, table.vector_search(query));
  std::vector<SearchVectorMatch> hits;
  while (true) {
    ZARVO_ASSIGN_OR_RETURN(auto batch, stream->next());
    if (!batch) break;
    ZARVO_TRY(collect_batch_hits(*batch, request, hits));
  }
  return hits;
}

Result<std::vector<SearchVectorMatch>> query_search_tables(const VectorSearchRequest& request) {
  const std::size_t allowed = request.allowed_video_ids ? request.allowed_video_ids->size() : 0;
  // A null pointer means no restriction by id, whereas an empty set is passed as a pointer to 0,
  // so the two cases stay distinct.
  const std::size_t table_limit = per_table_limit(request.limit, request.tables.size(),
                                                  request.allowed_video_ids ? &allowed : nullptr);
  // A store that cannot be opened fails the whole search; skipping with a warning applies to
  // single tables.
  ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_for_search(request.lancedb_path));
  std::vector<SearchVectorMatch> hits;
  std::vector<std::string> failures;
  std::size_t succeeded = 0;
  for (const std::string& table : request.tables) {
    auto table_hits = query_single_search_table(*store, table, request, table_limit);
    if (!table_hits) {
      ZARVO_WARN(kLogTarget, "[Search] Skipping vector table {}: {}", table,
                 table_hits.error().message());
      failures.push_back(fmt::format("{}: {}", table, table_hits.error().message()));
      continue;
    }
    ++succeeded;
    for (auto& hit : *table_hits) hits.push_back(std::move(hit));
  }
  // With three tables of which two fail, the third's hits are returned; if all three fail, one
  // error joins the three messages. A table that answers without hits has succeeded, so an empty
  // result is not mistaken for a failure.
  if (succeeded == 0 && !request.tables.empty()) {
    return make_errorf(ErrorKind::kGeneric, "All vector search tables failed: {}",
                       fmt::join(failures, "; "));
  }
  return hits;
}

Result<std::vector<SearchVectorMatch>> execute_query_search_tables_on_dedicated_stack(
    VectorSearchRequest request) {
  if (request.tables.empty()) return std::vector<SearchVectorMatch>{};
  if (!store_path_exists(request.lancedb_path)) return std::vector<SearchVectorMatch>{};
  // Comes after the existence check, so a store that was never written answers empty before its
  // path can be refused. The normalised path replaces the request's own and travels with it.
  ZARVO_ASSIGN_OR_RETURN(request.lancedb_path, normalize_lancedb_search_path(request.lancedb_path));
  return run_search_task_with_dedicated_stack<std::vector<SearchVectorMatch>>(
      kSearchQueryThreadName,
      [request = std::move(request)]() { return query_search_tables(request); });
}

}  // namespace zarvo::vector
