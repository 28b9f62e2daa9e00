/*
 * Keeps the face embeddings of the vector store in step with the face rows that an import writes
 * to SQLite. The import group first collects the records, then writes the rows together with a
 * repair row holding the full payload in the import's transaction, and after the commit updates
 * the vector store. Success removes the repair row; failure leaves it, wakes the repair worker and
 * records an event. The steps hand their state on through the group's members, so they must run in
 * that order. Replay performs the same sync later from a stored payload, checked against the rows
 * that exist by then.
 */
#include "ingestion/persist/face_mirror.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/log.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/records/library_reads.h"
#include "ingestion/persist/face_rows.h"
#include "runtime/operational_events.h"
#include "vector/faces/open_set.h"

namespace zarvo::ingestion::persist {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::db::persist";
// Writer labels of the database work that follows the commit.
constexpr std::string_view kSyncWriteLabel = "ingestion.face_embedding_sync";
constexpr std::string_view kRebuildWriteLabel = "ingestion.face_track_rebuild";

// One row exists per kind and entity. On conflict the row keeps its id and created_at but is
// otherwise started afresh: queued, no attempts, no lease, no error. A job that had used up its
// attempts therefore gets a full set again with the new payload.
constexpr const char* kUpsertRepairJobSql =
    "INSERT INTO repair_jobs ( id, kind, schema_version, entity_id, payload_json, state, attempts, "
    "max_attempts, run_after_ts, lease_owner, lease_expires_ts, last_error, legacy_event_id, created_at, "
    "updated_at, started_at, finished_at ) VALUES (?, ?, ?, ?, ?, 'queued', 0, ?, ?, NULL, NULL, NULL, ?, "
    "?, ?, NULL, NULL) ON CONFLICT(kind, entity_id) DO UPDATE SET schema_version = "
    "excluded.schema_version, payload_json = excluded.payload_json, state = 'queued', attempts = 0, "
    "max_attempts = excluded.max_attempts, run_after_ts = excluded.run_after_ts, lease_owner = NULL, "
    "lease_expires_ts = NULL, last_error = NULL, legacy_event_id = excluded.legacy_event_id, updated_at = "
    "excluded.updated_at, started_at = NULL, finished_at = NULL";

// Works like the statement above for a table written without lease columns. Here last_error is a
// parameter and not NULL, because the row records why the first table could not take the job.
constexpr const char* kUpsertOutboxSql =
    "INSERT INTO repair_job_outbox ( id, kind, schema_version, entity_id, payload_json, state, attempts, "
    "max_attempts, run_after_ts, last_error, legacy_event_id, created_at, updated_at ) VALUES (?, ?, ?, ?, "
    "?, 'queued', 0, ?, ?, ?, ?, ?, ?) ON CONFLICT(kind, entity_id) DO UPDATE SET schema_version = "
    "excluded.schema_version, payload_json = excluded.payload_json, state = 'queued', attempts = 0, "
    "max_attempts = excluded.max_attempts, run_after_ts = excluded.run_after_ts, last_error = "
    "excluded.last_error, legacy_event_id = excluded.legacy_event_id, updated_at = excluded.updated_at";

// The stored text of a repair payload.
struct PayloadText {
  std::string whole;                // written by one thread
  std::unique_ptr<char[]> joined;   // joined from runs written side by side
  std::size_t joined_size = 0;
  // The result borrows from this object, so it must stay alive and unmoved while the view is in
  // use. A set `joined` decides which of the two forms holds the text.
  std::string_view view() const {
    return joined ? std::string_view(joined.get(), joined_size) : std::string_view(whole);
  }
};

// The payload text of a large sync, written by several threads: the record
// list is cut into runs whose texts are written side by side, then copied
// side by side into the payload's frame (the copy of a hundred megabytes,
// and the first touch of its fresh pages, is not small either). Same text
// as to_json_text.
PayloadText payload_text(const runtime::FaceEmbeddingSyncRepairPayloadV1& payload) {
  constexpr std::size_t kRecordsPerThread = 2000;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t n = payload.records.size();
  // Rounds up, then caps: 2000 records give 1 part, 2001 give 2, and from 6001 on it is 4. An
  // empty list gives 0.
  const std::size_t parts = std::min(kMaxThreads, (n + kRecordsPerThread - 1) / kRecordsPerThread);
  // Takes 0 and 1 parts together, so the code below can rely on at least two runs, none of them
  // empty, and on a comma being needed between them.
  if (parts <= 1) return PayloadText{runtime::to_json_text(payload), nullptr, 0};

  const std::span<const runtime::FaceEmbeddingRecordPayload> records(payload.records);
  // Sized before the threads start and never resized while they run; each writer fills only its
  // own element, so no lock is needed.
  std::vector<std::string> bodies(parts);
  {
    std::vector<std::jthread> writers;
    writers.reserve(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      // `p` is captured by value because the loop moves on while the thread runs; the other
      // captures outlive the threads, which are joined at the end of the block.
      writers.emplace_back([&, p] {
        // The end of one run is computed the same way as the start of the next, so nothing is
        // skipped or repeated: 5000 records in 3 parts give 0 to 1666, 1666 to 3333 and 3333 to
        // 5000.
        const std::size_t first = n * p / parts;
        const std::size_t last = n * (p + 1) / parts;
        bodies[p] = runtime::records_text(records.subspan(first, last - first));
      });
    }
  }  // joined here
  std::string head;
  std::string tail;
  // Head and tail are the payload text around the record list; together with the runs and the
  // commas they must give exactly what to_json_text writes.
  runtime::append_payload_head(head, payload);
  runtime::append_payload_tail(tail, payload);
  std::vector<std::size_t> offsets(parts);
  std::size_t size = head.size();
  for (std::size_t p = 0; p < parts; ++p) {
    // Counted before the offset is taken, so offsets[p] is the first byte of the run and the comma
    // sits just before it. With a head of 10 bytes and runs of 5 and 7, the offsets are 10 and 16
    // and the size before the tail is 23.
    if (p > 0) ++size;  // the comma between runs
    offsets[p] = size;
    size += bodies[p].size();
  }
  size += tail.size();

  // The buffer starts uninitialised so that this thread does not touch every page first. The sizes
  // above must therefore add up exactly: any byte not covered by head, run, comma or tail would be
  // garbage in the stored text.
  PayloadText out{std::string(), std::make_unique_for_overwrite<char[]>(size), size};
  char* buffer = out.joined.get();
  std::copy(head.begin(), head.end(), buffer);
  std::copy(tail.begin(), tail.end(), buffer + size - tail.size());
  {
    std::vector<std::jthread> copiers;
    copiers.reserve(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      // Written by this thread while earlier copiers may still run; the byte lies between two
      // runs, so no copier touches it.
      if (p > 0) buffer[offsets[p] - 1] = ',';
      copiers.emplace_back([&, p] {
        std::copy(bodies[p].begin(), bodies[p].end(), buffer + offsets[p]);
        std::string().swap(bodies[p]);  // the run's memory goes back at once
      });
    }
  }  // joined here
  return out;
}

// Gives the real table name for use in SQL. repair_disposition_text returns a different word for
// the outbox and cannot stand in for it.
std::string_view repair_table(RepairDisposition disposition) {
  return disposition == RepairDisposition::kRepairJobs ? "repair_jobs" : "repair_job_outbox";
}

// Filled by position, so the order must match the payload struct's members. Swapping two of the
// same type would still compile and mix up the values; the same goes for the reverse conversion
// below.
runtime::FaceEmbeddingRecordPayload to_payload_record(const vector::FaceEmbeddingRecord& r) {
  return {r.face_appearance_id, r.video_id, r.source_id, r.face_id, r.timestamp, r.created_at, r.embedding};
}

vector::FaceEmbeddingRecord to_store_record(const runtime::FaceEmbeddingRecordPayload& r) {
  return {r.face_appearance_id, r.video_id, r.source_id, r.face_id, r.timestamp, r.created_at, r.embedding};
}

json::ReadStatus read_nullable_f64(json::ValueReader& v, double& out) {
  std::optional<double> value;
  auto s = v.read(value);
  // A null becomes NaN instead of an error, so a payload with a number that JSON cannot express
  // still loads. On a read error `out` keeps its old value.
  if (s) out = value.value_or(std::numeric_limits<double>::quiet_NaN());
  return s;
}

json::ReadStatus read_embedding(json::ValueReader& v, std::vector<float>& out) {
  // Elements are appended below, so old content has to go first.
  out.clear();
  return v.read_seq("a sequence", [&out](json::ValueReader& ev) -> json::ReadStatus {
    double value = 0;
    auto s = read_nullable_f64(ev, value);
    // Numbers are read as double and narrowed here, since the embedding is held as float; a null
    // element arrives as NaN and keeps its position, so the vector's length is unchanged.
    if (s) out.push_back(static_cast<float>(value));
    return s;
  });
}

json::ReadStatus read_payload_record(json::ValueReader& v, runtime::FaceEmbeddingRecordPayload& out) {
  return v.read_record("FaceEmbeddingRecordPayload", out,
                       [](json::ObjectReader& r, runtime::FaceEmbeddingRecordPayload& p) {
                         r.field("faceAppearanceId", p.face_appearance_id);
                         r.field("videoId", p.video_id);
                         r.field("sourceId", p.source_id);
                         r.field("faceId", p.face_id);
                         r.field("timestamp", p.timestamp, read_nullable_f64);
                         r.field("createdAt", p.created_at);
                         r.field("embedding", p.embedding, read_embedding);
                       });
}

// Collects the appearance ids of a video over every embedding table found under the path. An id
// present in several tables or rows is returned more than once, so a caller that needs unique ids
// must remove duplicates, as replay does with its set.
Result<std::vector<std::string>> list_stored_ids(const std::filesystem::path& lancedb_path,
                                                 std::string_view video_id) {
  std::vector<std::string> ids;
  std::error_code ec;
  // No directory means nothing to list, which is an empty answer and not an error. It also keeps
  // table discovery from running on a path that is not there.
  if (!std::filesystem::exists(lancedb_path, ec)) return ids;
  ZARVO_ASSIGN_OR_RETURN(auto names, vector::discover_face_embedding_tables(lancedb_path));
  // The id becomes part of the filter text, so it is escaped; a quote inside it would otherwise
  // end the literal early.
  const std::string filter = fmt::format("video_id = '{}'", vector::escape_lance_literal(video_id));
  for (const std::string& name : names) {
    ZARVO_ASSIGN_OR_RETURN(vector::FaceTableRef handle, vector::open_face_embeddings_table(lancedb_path, name, false));
    if (!handle) continue;
    // Held while the whole stream of this table is read, then released before the next table is
    // opened, so two table locks are not held at once.
    std::lock_guard<std::mutex> guard(handle->mu);
    ZARVO_ASSIGN_OR_RETURN(auto stream, handle->table.query(filter));
    while (true) {
      ZARVO_ASSIGN_OR_RETURN(auto batch, stream->next());
      // An empty batch marks the end of the stream, while a batch without the id column is merely
      // skipped.
      if (!batch) break;
      const auto* column = batch->utf8("face_appearance_id");
      if (!column) continue;
      for (const auto& id : *column) {
        if (id) ids.push_back(*id);
      }
    }
  }
  return ids;
}

// Removes a repair row whose sync went through. The library's SQLite
// overwrites freed pages with zeros by default; for a payload of a hundred
// megabytes that is the payload's size written again to the WAL and then to
// the file, for content whose vectors stay in the vector store anyway. FAST
// zeroes only what costs no extra I/O; the freed pages are the first the
// next write reuses. The connection's own setting is put back afterwards.
Status delete_finished_repair_row(db::sqlite::Connection& c, std::string_view table, std::string_view id,
                                  std::string_view video_id) {
  // Read before the change, since this value is the only record of what has to be put back.
  ZARVO_ASSIGN_OR_RETURN(auto secure_delete, c.fetch_scalar<std::int64_t>("PRAGMA secure_delete"));
  ZARVO_TRY(c.execute("PRAGMA secure_delete = FAST"));
  // The result is kept and not returned at once, so that a failed delete still passes through the
  // restore below. Kind and entity are matched as well as the id, so a row of another video is
  // never removed.
  auto done = c.execute(fmt::format("DELETE FROM {} WHERE id = ? AND kind = ? AND entity_id = ?", table), id,
                        kFaceEmbeddingSyncKind, video_id);
  // The setting reads back as 0, 1 or 2 but is written by name: "= 2" would
  // read as a plain true.
  const std::string_view previous = secure_delete == 0 ? "OFF" : secure_delete == 2 ? "FAST" : "ON";
  // A failed restore is only logged: the delete has already been decided, and its result is what
  // the caller gets.
  if (auto restored = c.execute(fmt::format("PRAGMA secure_delete = {}", previous)); !restored) {
    ZARVO_WARN(kLogTarget, "[save_results] Could not restore the connection's secure_delete setting: {}",
               restored.error().message());
  }
  if (!done) return std::unexpected(done.error());
  return ok();
}

// The records of the video's pending repair row, if one is queued.
Result<std::vector<runtime::FaceEmbeddingRecordPayload>> pending_repair_records(db::sqlite::Connection& c,
                                                                                 std::string_view video_id) {
  // The job table is asked first and the first readable payload wins, so the outbox counts only
  // when the job table has no row for the video or one that cannot be read.
  for (std::string_view table : {std::string_view("repair_jobs"), std::string_view("repair_job_outbox")}) {
    ZARVO_ASSIGN_OR_RETURN(auto row,
                           c.fetch_optional(fmt::format("SELECT payload_json FROM {} WHERE kind = ? AND entity_id = ?",
                                                        table),
                                            kFaceEmbeddingSyncKind, video_id));
    if (!row) continue;
    ZARVO_ASSIGN_OR_RETURN(std::string text, row->get<std::string>(std::size_t{0}));
    auto payload = read_face_embedding_sync_repair_payload(text);
    if (!payload) {
      ZARVO_WARN(kLogTarget, "[save_results] Unreadable face embedding repair payload for video {}: {}", video_id,
                 payload.error().message());
      // An unreadable payload is treated like a missing one, so that an old damaged row does not
      // make the new import fail.
      continue;
    }
    return std::move(payload->records);
  }
  return std::vector<runtime::FaceEmbeddingRecordPayload>{};
}

// Returned as a set because callers test many record ids against it.
Result<std::set<std::string>> appearance_ids(db::sqlite::Connection& c, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, c.fetch_all("SELECT id FROM face_appearances WHERE video_id = ?", video_id));
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(std::string id, row.get<std::string>(std::size_t{0}));
    ids.insert(std::move(id));
  }
  return ids;
}

