/*
 * Opens the face tables of the vector store, creates them on demand and keeps opened ones for the
 * life of the process. An open builds a key from path and table name and tries the cache; only a
 * miss connects to the store, opens the table and inserts the new handle under that key. Creation
 * on demand also covers a table whose embedding column has another shape, which is dropped and
 * made anew. The cache lock guards the map alone, so whoever uses a handle's table takes the
 * handle's own lock.
 */
#include "vector/faces/face_embeddings.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "db/embedding_index_version.h"
#include "vector/lancedb_paths.h"
#include "vector/search/store_path.h"

namespace zarvo::vector {
namespace {

constexpr const char* kLogTarget = "app_lib::db::face_embeddings";

using store::Field;

// The rest of a longer name must begin with "_v": "face_embeddings_v2" passes and
// "face_embeddings_old" does not.
bool is_face_table_name(std::string_view name) {
  return name == kFaceEmbeddingsTable ||
         (name.starts_with(kFaceEmbeddingsTable) &&
          name.substr(kFaceEmbeddingsTable.size()).starts_with("_v"));
}

Result<std::unique_ptr<store::Store>> connect(const std::filesystem::path& lancedb_path) {
  return with_context(connect_lancedb_path(lancedb_path), "Failed to connect to LanceDB");
}

// Replaces a table of the wrong embedding shape by an empty one, in one
// store transaction so a failed recreation keeps the old table.
Result<store::Table> recreate_table(store::Store& store, std::string_view name) {
  ZARVO_INFO(kLogTarget,
             "[FaceEmbeddings] Recreating face_embeddings table due to schema mismatch: expected "
             "embedding dim {}",
             kFaceEmbeddingDim);
  // Carries the table out of the transaction body, which can return only a Status. It is filled as
  // the body's last step, so a successful status means there is a table to dereference.
  std::optional<store::Table> created;
  Status status = store.write_transaction([&]() -> Status {
    // The drop has to come first because the new table takes the same name.
    if (auto dropped = store.drop_table(name); !dropped) {
      return make_errorf(dropped.error().kind(), "Failed to drop mismatched face_embeddings table: {}",
                         dropped.error().message());
    }
    auto table = create_video_table(store, name, *face_embeddings_schema());
    if (!table) {
      return make_errorf(table.error().kind(), "Failed to recreate face_embeddings table: {}",
                         table.error().message());
    }
    created.emplace(std::move(*table));
    return ok();
  });
  if (!status) return std::unexpected(status.error());
  return std::move(*created);
}

// An open that fails without create_if_missing gives an empty optional instead of an error;
// callers take that as "no such table" and move on.
Result<std::optional<store::Table>> open_table_uncached(store::Store& store, std::string_view name,
                                                        bool create_if_missing) {
  auto opened = store.open_table(name);
  if (!opened) {
    if (!create_if_missing) return std::optional<store::Table>();
    auto created = create_video_table(store, name, *face_embeddings_schema());
    if (!created) {
      return make_errorf(created.error().kind(),
                         "Failed to create face_embeddings table after open failure: {}",
                         created.error().message());
    }
    return std::optional<store::Table>(std::move(*created));
  }
  // The shape matters only to a caller that may create. One that just reads or deletes gets the
  // table as it is, so it can never empty it.
  if (!create_if_missing || has_expected_embedding_shape(*opened->schema())) {
    return std::optional<store::Table>(std::move(*opened));
  }
  ZARVO_ASSIGN_OR_RETURN(auto recreated, recreate_table(store, name));
  return std::optional<store::Table>(std::move(recreated));
}

}  // namespace

FaceTableRef FaceEmbeddingsTableCache::find(const std::string& key) {
  // The returned shared_ptr is a copy made under the lock, so a handle stays valid for its holder
  // even after insert replaces the entry.
  std::lock_guard<std::mutex> guard(mu_);
  auto it = handles_.find(key);
  return it == handles_.end() ? nullptr : it->second;
}

void FaceEmbeddingsTableCache::insert(const std::string& key, FaceTableRef handle) {
  std::lock_guard<std::mutex> guard(mu_);
  // Two threads that miss at the same time each open the table; the later insert stays in the map
  // and the other handle lives until its last user lets go.
  handles_[key] = std::move(handle);
}

store::SchemaRef face_embeddings_schema() {
  // build_face_batch passes its columns in this same order, so the two change together. The fields
  // flagged true are those that are optional in FaceEmbeddingRecord.
  static const store::SchemaRef schema = std::make_shared<const store::Schema>(std::vector<Field>{
      Field::utf8("face_appearance_id", false), Field::utf8("video_id", false),
      Field::utf8("source_id", true), Field::utf8("face_id", true),
      Field::float64("timestamp", false), Field::utf8("created_at", true),
      Field::float32_list("embedding", kFaceEmbeddingDim, false)});
  return schema;
}

std::string active_face_embedding_table() {
  // Read on every call: a raised version sends new rows to another table, while reads and
  // deletions still walk the whole table family.
  const std::uint32_t version = db::embedding_index_version();
  if (version <= 1) return std::string(kFaceEmbeddingsTable);
  return fmt::format("{}_v{}", kFaceEmbeddingsTable, version);
}

std::string escape_lance_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // Doubles single quotes only; the caller adds the enclosing ones.
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

FaceEmbeddingsTableCache& face_embeddings_table_cache() {
  // Never deleted, so no static destructor closes the cached tables while the process exits.
  static FaceEmbeddingsTableCache* cache = new FaceEmbeddingsTableCache();
  return *cache;
}

Result<std::string> face_embeddings_table_cache_key(const std::filesystem::path& lancedb_path,
                                                    std::string_view table_name) {
  const std::string& text = lancedb_path.native();
  if (!base::is_valid_utf8(text)) {
    return make_errorf(ErrorKind::kInvalidInput, "Invalid vector store path: {}",
                       base::from_utf8_lossy(text));
  }
  return fmt::format("{}::{}", text, table_name);
}

bool has_expected_embedding_shape(const store::Schema& schema) {
  // A missing column, another type and another width all count as a mismatch.
  auto index = schema.index_of("embedding");
  if (!index) return false;
  const Field& field = schema.field(*index);
  return field.type == store::DataType::kFloat32List && field.list_size == kFaceEmbeddingDim;
}

std::optional<std::vector<float>> normalize_embedding_for_storage(const std::vector<float>& embedding) {
  if (embedding.size() == static_cast<std::size_t>(kFaceEmbeddingDim)) return embedding;
  if (embedding.size() != kShortFaceEmbeddingDim) return std::nullopt;
  // The 384 trailing zeros add nothing to dot products or norms, so two padded vectors keep the
  // cosine similarity of their 128 values.
  std::vector<float> padded(static_cast<std::size_t>(kFaceEmbeddingDim), 0.0f);
  std::copy(embedding.begin(), embedding.end(), padded.begin());
  return padded;
}

Result<FaceTableRef> open_face_embeddings_table(const std::filesystem::path& lancedb_path,
                                                std::string_view table_name, bool create_if_missing) {
  // Holds even with create_if_missing, which creates tables but not the store's directory;
  // store_face_embeddings makes the directories before it calls this.
  if (!store_path_exists(lancedb_path)) return FaceTableRef();
  ZARVO_ASSIGN_OR_RETURN(const std::string key,
                         face_embeddings_table_cache_key(lancedb_path, table_name));
  FaceEmbeddingsTableCache& cache = face_embeddings_table_cache();
  if (FaceTableRef cached = cache.find(key)) return cached;
  ZARVO_ASSIGN_OR_RETURN(auto store, connect(lancedb_path));
  ZARVO_ASSIGN_OR_RETURN(auto table, open_table_uncached(*store, table_name, create_if_missing));
  // A missing table is not cached, so the next call looks again and can find or create it.
  if (!table) return FaceTableRef();
  auto handle = std::make_shared<FaceTableHandle>(std::move(*table));
  cache.insert(key, handle);
  return handle;
}

Result<std::vector<std::string>> discover_face_embedding_tables(const std::filesystem::path& lancedb_path) {
  if (!store_path_exists(lancedb_path)) return std::vector<std::string>{};
  // Listing names only reads: no write lock, nothing created or swept.
  ZARVO_ASSIGN_OR_RETURN(auto store, connect_lancedb_for_search(lancedb_path));
  auto names = store->table_names();
  if (!names) {
    return make_errorf(names.error().kind(), "Failed to list vector store tables: {}",
                       names.error().message());
  }
  std::vector<std::string> kept;
  for (auto& name : *names) {
    if (is_face_table_name(name)) kept.push_back(std::move(name));
  }
  // Plain text order, which decides precedence in get_embeddings_for_appearance_ids:
  // "face_embeddings" comes first and "face_embeddings_v10" before "face_embeddings_v2". Sorting
  // also puts equal names side by side, as std::unique needs.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace zarvo::vector
