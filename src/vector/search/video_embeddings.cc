/*
 * Reads the stored rows of one video back from several tables and reduces them to debug rows. The
 * table list is resolved on the calling thread; the reading then runs on a dedicated thread, which
 * appends the rows of each table to one shared vector and sorts it at the end. The first table
 * that fails ends the load, so a result covers every table asked.
 */
#include "vector/search/video_embeddings.h"

#include <algorithm>

#include <fmt/format.h>

#include "vector/lancedb_paths.h"
#include "vector/partitioning.h"
#include "vector/search/dedicated_runner.h"
#include "base/float_order.h"
#include "vector/search/query_tables.h"
#include "vector/search/store_path.h"
#include "vector/store/batch_stream.h"
#include "vector/store/table.h"

namespace zarvo::vector {
namespace {

// Doubles each single quote, the escape the filter lexer reads back as one: a'b becomes a''b. The
// enclosing quotes come from the caller's format string.
std::string quote_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

void collect_rows(const std::string& table_name, bool siglip, const store::RecordBatch& batch,
                  std::vector<TableVectorRow>& out) {
  for_each_stored_vector_row(batch, siglip, [&](std::size_t, VectorData row) {
    // The table name is repeated in each row because the later sort mixes rows of different
    // tables.
    out.emplace_back(table_name, std::move(row));
  });
}

Status load_table_rows(store::Store& store, const std::string& table_name,
                       std::string_view video_id, const std::string& filter,
                       std::vector<TableVectorRow>& out) {
  auto table = store.open_table(table_name);
  if (!table) {
    return make_errorf(table.error().kind(), "Failed to open table '{}': {}", table_name,
                       table.error().message());
  }
  auto stream = table->query(filter);
  if (!stream) {
    return make_errorf(stream.error().kind(), "Failed to query table '{}' for video '{}': {}",
                       table_name, video_id, stream.error().message());
  }
  // Depends on the table's name alone, so it is settled once for all batches.
  const bool siglip = is_siglip_table_name(table_name);
  while (true) {
    auto batch = (*stream)->next();
    if (!batch) {
      return make_errorf(batch.error().kind(), "Failed to stream embedding rows: {}",
                         batch.error().message());
    }
    // The end of the stream is a successful result holding an empty optional: `batch` is the
    // result, `*batch` the optional and `**batch` the rows.
    if (!*batch) return ok();
    collect_rows(table_name, siglip, **batch, out);
  }
}

VisualEmbeddingDebugRow to_debug_row(TableVectorRow pair) {
  VisualEmbeddingDebugRow row;
  row.table_name = std::move(pair.first);
  VectorData& data = pair.second;
  row.text = std::move(data.text);
  if (data.coverage_tier) row.coverage_tier = std::string(coverage_tier_text(*data.coverage_tier));
  if (data.anchor_kind) row.anchor_kind = std::string(anchor_kind_text(*data.anchor_kind));
  row.embedding_generation = std::move(data.embedding_generation);
  row.start_time = data.start_time;
  // Just the length of the vector is kept; its floats are freed with `pair` on return.
  row.dimension = data.vector.size();
  return row;
}

}  // namespace

Result<std::vector<TableVectorRow>> load_embedding_rows_for_video_with_tables(
    const std::filesystem::path& normalized_path, const std::vector<std::string>& tables,
    std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_for_search(normalized_path));
  // One filter serves all the tables, since it names nothing but the video.
  const std::string filter = fmt::format("video_id = '{}'", quote_literal(video_id));
  std::vector<TableVectorRow> rows;
  for (const std::string& table : tables) {
    ZARVO_TRY(load_table_rows(*store, table, video_id, filter, rows));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TableVectorRow& a, const TableVectorRow& b) {
    // A plain < on doubles is no strict weak ordering once a NaN is present, and std::stable_sort
    // requires one. Text is compared only when the times rank equal.
    if (int c = base::compare_ascending_nan_last(a.second.start_time, b.second.start_time); c != 0) {
      return c < 0;
    }
    return a.second.text < b.second.text;
  });
  return rows;
}

Result<std::vector<VisualEmbeddingDebugRow>> load_visual_embedding_rows_for_video(
    const std::filesystem::path& lancedb_path, std::string_view base_table, db::DbPool& pool,
    std::string_view video_id) {
  if (!store_path_exists(lancedb_path)) return std::vector<VisualEmbeddingDebugRow>{};
  ZARVO_ASSIGN_OR_RETURN(auto tables,
                         resolve_embedding_query_tables_for_search(
                             std::string(video_id), lancedb_path, base_table, pool, SearchFilters{}));
  if (tables.empty()) return std::vector<VisualEmbeddingDebugRow>{};
  // Left until there is a table to read; the resolver above gets the path as the caller gave it.
  ZARVO_ASSIGN_OR_RETURN(auto normalized, normalize_lancedb_search_path(lancedb_path));
  ZARVO_ASSIGN_OR_RETURN(
      auto rows, run_search_task_with_dedicated_stack<std::vector<TableVectorRow>>(
                     kSearchLoadVideoEmbeddingsThreadName,
                     [normalized, tables = std::move(tables), id = std::string(video_id)]() {
                       return load_embedding_rows_for_video_with_tables(normalized, tables, id);
                     }));
  std::vector<VisualEmbeddingDebugRow> out;
  out.reserve(rows.size());
  for (auto& pair : rows) out.push_back(to_debug_row(std::move(pair)));
  return out;
}

}  // namespace zarvo::vector