void record_event_ignoring_errors(const ImportDbRoute& route, runtime::OperationalEventInput input) {
  // The event is written through the import's database route. `input` is captured by reference
  // because the log line below still needs its event type.
  auto done = route.write(kSyncWriteLabel, [&input](db::DbPool& pool) {
    return runtime::record_operational_event_with_pool(pool, input);
  });
  // A lost event must not change the outcome of an import whose rows are already committed, so the
  // failure ends in the debug log.
  if (!done) {
    ZARVO_DEBUG(kLogTarget, "[save_results] operational event {} not recorded: {}", input.event_type,
                done.error().message());
  }
}

// Carries one import through its three steps. The two optionals show how far it got: pending_ is
// set by prepare and repair_ by write_rows, and after_commit does nothing unless both are there.
class FaceRowsImportGroup final : public FaceImportGroup {
 public:
  explicit FaceRowsImportGroup(FaceVectorStore store) : store_(std::move(store)) {}

  Status prepare(const ImportPrepareContext& context) override;
  Status write_rows(const ImportTxContext& context) override;
  Status after_commit(const ImportPostCommitContext& context) override;

 private:
  // Returns whether the mirror ended without a failure.
  bool mirror(const ImportPostCommitContext& context);
  void rebuild_tracks(const ImportPostCommitContext& context, bool sync_ready);

