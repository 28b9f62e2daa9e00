/*
 * Replaces a video's embedding rows in the vector tables. The public save functions differ mainly
 * in the delete filter they build; they check the new rows first, then open the store and run
 * write_rows inside a write transaction. That function opens, migrates or creates the table,
 * builds the batch against its schema, deletes what the filter matches and appends the new rows.
 * An empty row list means deletion only, and it creates neither a store nor a table. Callers must
 * pass a filter that covers the rows they mean to replace, since nothing else removes duplicates.
 */
#include "vector/embedding_writes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/float_format.h"
#include "vector/lancedb_paths.h"

namespace zarvo::vector {
namespace {

using store::RecordBatch;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<KeyedVectorRow> keyed(std::string_view video_id, std::vector<VectorData> rows) {
  std::vector<KeyedVectorRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.emplace_back(std::string(video_id), std::move(row));
  return out;
}

// Reads one kept batch's rows by the migration's rules.
void collect_migration_rows(const RecordBatch& batch, bool siglip_table,
                            std::vector<KeyedVectorRow>& out) {
  const auto* video_ids = batch.utf8("video_id");
  // Without this column the rows cannot be tied to a video, so the batch contributes nothing.
  if (!video_ids) return;
  for_each_stored_vector_row(batch, siglip_table, [&](std::size_t i, VectorData row) {
    out.emplace_back((*video_ids)[i].value_or(""), std::move(row));
  });
}

// Non-finite rows are refused before anything is written.
Status check_finite(const std::vector<VectorData>& rows, std::string_view video_id, std::string_view table_name) {
  // Stops at the first bad row, whose start time goes into the message to help locate it.
  for (const VectorData& row : rows) {
    if (!all_finite(row.vector)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Refusing to store an embedding with non-finite values for video {} in table '{}' "
                         "(row at {}s)",
                         video_id, table_name, json::display_f64(row.start_time));
    }
  }
  return ok();
}

// The width of the table's vectors, when it has a vector column.
std::optional<std::int32_t> stored_width(const store::Schema& schema) {
  const std::optional<std::size_t> index = schema.index_of("vector");
  if (!index) return std::nullopt;
  return schema.field(*index).list_size;
}

// Vectors of another width than the table's rows come from another model
// than they and the table's queries did: they could never be compared.
std::unexpected<Error> width_error(std::int64_t dim, std::string_view video_id, std::string_view table_name,
                                   std::int64_t width) {
  return make_errorf(ErrorKind::kInvalidInput,
                     "Refusing to store embeddings of width {} for video {} in table '{}', whose vectors have "
                     "width {}",
                     dim, video_id, table_name, width);
}

// Gives `table_name` all seven columns with the new rows' dimension. The old
// rows are read and re-batched before anything changes, and the caller's
// transaction makes drop, re-create and repopulation one step: a failure
// anywhere leaves the old table whole.
Result<store::Table> migrate_table(store::Store& store, store::Table& table, bool siglip_table,
                                   std::int32_t dim, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(auto old_rows, load_all_vector_rows_from_table(table, siglip_table));
  // A table without rows takes the new width; rows of another width refuse it.
  if (!old_rows.empty() && old_rows.front().second.vector.size() != static_cast<std::size_t>(dim)) {
    return width_error(dim, video_id, table.name(), static_cast<std::int64_t>(old_rows.front().second.vector.size()));
  }
  store::SchemaRef schema = embedding_schema(dim, true);
  // Stays unset for a table without rows, because build_vector_record_batch rejects an empty list;
  // the add below is then skipped.
  std::optional<RecordBatch> old_batch;
  if (!old_rows.empty()) {
    ZARVO_ASSIGN_OR_RETURN(auto batch, build_vector_record_batch(schema, std::move(old_rows)));
    old_batch = std::move(batch);
  }
  const std::string name = table.name();
  if (auto dropped = store.drop_table(name); !dropped) {
    return make_errorf(ErrorKind::kDatabase, "Failed to drop table '{}': {}", name,
                       dropped.error().message());
  }
  auto created = create_video_table(store, name, *schema);
  if (!created) {
    return make_errorf(ErrorKind::kDatabase, "Failed to recreate table '{}': {}", name,
                       created.error().message());
  }
  if (old_batch) {
    if (auto added = created->add(*old_batch); !added) {
      return make_errorf(ErrorKind::kDatabase, "Failed to repopulate table '{}': {}", name,
                         added.error().message());
    }
  }
  return std::move(*created);
}

Status write_rows(store::Store& store, std::string_view video_id, std::string_view table_name,
                  std::vector<VectorData> rows, std::string_view delete_filter) {
  // The rows must not be empty; both callers check this. The first row sets the width here, and
  // build_vector_record_batch later refuses the write if another row differs.
  const auto dim = static_cast<std::int32_t>(rows.front().vector.size());
  const bool siglip_table = is_siglip_table_name(table_name);
  const bool rows_have_metadata = vector_rows_include_visual_metadata(rows);
  ZARVO_ASSIGN_OR_RETURN(auto names, store.table_names());
  std::optional<store::Table> table;
  if (contains(names, table_name)) {
    ZARVO_ASSIGN_OR_RETURN(auto opened, store.open_table(table_name));
    // Migration is needed only when the rows bring metadata that the table has no columns for.
    // Rows without metadata fit either layout: in a table with the extra columns their cells
    // become null.
    if (!schema_has_visual_metadata(*opened.schema()) && rows_have_metadata) {
      ZARVO_ASSIGN_OR_RETURN(auto migrated, migrate_table(store, opened, siglip_table, dim, video_id));
      table = std::move(migrated);
    } else {
      // The declared width decides here, so even a table without rows refuses another one: a table
      // of width 512 rejects rows of width 768. On the migration path above, a table without rows
      // takes the new width instead.
      if (const auto width = stored_width(*opened.schema()); width && *width != dim) {
        return width_error(dim, video_id, table_name, *width);
      }
      table = std::move(opened);
    }
  } else {
    ZARVO_ASSIGN_OR_RETURN(auto created,
                           create_video_table(store, table_name, *embedding_schema(dim, rows_have_metadata)));
    table = std::move(created);
  }
  // Built from the opened table's own schema rather than a newly made one, so the batch has the
  // columns that table really has.
  ZARVO_ASSIGN_OR_RETURN(auto batch, build_vector_record_batch(table->schema(), keyed(video_id, std::move(rows))));
  // Deletion has to come before the append: the new rows carry the same video_id, so a filter run
  // afterwards would remove them too.
  ZARVO_TRY(table->delete_rows(delete_filter));
  return table->add(batch);
}

}  // namespace

