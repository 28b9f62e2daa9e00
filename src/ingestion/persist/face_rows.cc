/*
 * Turns face appearances into multi-row INSERT statements and runs them along two paths: a
 * replacement inside the import's open transaction, and a batch append on a pooled connection.
 * Both register the distinct identities first and then insert the appearances, sharing the same
 * statement builders. A builder returns SQL text together with its values, so placeholder order
 * and value order must be changed together. Errors keep the kind of their cause and gain a prefix
 * naming the failed step.
 */
#include "ingestion/persist/face_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/console.h"
#include "base/json/float_format.h"
#include "ingestion/persist/import_hooks.h"

namespace zarvo::ingestion::persist {
namespace {

// SQLite numbers parameters from 1, hence the increment before each bind. A failed bind returns
// before anything runs. A statement used again has to be reset between calls, as the chunk loop
// below does.
Result<std::uint64_t> run_bound(db::sqlite::Statement& stmt, const std::vector<db::sqlite::Value>& values) {
  int index = 0;
  for (const db::sqlite::Value& value : values) ZARVO_TRY(stmt.bind(++index, value));
  return stmt.run();
}

// `format` is checked only at run time, so it has to be a valid fmt string with one {} for the
// cause's message.
std::unexpected<Error> wrap(std::string_view format, const Error& cause) {
  return make_error(fmt::format(fmt::runtime(format), cause.message()), cause.kind());
}

Status upsert_face_ids(db::sqlite::Connection& connection, std::span<const records::FaceAppearance> appearances) {
  // Appearances without an identity contribute nothing here; if none has one, the list is empty
  // and no SQL is built, since VALUES with no row is a syntax error.
  const std::vector<std::string> ids = distinct_face_ids(appearances);
  if (ids.empty()) return ok();
  if (auto done = build_faces_upsert(ids).execute(connection); !done) {
    return wrap("Failed to upsert faces: {}", done.error());
  }
  return ok();
}

}  // namespace

// Compiles the text on every call, which suits one-off statements; the chunk loop keeps its own
// compiled statement instead.
Result<std::uint64_t> BoundStatement::execute(db::sqlite::Connection& connection) const {
  ZARVO_ASSIGN_OR_RETURN(db::sqlite::Statement stmt, connection.prepare(sql));
  return run_bound(stmt, values);
}

std::string face_bounding_box_json(const std::vector<float>& box) {
  std::string out = "[";
  for (std::size_t i = 0; i < box.size(); ++i) {
    if (i > 0) out += ',';
    // JSON has no NaN or infinity. Writing null keeps the later coordinates in their positions,
    // and an empty box gives [].
    out += std::isfinite(box[i]) ? json::format_f32(box[i]) : std::string("null");
  }
  out += ']';
  return out;
}

BoundStatement build_faces_upsert(const std::vector<std::string>& face_ids) {
  BoundStatement statement;
  statement.sql = "INSERT OR IGNORE INTO faces (id, created_at, updated_at) VALUES ";
  for (std::size_t i = 0; i < face_ids.size(); ++i) {
    if (i > 0) statement.sql += ", ";
    // One bound value per row, as SQLite fills in both times: two ids give two row groups and two
    // values.
    statement.sql += "(?, datetime('now'), datetime('now'))";
    statement.values.emplace_back(face_ids[i]);
  }
  return statement;
}

BoundStatement build_face_appearance_insert(std::span<const records::FaceAppearance> appearances,
                                            std::string_view video_id) {
  BoundStatement statement;
  statement.sql =
      "INSERT OR IGNORE INTO face_appearances (id, video_id, face_id, timestamp, bounding_box, confidence, "
      "image_path, source_frame_path, created_at) VALUES ";
  statement.values.reserve(appearances.size() * 8);
  bool first = true;
  for (const records::FaceAppearance& a : appearances) {
    if (!first) statement.sql += ", ";
    first = false;
    statement.sql += "(?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";
    // These eight values follow the column list in order; created_at comes from SQL and has no
    // value. A missing face_id still takes its slot, or every later value would shift by one.
    statement.values.emplace_back(a.id);
    statement.values.emplace_back(std::string(video_id));
    statement.values.push_back(a.face_id ? db::sqlite::Value(*a.face_id) : db::sqlite::Value());
    statement.values.emplace_back(a.timestamp);
    statement.values.emplace_back(face_bounding_box_json(a.bounding_box));
    statement.values.emplace_back(static_cast<double>(a.confidence));
    statement.values.emplace_back(a.image_path);
    statement.values.emplace_back(a.source_frame_path);
  }
  return statement;
}

std::vector<vector::FaceEmbeddingRecord> build_face_embedding_records(
    std::string_view video_id, const std::vector<records::FaceAppearance>& appearances) {
  std::vector<vector::FaceEmbeddingRecord> records;
  for (const records::FaceAppearance& a : appearances) {
    // The result can be shorter than the input, so records are matched to rows by
    // face_appearance_id, not by index.
    if (a.embedding.empty()) continue;
    vector::FaceEmbeddingRecord record;
    record.face_appearance_id = a.id;
    record.video_id = std::string(video_id);
    record.face_id = a.face_id;
    record.timestamp = a.timestamp;
    record.embedding = a.embedding;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> distinct_face_ids(std::span<const records::FaceAppearance> appearances) {
  std::vector<std::string> ids;
  for (const records::FaceAppearance& a : appearances) {
    if (a.face_id) ids.push_back(*a.face_id);
  }
  std::sort(ids.begin(), ids.end());
  // `unique` drops only neighbouring duplicates, so it depends on the sort: b, a, b becomes a, b,
  // b and then a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Status write_face_rows_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                               const std::vector<records::FaceAppearance>& appearances,
                               std::optional<double> window_start, std::optional<double> window_end,
                               ImportProgress* progress) {
  db::sqlite::Connection& connection = tx.connection();
  BoundStatement clear;
  clear.sql = "DELETE FROM face_appearances WHERE video_id = ? AND (is_manual IS NULL OR is_manual = 0)";
  clear.values.emplace_back(std::string(video_id));
  // Each bound is optional by itself and inclusive. Its value is appended right after its
  // placeholder, which keeps the two in step.
  if (window_start) {
    clear.sql += " AND timestamp >= ?";
    clear.values.emplace_back(*window_start);
  }
  if (window_end) {
    clear.sql += " AND timestamp <= ?";
    clear.values.emplace_back(*window_end);
  }
  // The delete has to precede the inserts: with OR IGNORE, an old row holding the same id would
  // stay and the new one would be dropped.
  if (auto done = clear.execute(connection); !done) {
    return wrap("Failed to delete face appearances: {}", done.error());
  }
  ZARVO_TRY(upsert_face_ids(connection, appearances));
  const std::span<const records::FaceAppearance> all(appearances);
  // Every full chunk has the same statement text: it is compiled once and
  // bound anew for each chunk, as compiling 800 placeholders costs about as
  // much as inserting the rows.
  std::optional<db::sqlite::Statement> full_chunk;
  // For 250 appearances the chunks are 100, 100 and 50: the first two share `full_chunk`, the last
  // has a shorter text and is compiled separately.
  for (std::size_t first = 0; first < all.size(); first += kFaceAppearanceInsertBatch) {
    const std::size_t n = std::min(kFaceAppearanceInsertBatch, all.size() - first);
    const BoundStatement insert = build_face_appearance_insert(all.subspan(first, n), video_id);
    Result<std::uint64_t> done = std::uint64_t{0};
    if (n == kFaceAppearanceInsertBatch) {
      if (!full_chunk) {
        auto prepared = connection.prepare(insert.sql);
        if (!prepared) return wrap("Failed to insert face appearances batch: {}", prepared.error());
        full_chunk.emplace(std::move(*prepared));
      }
      done = run_bound(*full_chunk, insert.values);
      // The reset runs even after a failed insert, and its own error counts only if the insert
      // succeeded, so the first cause is the one reported.
      if (auto reset = full_chunk->reset(); done && !reset) done = std::unexpected(reset.error());
    } else {
      done = insert.execute(connection);
    }
    if (!done) return wrap("Failed to insert face appearances batch: {}", done.error());
    // Counts the appearances handed to the statement, including those OR IGNORE skipped.
    if (progress) progress->advance(n);
  }
  base::print_console_line(fmt::format("[save_results] Inserted {} face appearances", appearances.size()));
  return ok();
}

Status append_faces(const db::DbPool& pool, std::string_view video_id,
                    const std::vector<records::FaceAppearance>& batch) {
  // An empty batch returns before a connection is taken. Otherwise the whole batch becomes one
  // statement with eight parameters per appearance, so its size is bound by SQLite's parameter
  // limit.
  if (batch.empty()) return ok();
  ZARVO_ASSIGN_OR_RETURN(db::PooledConnection lease, pool.acquire());
  ZARVO_TRY(upsert_face_ids(lease.connection(), batch));
  if (auto done = build_face_appearance_insert(batch, video_id).execute(lease.connection()); !done) {
    return wrap("Failed to append face appearances: {}", done.error());
  }
  return ok();
}

}  // namespace zarvo::ingestion::persist