  FaceVectorStore store_;
  // Copied in prepare because the later steps need it for the payload and the event.
  std::string video_path_;
  // Filled by prepare with the new records, then extended by write_rows with the carried ones;
  // mirror and the repair payload must see the same final content.
  std::optional<PendingFaceEmbeddingSync> pending_;
  // Names the repair row and the table it went to. mirror uses it without a check, relying on the
  // test in after_commit.
  std::optional<DurableEnqueueResult> repair_;
};

Status FaceRowsImportGroup::prepare(const ImportPrepareContext& context) {
  video_path_ = std::string(context.video_path);
  // Resolved before any row is written, so a library whose vector path cannot be found fails the
  // import early, with nothing to undo.
  auto lancedb_path = db::resolve_lancedb_path_from_db(context.pool);
  if (!lancedb_path) {
    return make_errorf(lancedb_path.error().kind(),
                       "Failed to prepare face embedding sync: could not resolve LanceDB path: {}",
                       lancedb_path.error().message());
  }
  PendingFaceEmbeddingSync pending;
  pending.lancedb_path = std::move(*lancedb_path);
  pending.records = build_face_embedding_records(context.video_id, context.snapshot.face_appearances);
  // A window is set only when the scope has a start; its end may be missing. Without a window,
  // mirror deletes all vectors of the video before storing.
  if (context.scope.window_start) {
    pending.window = vector::FaceEmbeddingTimeWindow{*context.scope.window_start, context.scope.window_end};
  }
  // Assigned last, so that a failed prepare does not leave a half-filled sync for the later steps.
  pending_ = std::move(pending);
  return ok();
}