// Collects the whole table in memory, in stream order. Rows that for_each_stored_vector_row skips,
// such as those with a null vector, are not in the result, and so do not reach a table rebuilt
// from it.
Result<std::vector<KeyedVectorRow>> load_all_vector_rows_from_table(store::Table& table,
                                                                    bool siglip_table) {
  auto stream = table.query(std::nullopt);
  if (!stream) {
    return make_errorf(ErrorKind::kDatabase, "Failed to query table for migration: {}",
                       stream.error().message());
  }
  std::vector<KeyedVectorRow> rows;
  while (true) {
    auto batch = (*stream)->next();
    if (!batch) {
      return make_errorf(ErrorKind::kDatabase, "Failed to stream migration rows: {}",
                         batch.error().message());
    }
    // A successful but empty result marks the end of the stream; only then are the collected rows
    // returned.
    if (!*batch) return rows;
    collect_migration_rows(**batch, siglip_table, rows);
  }
}

Status save_embeddings_to_table(const std::filesystem::path& lancedb_path, std::string_view video_id,
                                std::string_view table_name, std::vector<VectorData> rows,
                                std::string_view delete_filter) {
  std::error_code ec;
  if (rows.empty()) {
    // Checked before connecting so that a deletion never brings a store into being. With the error
    // code overload a failed check also reads as absent, and the call succeeds without doing
    // anything.
    if (!std::filesystem::exists(lancedb_path, ec)) return ok();
    ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_path(lancedb_path));
    ZARVO_ASSIGN_OR_RETURN(auto names, store->table_names());
    if (!contains(names, table_name)) return ok();
    ZARVO_ASSIGN_OR_RETURN(auto table, store->open_table(table_name));
    ZARVO_TRY(table.delete_rows(delete_filter));
    return ok();
  }
  // Comes before the directories are created, so refused rows leave no trace on disk.
  ZARVO_TRY(check_finite(rows, video_id, table_name));
  // Failures here surface when connecting.
  if (lancedb_path.has_parent_path()) std::filesystem::create_directories(lancedb_path.parent_path(), ec);
  std::filesystem::create_directories(lancedb_path, ec);
  ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_path(lancedb_path));
  // Replacing a video's rows is one transaction: a failed append (or
  // migration) leaves the old rows in place.
  return store->write_transaction(
      [&]() { return write_rows(*store, video_id, table_name, std::move(rows), delete_filter); });
}

