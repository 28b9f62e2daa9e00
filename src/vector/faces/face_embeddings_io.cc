// Storing, deleting and reading face rows through the cached table handles.
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/float_format.h"
#include "base/log.h"
#include "vector/embedding_rows.h"
#include "vector/faces/face_embeddings.h"
#include "vector/search/store_path.h"
#include "vector/store/batch_stream.h"
#include "vector/store/record_batch.h"

namespace zarvo::vector {
namespace {

constexpr const char* kLogTarget = "app_lib::db::face_embeddings";

// The base condition of both deletions; it keeps them within one video.
std::string video_filter(std::string_view video_id) {
  return fmt::format("video_id = '{}'", escape_lance_literal(video_id));
}

// The id lists of `ids` in runs of kFaceIdsPerQuery, quoted.
std::vector<std::string> quoted_id_lists(const std::vector<std::string>& ids) {
  std::vector<std::string> lists;
  // 600 ids give three lists, of 256, 256 and 88. No ids give no list at all, so an empty "IN ()"
  // is never built.
  for (std::size_t start = 0; start < ids.size(); start += kFaceIdsPerQuery) {
    const std::size_t end = std::min(ids.size(), start + kFaceIdsPerQuery);
    std::string list;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) list += ", ";
      list += fmt::format("'{}'", escape_lance_literal(ids[i]));
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

// Each record with its stored values; none when the record's own values are
// stored as they are.
Result<store::RecordBatch> build_face_batch(
    const std::vector<std::pair<const FaceEmbeddingRecord*, std::vector<float>>>& pairs) {
  store::Utf8Column appearance_ids, video_ids, source_ids, face_ids, created_at;
  store::Float64Column timestamps;
  // One flat run of floats with 512 per row, so three rows hold 1536 values. Each row must add
  // exactly 512 or the rows after it would shift; store_face_embeddings lets only such vectors
  // through.
  store::Float32ListColumn embeddings{kFaceEmbeddingDim, {}, {}};
  embeddings.values.reserve(pairs.size() * static_cast<std::size_t>(kFaceEmbeddingDim));
  for (const auto& [record, embedding] : pairs) {
    appearance_ids.push_back(record->face_appearance_id);
    video_ids.push_back(record->video_id);
    source_ids.push_back(record->source_id);
    face_ids.push_back(record->face_id);
    timestamps.push_back(record->timestamp);
    created_at.push_back(record->created_at);
    // An empty second vector is the mark for "use the record's own values". It can't be confused
    // with real data, since a stored embedding has 512 values.
    const std::vector<float>& values = embedding.empty() ? record->embedding : embedding;
    embeddings.values.insert(embeddings.values.end(), values.begin(), values.end());
  }
  // The columns follow the field order of face_embeddings_schema.
  auto batch = store::RecordBatch::make(
      face_embeddings_schema(),
      {std::move(appearance_ids), std::move(video_ids), std::move(source_ids), std::move(face_ids),
       std::move(timestamps), std::move(created_at), std::move(embeddings)});
  if (!batch) {
    return make_errorf(batch.error().kind(), "Failed to create RecordBatch: {}",
                       batch.error().message());
  }
  return batch;
}

void read_batch(const store::RecordBatch& batch, FaceEmbeddingMap& out) {
  const auto* ids = batch.utf8("face_appearance_id");
  const auto* embeddings = batch.float32_list("embedding");
  // Without ids or embeddings the batch adds nothing to the map, whereas a batch without face_id
  // still counts and leaves that field unset.
  if (!ids || !embeddings) return;
  const auto* face_ids = batch.utf8("face_id");
  for (std::size_t row = 0; row < batch.num_rows(); ++row) {
    StoredFaceEmbedding value;
    if (face_ids) value.face_id = (*face_ids)[row];
    // A null embedding keeps its id in the map with an empty vector, so a caller should check the
    // length before using the values.
    if (!embeddings->is_null(row)) {
      const auto values = embeddings->at(row);
      value.embedding.assign(values.begin(), values.end());
    }
    // Rows are appended and never replaced, so one id can occur twice in a table; the row read
    // last wins here. A null id lands under the empty string.
    out.insert_or_assign((*ids)[row].value_or(""), std::move(value));
  }
}

// Runs `filters` as deletions on every face table of the store, in name order.
Status delete_from_face_tables(const std::filesystem::path& lancedb_path,
                               const std::vector<std::string>& filters) {
  // Covers each table version, because a video's rows may lie in tables written under an earlier
  // index version.
  ZARVO_ASSIGN_OR_RETURN(auto names, discover_face_embedding_tables(lancedb_path));
  for (const std::string& name : names) {
    ZARVO_ASSIGN_OR_RETURN(FaceTableRef handle, open_face_embeddings_table(lancedb_path, name, false));
    // The table may have gone since the names were listed; then there is nothing to delete in it.
    if (!handle) continue;
    // Held for all filters of this table and released before the next one is opened, so no two
    // table locks are held together.
    std::lock_guard<std::mutex> guard(handle->mu);
    for (const std::string& filter : filters) {
      // The first failure ends the whole run. Nothing here joins the deletions into one
      // transaction, so those already done for earlier filters and tables are not undone by this
      // function.
      if (auto deleted = handle->table.delete_rows(filter); !deleted) {
        return make_errorf(deleted.error().kind(), "Failed to delete face embeddings: {}",
                           deleted.error().message());
      }
    }
  }
  return ok();
}

}  // namespace

std::vector<std::string> build_appearance_id_filters(const std::vector<std::string>& ids) {
  std::vector<std::string> filters;
  for (const std::string& list : quoted_id_lists(ids)) {
    filters.push_back(fmt::format("face_appearance_id IN ({})", list));
  }
  return filters;
}

Status store_face_embeddings(const std::filesystem::path& lancedb_path,
                             const std::vector<FaceEmbeddingRecord>& records) {
  if (records.empty()) return ok();
  // Holds pointers into `records`, which the caller keeps alive for the whole call. The second
  // member has values only for a padded embedding.
  std::vector<std::pair<const FaceEmbeddingRecord*, std::vector<float>>> pairs;
  pairs.reserve(records.size());
  for (const FaceEmbeddingRecord& record : records) {
    // Full-width vectors go into the batch straight from the record, not
    // through a copy of a whole import's vectors.
    if (record.embedding.size() == static_cast<std::size_t>(kFaceEmbeddingDim)) {
      pairs.emplace_back(&record, std::vector<float>());
    } else if (auto stored = normalize_embedding_for_storage(record.embedding)) {
      pairs.emplace_back(&record, std::move(*stored));
    }
  }
  // Refused as every vector table refuses them: before anything is created
  // or written, so one bad face leaves no half-written batch behind.
  for (const auto& [record, embedding] : pairs) {
    // Looks at the values that would be stored, and at every pair before the first side effect.
    // Records of an unsupported length are already left out, so their values can't cause a
    // refusal.
    if (!all_finite(embedding.empty() ? record->embedding : embedding)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "Refusing to store a face embedding with non-finite values for video {} in table '{}' "
                         "(appearance {})",
                         record->video_id, active_face_embedding_table(), record->face_appearance_id);
    }
  }
  const std::size_t skipped = records.size() - pairs.size();
  if (skipped > 0) {
    ZARVO_DEBUG(kLogTarget, "[FaceEmbeddings] Skipping {} embedding(s) with unsupported dimension",
                skipped);
  }
  // When every record was skipped the call succeeds and creates neither directory nor table.
  if (pairs.empty()) return ok();
  std::error_code ec;
  if (lancedb_path.has_parent_path()) std::filesystem::create_directories(lancedb_path.parent_path(), ec);
  // Runs only if the parent could be made, so `ec` still holds the first error when it is
  // reported.
  if (!ec) std::filesystem::create_directories(lancedb_path, ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  ZARVO_ASSIGN_OR_RETURN(FaceTableRef handle,
                         open_face_embeddings_table(lancedb_path, active_face_embedding_table(), true));
  // With the directories in place and creation requested, a null handle is no longer the normal
  // "nothing there" and becomes an error.
  if (!handle) return make_error("Failed to initialize face_embeddings table");
  // Built before the lock is taken, so other users of the table don't wait while the vectors are
  // copied.
  ZARVO_ASSIGN_OR_RETURN(auto batch, build_face_batch(pairs));
  {
    std::lock_guard<std::mutex> guard(handle->mu);
    if (auto added = handle->table.add(batch); !added) {
      return make_errorf(added.error().kind(), "Failed to add face embeddings: {}",
                         added.error().message());
    }
  }
  ZARVO_INFO(kLogTarget, "[FaceEmbeddings] Stored {} face embedding(s) in the vector store ({} skipped as invalid)",
             pairs.size(), skipped);
  return ok();
}

Status delete_face_embeddings_for_video(const std::filesystem::path& lancedb_path,
                                        std::string_view video_id) {
  if (!store_path_exists(lancedb_path)) return ok();
  ZARVO_TRY(delete_from_face_tables(lancedb_path, {video_filter(video_id)}));
  ZARVO_INFO(kLogTarget, "[FaceEmbeddings] Deleted face embeddings for video {}", video_id);
  return ok();
}

Status delete_face_embeddings_for_video_in_scope(const std::filesystem::path& lancedb_path,
                                                 std::string_view video_id,
                                                 const FaceEmbeddingDeleteScope& scope) {
  if (!store_path_exists(lancedb_path)) return ok();
  std::vector<std::string> filters;
  const std::string base = video_filter(video_id);
  if (const auto* ids = std::get_if<std::vector<std::string>>(&scope)) {
    // Each filter repeats the video condition, so an appearance id that belongs to another video
    // deletes nothing there.
    for (const std::string& list : quoted_id_lists(*ids)) {
      filters.push_back(fmt::format("{} AND face_appearance_id IN ({})", base, list));
    }
  } else {
    const auto& window = std::get<FaceEmbeddingTimeWindow>(scope);
    // Both ends are inclusive: a window from 10 to 20 also deletes the rows at exactly 10 and 20.
    std::string filter = fmt::format("{} AND timestamp >= {}", base, json::display_f64(window.start));
    if (window.end) filter += fmt::format(" AND timestamp <= {}", json::display_f64(*window.end));
    filters.push_back(std::move(filter));
  }
  // An empty id list means no rows. Falling back to the base condition alone would delete the
  // whole video.
  if (filters.empty()) return ok();
  ZARVO_TRY(delete_from_face_tables(lancedb_path, filters));
  ZARVO_INFO(kLogTarget, "[FaceEmbeddings] Deleted face embeddings for video {} in scope", video_id);
  return ok();
}

Result<FaceEmbeddingMap> query_face_embeddings_by_appearance_ids(FaceTableHandle& table,
                                                                 const std::vector<std::string>& ids) {
  FaceEmbeddingMap out;
  // Held until the last batch is read, because the streams keep using the table's single
  // connection between calls to next().
  std::lock_guard<std::mutex> guard(table.mu);
  for (const std::string& filter : build_appearance_id_filters(ids)) {
    auto stream = table.table.query(filter);
    if (!stream) {
      return make_errorf(stream.error().kind(), "Failed to query face embeddings: {}",
                         stream.error().message());
    }
    while (true) {
      auto batch = (*stream)->next();
      if (!batch) {
        return make_errorf(batch.error().kind(), "Failed to stream face embeddings: {}",
                           batch.error().message());
      }
      // A batch result without a value marks the end of this stream, unlike an error, which drops
      // everything gathered so far.
      if (!*batch) break;
      read_batch(**batch, out);
    }
  }
  return out;
}

Result<FaceEmbeddingMap> get_embeddings_for_appearance_ids(const std::filesystem::path& lancedb_path,
                                                           const std::vector<std::string>& ids) {
  FaceEmbeddingMap result;
  if (ids.empty() || !store_path_exists(lancedb_path)) return result;
  ZARVO_ASSIGN_OR_RETURN(auto names, discover_face_embedding_tables(lancedb_path));
  for (const std::string& name : names) {
    ZARVO_ASSIGN_OR_RETURN(FaceTableRef handle, open_face_embeddings_table(lancedb_path, name, false));
    if (!handle) continue;
    ZARVO_ASSIGN_OR_RETURN(auto found, query_face_embeddings_by_appearance_ids(*handle, ids));
    // try_emplace leaves an entry that is already there, which is how the earlier table wins.
    // read_batch does the opposite within one table.
    for (auto& [id, value] : found) result.try_emplace(id, std::move(value));
  }
  return result;
}

}  // namespace zarvo::vector