Status FaceRowsImportGroup::write_rows(const ImportTxContext& context) {
  // Must come first: the set of live ids read further down has to show the table as this import
  // leaves it, with replaced rows gone and new ones present.
  ZARVO_TRY(write_face_rows_with_tx(context.tx, context.video_id, context.snapshot.face_appearances,
                                    context.scope.window_start, context.scope.window_end, &context.progress));
  if (!pending_) return ok();
  // Using the transaction's own connection ties the repair row to the face rows: both are
  // committed or neither is, so there are no committed rows without a record of the sync they
  // need.
  db::sqlite::Connection& connection = context.tx.connection();

  // An earlier import's sync may still be unrepaired; its records for rows
  // this import kept would be lost when its row is replaced, so they ride
  // along with this sync.
  ZARVO_ASSIGN_OR_RETURN(auto earlier, pending_repair_records(connection, context.video_id));
  if (!earlier.empty()) {
    // Read only when an earlier payload was found, since without one there is nothing to compare.
    ZARVO_ASSIGN_OR_RETURN(auto live, appearance_ids(connection, context.video_id));
    std::set<std::string> fresh;
    for (const auto& r : pending_->records) fresh.insert(r.face_appearance_id);
    for (const auto& r : earlier) {
      // With earlier records A, B and C, live rows B, C and D and new records C and D, only B is
      // carried: A has lost its row, and C already has a newer vector.
      if (live.contains(r.face_appearance_id) && !fresh.contains(r.face_appearance_id)) {
        pending_->carried.push_back(to_store_record(r));
      }
    }
  }

  // Built after the carried records were added, because the upsert below replaces the earlier row
  // and with it the only stored copy of those vectors.
  const auto payload = build_face_embedding_sync_repair_payload(context.video_id, video_path_, *pending_);
  auto enqueued = enqueue_face_embedding_sync_job_durable(connection, payload);
  // Reached only when both tables refused the job. Failing here stops the import before its
  // commit, so it does not finish without a way to repair the vectors.
  if (!enqueued) {
    return make_errorf(enqueued.error().kind(), "Failed to persist face embedding repair job: {}",
                       enqueued.error().message());
  }
  repair_ = std::move(*enqueued);
  return ok();
}