Status save_embedding_writes(const std::filesystem::path& lancedb_path, std::string_view video_id,
                             std::vector<EmbeddingWrite> writes) {
  std::error_code ec;
  bool any_rows = false;
  // Every list is checked before the first write starts, so a NaN meant for the last table also
  // stops the writes to the earlier ones.
  for (const EmbeddingWrite& write : writes) {
    ZARVO_TRY(check_finite(write.rows, video_id, write.table_name));
    any_rows = any_rows || !write.rows.empty();
  }
  // Deletions alone create nothing.
  if (!any_rows && !std::filesystem::exists(lancedb_path, ec)) return ok();
  // Failures here surface when connecting.
  if (lancedb_path.has_parent_path()) std::filesystem::create_directories(lancedb_path.parent_path(), ec);
  std::filesystem::create_directories(lancedb_path, ec);
  ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_path(lancedb_path));
  // All the writes share one transaction: if the third one fails, the changes of the first two are
  // undone with it. They run in list order, so when two entries name the same table, the later
  // filter also applies to rows the earlier entry has just added.
  return store->write_transaction([&]() -> Status {
    for (EmbeddingWrite& write : writes) {
      if (!write.rows.empty()) {
        ZARVO_TRY(write_rows(*store, video_id, write.table_name, std::move(write.rows), write.delete_filter));
        continue;
      }
      // Listed anew on each pass because an earlier write in this transaction may have created the
      // table.
      ZARVO_ASSIGN_OR_RETURN(auto names, store->table_names());
      if (!contains(names, write.table_name)) continue;
      ZARVO_ASSIGN_OR_RETURN(auto table, store->open_table(write.table_name));
      ZARVO_TRY(table.delete_rows(write.delete_filter));
    }
    return ok();
  });
}

Status save_embeddings_partitioned(const std::filesystem::path& lancedb_path, std::string_view video_id,
                                   std::string_view table_name, std::vector<VectorData> rows) {
  // No scope means that the filter matches every row of the video, so the new rows replace all of
  // its old ones in this table.
  return save_embeddings_to_table(lancedb_path, video_id, table_name, std::move(rows),
                                  build_embedding_delete_filter(video_id, std::nullopt));
}

Status save_embeddings_partitioned_with_scope(const std::filesystem::path& lancedb_path,
                                              std::string_view video_id, std::string_view table_name,
                                              std::vector<VectorData> rows,
                                              const std::optional<EmbeddingTimeScope>& scope) {
  // Only stored rows inside the scope are deleted, and the new rows are not compared with it. With
  // a scope of 0 to 60, a new row at 75 is added beside a stored row at 75.
  return save_embeddings_to_table(lancedb_path, video_id, table_name, std::move(rows),
                                  build_embedding_delete_filter(video_id, scope));
}

Status save_clap_embeddings_partitioned_with_scope(const std::filesystem::path& lancedb_path,
                                                   std::string_view video_id,
                                                   std::string_view table_name,
                                                   std::vector<VectorData> rows,
                                                   const std::optional<EmbeddingTimeScope>& scope) {
  return save_embeddings_partitioned_with_scope(lancedb_path, video_id, table_name, std::move(rows),
                                                scope);
}

Status save_siglip_embeddings_partitioned(const std::filesystem::path& lancedb_path,
                                          std::string_view video_id, std::string_view table_name,
                                          std::vector<VectorData> rows, const SiglipDeleteScope& scope) {
  // With a tier as the scope, the video's rows of other tiers stay in place, while its rows
  // without a tier are replaced along with the named one.
  return save_embeddings_to_table(lancedb_path, video_id, table_name, std::move(rows),
                                  build_siglip_delete_filter(video_id, scope));
}

}  // namespace zarvo::vector