bool FaceRowsImportGroup::mirror(const ImportPostCommitContext& context) {
  const PendingFaceEmbeddingSync& pending = *pending_;
  const std::string video_id(context.video_id);
  nlohmann::json failures = nlohmann::json::array();

  // An empty scope stands for the whole video, a window for a part of it.
  std::optional<vector::FaceEmbeddingDeleteScope> scope;
  if (pending.window) scope = *pending.window;
  Status deleted = store_.delete_for_video(pending.lancedb_path, video_id, scope);
  // Carried records belong to rows this import kept, which a window delete may not reach. Their
  // old vectors are removed by id so that storing them again does not leave two. The second delete
  // runs only after the first succeeded, so at most one delete failure is reported.
  if (deleted && !pending.carried.empty()) {
    std::vector<std::string> ids;
    for (const auto& r : pending.carried) ids.push_back(r.face_appearance_id);
    deleted = store_.delete_for_video(pending.lancedb_path, video_id, vector::FaceEmbeddingDeleteScope(ids));
  }
  if (!deleted) {
    ZARVO_ERROR(kLogTarget, "[save_results] Failed to delete stale face embeddings from the vector store: {}",
                deleted.error().message());
    // The store step below still runs after a failed delete; a single failure of either kind is
    // enough to keep the repair row.
    failures.push_back({{"error", deleted.error().message()}, {"stage", "delete"}});
  }

  // Without carried records the pending list goes to the store as it is.
  std::vector<vector::FaceEmbeddingRecord> joined;
  if (!pending.carried.empty()) {
    joined.reserve(pending.records.size() + pending.carried.size());
    joined = pending.records;
    joined.insert(joined.end(), pending.carried.begin(), pending.carried.end());
  }
  const std::vector<vector::FaceEmbeddingRecord>& records = pending.carried.empty() ? pending.records : joined;
  // An import without faces skips the store, yet still counts as a success when the delete worked,
  // and its repair row is removed.
  if (!records.empty()) {
    if (auto stored = store_.store(pending.lancedb_path, records); !stored) {
      ZARVO_ERROR(kLogTarget, "[save_results] Failed to store face embeddings in the vector store: {}",
                  stored.error().message());
      failures.push_back(
          {{"error", stored.error().message()}, {"recordCount", records.size()}, {"stage", "store"}});
    } else {
      ZARVO_INFO(kLogTarget, "[save_results] Stored {} face embeddings in the vector store", records.size());
    }
  }

  if (failures.empty()) {
    // The vectors match the rows: the repair row written with them is done.
    auto removed = context.db.write(kSyncWriteLabel, [this, &video_id](db::DbPool& pool) -> Status {
      // The import's transaction has ended by now, so the delete takes a connection of its own
      // from the pool.
      ZARVO_ASSIGN_OR_RETURN(db::PooledConnection lease, pool.acquire());
      return delete_finished_repair_row(lease.connection(), repair_table(repair_->disposition), repair_->id,
                                        video_id);
    });
    // Only a warning, and the result stays true: the vectors are in place, and a leftover row
    // means no more than that the same sync may be run again.
    if (!removed) {
      ZARVO_WARN(kLogTarget, "[save_results] Could not remove the finished face embedding repair job {}: {}",
                 repair_->id, removed.error().message());
    }
    return true;
  }

  // Woken only on failure, when the row is committed and the worker has something to do.
  runtime::notify_repair_worker();
  // Uses the same pending data as the stored payload, so the event and the repair row describe the
  // same records, carried ones included.
  const auto payload = build_face_embedding_sync_repair_payload(video_id, video_path_, pending);
  const bool outbox = repair_->disposition == RepairDisposition::kOutbox;
  // The persisted flag is fixed to true because this point is reached only with a repair row
  // written; the repair id and disposition tell where to find it.
  nlohmann::json details = {
      {"videoId", video_id},
      {"videoPath", video_path_},
      {"failures", failures},
      {"repairPersisted", true},
      {"repairDisposition", repair_disposition_text(repair_->disposition)},
      {"repairId", repair_->id},
      {"repairPersistError", nullptr},
      {"recordCount", payload.records.size()},
      {"repairPayload", runtime::to_json_value(payload)},
  };
  runtime::OperationalEventInput event;
  event.category = runtime::ObservabilityEventCategory::kIngestion;
  event.severity = runtime::ObservabilityEventSeverity::kWarning;
  event.event_type = "face_embedding_sync_partial_failure";
  event.video_id = video_id;
  event.message = outbox ? "Face embedding sync to the vector store failed after the SQLite commit; the repair "
                           "job was stored in the durable outbox"
                         : "Face embedding sync to the vector store failed after the SQLite commit; a repair job "
                           "was queued";
  event.details = std::move(details);
  record_event_ignoring_errors(context.db, std::move(event));
  return false;
}

// Only records that a rebuild was left out, and does nothing when the sync is ready. The rebuild
// itself is started from after_commit.
void FaceRowsImportGroup::rebuild_tracks(const ImportPostCommitContext& context, bool sync_ready) {
  const std::string video_id(context.video_id);
  if (!sync_ready) {
    runtime::OperationalEventInput event;
    event.category = runtime::ObservabilityEventCategory::kIngestion;
    event.severity = runtime::ObservabilityEventSeverity::kWarning;
    event.event_type = "face_track_rebuild_skipped";
    event.video_id = video_id;
    event.message =
        "Face track rebuild was skipped because the face sync to the vector store did not complete successfully";
    event.details = nlohmann::json{{"faceSyncReady", false}, {"videoId", video_id}};
    record_event_ignoring_errors(context.db, std::move(event));
  }
}

Status FaceRowsImportGroup::after_commit(const ImportPostCommitContext& context) {
  // Either one missing means an earlier step did not get that far, so there is no sync to carry
  // out and no repair row to settle.
  if (!pending_ || !repair_) return ok();
  const bool sync_ready = mirror(context);
  if (!sync_ready) {
    rebuild_tracks(context, false);
    // A failed mirror is not a failed import: the rows are committed, and the repair row asks for
    // both the sync and the track rebuild.
    return ok();
  }
  // Resolved from the database again for the rebuild; an error here is returned, unlike a failure
  // of the rebuild itself.
  auto lancedb_path = db::resolve_lancedb_path_from_db(context.db.read_pool());
  if (!lancedb_path) {
    return make_errorf(lancedb_path.error().kind(),
                       "Failed to rebuild face tracks: could not resolve LanceDB path: {}",
                       lancedb_path.error().message());
  }
  const std::string video_id(context.video_id);
  // The rebuild changes the database, so it goes through the writer route under its own label,
  // separate from the sync.
  auto rebuilt = context.db.write(kRebuildWriteLabel, [&](db::DbPool& pool) -> Status {
    return store_.rebuild_tracks(pool, *lancedb_path, video_id);
  });
  // The error is handed to the open set log and the import still succeeds, since rows and vectors
  // are both in place.
  if (!rebuilt) vector::try_log_open_set_failure(video_id, rebuilt.error());
  return ok();
}

}  // namespace

// Binds the callables to the real vector functions. The group and replay reach the store mostly
// through them, so another set can be passed in without changing either.
FaceVectorStore real_face_vector_store() {
  FaceVectorStore store;
  store.delete_for_video = [](const std::filesystem::path& path, std::string_view video_id,
                              const std::optional<vector::FaceEmbeddingDeleteScope>& scope) -> Status {
    // No scope means the whole video and needs a different function; a scope is passed on as
    // either a window or a list of ids.
    if (!scope) return vector::delete_face_embeddings_for_video(path, video_id);
    return vector::delete_face_embeddings_for_video_in_scope(path, video_id, *scope);
  };
  store.store = [](const std::filesystem::path& path, const std::vector<vector::FaceEmbeddingRecord>& records) {
    return vector::store_face_embeddings(path, records);
  };
  store.list_appearance_ids = list_stored_ids;
  store.rebuild_tracks = [](db::DbPool& pool, const std::filesystem::path& path, std::string_view video_id) -> Status {
    auto summary = vector::rebuild_tracks_and_match_open_set(pool, path, video_id);
    // Callers need only success or failure, so the summary is dropped and the error passed on.
    if (!summary) return std::unexpected(summary.error());
    return ok();
  };
  return store;
}

// Puts everything a later replay needs into one value, so it can run without the import's
// snapshot.
runtime::FaceEmbeddingSyncRepairPayloadV1 build_face_embedding_sync_repair_payload(
    std::string_view video_id, std::string_view video_path, const PendingFaceEmbeddingSync& pending) {
  runtime::FaceEmbeddingSyncRepairPayloadV1 payload;
  payload.version = 1;
  payload.video_id = std::string(video_id);
  payload.video_path = std::string(video_path);
  // Replay opens this stored path and does not resolve it again.
  payload.lancedb_path = pending.lancedb_path.string();
  // New records first, then carried ones, as mirror joins them. The two groups share no id,
  // because write_rows carries only ids without a new record.
  for (const auto& r : pending.records) payload.records.push_back(to_payload_record(r));
  for (const auto& r : pending.carried) payload.records.push_back(to_payload_record(r));
  // Always requested: when the sync fails, the import skips its own track rebuild, so the replay
  // has to make up for it.
  payload.rebuild_tracks = true;
  return payload;
}

// Counterpart of the text built by payload_text. Records go through the local readers, so null
// timestamps and embedding values load as NaN and do not make the payload unreadable.
Result<runtime::FaceEmbeddingSyncRepairPayloadV1> read_face_embedding_sync_repair_payload(std::string_view text) {
  return json::read_record<runtime::FaceEmbeddingSyncRepairPayloadV1>(
      text, "FaceEmbeddingSyncRepairPayloadV1",
      [](json::ObjectReader& r, runtime::FaceEmbeddingSyncRepairPayloadV1& p) {
        r.field("version", p.version);
        r.field("videoId", p.video_id);
        r.field("videoPath", p.video_path);
        r.field("lancedbPath", p.lancedb_path);
        r.field("records", p.records, json::seq_of(read_payload_record));
        r.field("rebuildTracks", p.rebuild_tracks);
      });
}

// The wording used in event details. It is not a table name for the outbox case; repair_table
// gives that.
std::string_view repair_disposition_text(RepairDisposition disposition) {
  return disposition == RepairDisposition::kRepairJobs ? "repair_jobs" : "outbox";
}

Result<std::string> upsert_repair_job(db::sqlite::Connection& connection, std::string_view kind,
                                      std::string_view entity_id, std::int64_t schema_version,
                                      std::string_view payload_json, std::int64_t max_attempts,
                                      std::optional<std::int64_t> legacy_event_id) {
  // One reading serves run_after_ts, created_at and updated_at, so a new job is due at once and
  // its times agree. When the row already exists, created_at keeps its older value.
  const std::int64_t now = base::now_ms_i64();
  ZARVO_TRY(connection.execute(kUpsertRepairJobSql, base::uuid_v4(), kind, schema_version, entity_id, payload_json,
                               max_attempts, now, legacy_event_id, now, now));
  // The id is read back because a conflict keeps the existing row's id, and the one generated
  // above is then not stored anywhere.
  return connection.fetch_scalar<std::string>("SELECT id FROM repair_jobs WHERE kind = ? AND entity_id = ?", kind,
                                              entity_id);
}

Result<std::string> upsert_repair_job_outbox(db::sqlite::Connection& connection, std::string_view kind,
                                             std::string_view entity_id, std::int64_t schema_version,
                                             std::string_view payload_json, std::int64_t max_attempts,
                                             std::string_view last_error,
                                             std::optional<std::int64_t> legacy_event_id) {
  const std::int64_t now = base::now_ms_i64();
  // A limit of 0 or below is stored as 1, so an outbox row allows at least one attempt.
  ZARVO_TRY(connection.execute(kUpsertOutboxSql, base::uuid_v4(), kind, schema_version, entity_id, payload_json,
                               std::max<std::int64_t>(1, max_attempts), now, last_error, legacy_event_id, now,
                               now));
  // As with the job table, an existing row keeps its id, so it has to be looked up.
  return connection.fetch_scalar<std::string>("SELECT id FROM repair_job_outbox WHERE kind = ? AND entity_id = ?",
                                              kind, entity_id);
}

Result<std::string> upsert_repair_job_with_pool(const db::DbPool& pool, std::string_view kind,
                                                std::string_view entity_id, std::int64_t schema_version,
                                                std::string_view payload_json, std::int64_t max_attempts,
                                                std::optional<std::int64_t> legacy_event_id) {
  // Takes its own connection, so this write is not part of any transaction the caller has open;
  // the lease lasts until the id has been read back.
  ZARVO_ASSIGN_OR_RETURN(db::PooledConnection lease, pool.acquire());
  return upsert_repair_job(lease.connection(), kind, entity_id, schema_version, payload_json, max_attempts,
                           legacy_event_id);
}

Result<std::string> upsert_repair_job_outbox_with_pool(const db::DbPool& pool, std::string_view kind,
                                                       std::string_view entity_id, std::int64_t schema_version,
                                                       std::string_view payload_json, std::int64_t max_attempts,
                                                       std::string_view last_error,
                                                       std::optional<std::int64_t> legacy_event_id) {
  // Same terms as the job variant: a separate connection, held for both the write and the lookup.
  ZARVO_ASSIGN_OR_RETURN(db::PooledConnection lease, pool.acquire());
  return upsert_repair_job_outbox(lease.connection(), kind, entity_id, schema_version, payload_json, max_attempts,
                                  last_error, legacy_event_id);
}

Result<DurableEnqueueResult> enqueue_face_embedding_sync_job_durable(
    db::sqlite::Connection& connection, const runtime::FaceEmbeddingSyncRepairPayloadV1& payload) {
  // Kept in a named local because `json` only points into it and is used for both attempts; the
  // text can be very large, so it is built once.
  const PayloadText text = payload_text(payload);
  const std::string_view json = text.view();
  auto job = upsert_repair_job(connection, kFaceEmbeddingSyncKind, payload.video_id, payload.version, json,
                               kRepairJobMaxAttempts, std::nullopt);
  // The job table is the normal place; the outbox is tried only when this write failed.
  if (job) return DurableEnqueueResult{std::move(*job), RepairDisposition::kRepairJobs};
  // The first error's message is stored with the row. If the outbox refuses too, its own error is
  // what the caller receives.
  ZARVO_ASSIGN_OR_RETURN(std::string id,
                         upsert_repair_job_outbox(connection, kFaceEmbeddingSyncKind, payload.video_id,
                                                  payload.version, json, kRepairOutboxMaxAttempts,
                                                  job.error().message(), std::nullopt));
  return DurableEnqueueResult{std::move(id), RepairDisposition::kOutbox};
}

Result<DurableEnqueueResult> enqueue_face_embedding_sync_job_durable_with_pool(
    const db::DbPool& pool, const runtime::FaceEmbeddingSyncRepairPayloadV1& payload) {
  ZARVO_ASSIGN_OR_RETURN(db::PooledConnection lease, pool.acquire());
  ZARVO_ASSIGN_OR_RETURN(auto result, enqueue_face_embedding_sync_job_durable(lease.connection(), payload));
  // Woken after the row is written. The variant that takes a connection leaves this to its caller,
  // because inside an open transaction the worker could not see the row yet.
  runtime::notify_repair_worker();
  return result;
}

// Redoes a sync from its stored payload. The payload may be old, so the current face rows decide
// what is kept, and the payload only supplies vectors. Running it again with the same payload
// leads to the same stored set.
Status replay_face_embedding_sync(db::DbPool& pool, const runtime::FaceEmbeddingSyncRepairPayloadV1& payload,
                                  const FaceVectorStore& store) {
  const std::filesystem::path lancedb_path(payload.lancedb_path);
  const std::string& video_id = payload.video_id;
  std::set<std::string> live;
  {
    // Released before the rebuild, which takes connections of its own.
    ZARVO_ASSIGN_OR_RETURN(db::PooledConnection lease, pool.acquire());
    ZARVO_ASSIGN_OR_RETURN(live, appearance_ids(lease.connection(), video_id));
  }
  std::set<std::string> rewritten;
  // Every id in the payload counts here, including those whose row is gone; these are deleted
  // below but not stored again.
  for (const auto& r : payload.records) rewritten.insert(r.face_appearance_id);

  // Only the vectors the records replace and those of vanished rows go;
  // the vectors of rows outside the original run stay where they are.
  ZARVO_ASSIGN_OR_RETURN(auto stored, store.list_appearance_ids(lancedb_path, video_id));
  std::set<std::string> doomed;
  for (const std::string& id : stored) {
    // With A, B and C stored, B and C live and only C in the payload, A goes because its row
    // vanished and C goes to be rewritten, while B keeps its vector.
    if (!live.contains(id) || rewritten.contains(id)) doomed.insert(id);
  }
  // Skipped when nothing is doomed, so the store is not asked to delete by an empty id list.
  if (!doomed.empty()) {
    const vector::FaceEmbeddingDeleteScope scope(std::vector<std::string>(doomed.begin(), doomed.end()));
    // An error ends the replay before anything is stored, so new vectors are not added beside old
    // ones that should have gone.
    ZARVO_TRY(store.delete_for_video(lancedb_path, video_id, scope));
  }
  std::vector<vector::FaceEmbeddingRecord> records;
  records.reserve(payload.records.size());
  for (const auto& r : payload.records) {
    // A row removed since the payload was written must not get its vector back.
    if (live.contains(r.face_appearance_id)) records.push_back(to_store_record(r));
  }
  // If this fails after the delete, the payload still holds the removed vectors, so a further
  // replay can put them back.
  if (!records.empty()) ZARVO_TRY(store.store(lancedb_path, records));

  if (payload.rebuild_tracks) {
    // A failed rebuild is handed to the open set log and the replay still reports success, because
    // the vectors themselves are in place.
    if (auto rebuilt = store.rebuild_tracks(pool, lancedb_path, video_id); !rebuilt) {
      vector::try_log_open_set_failure(video_id, rebuilt.error());
    }
  }
  return ok();
}

// The group takes over the callables and keeps them for its lifetime, so whatever they capture
// must live as long as the group.
std::unique_ptr<FaceImportGroup> make_face_import_group(FaceVectorStore store) {
  return std::make_unique<FaceRowsImportGroup>(std::move(store));
}

void add_face_import_hooks(ImportHooks& hooks) {
  // A factory and not a shared group: each call gives a new object, because a group holds the
  // pending records and repair row of one import.
  hooks.make_face_group = [] { return make_face_import_group(); };
}

}  // namespace zarvo::ingestion::persist
