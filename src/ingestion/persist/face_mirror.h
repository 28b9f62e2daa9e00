// The face-vector mirror of an import: after the face rows have committed,
// the video's face vectors in the vector store are brought in line with them.
//
// The vector store is not part of the database transaction, so the import
// writes the whole sync as a durable repair row ("face_embedding_sync", in
// `repair_jobs` or, failing that, `repair_job_outbox`) inside its
// transaction and removes it only after a clean mirror. Whatever happens
// after the commit (an error, a crash between delete and store), the row
// holds what `replay_face_embedding_sync` needs to finish the job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "ingestion/persist/import_hooks.h"
#include "runtime/repair_jobs.h"
#include "vector/faces/face_embeddings.h"

namespace zarvo::ingestion::persist {

inline constexpr std::string_view kFaceEmbeddingSyncKind = "face_embedding_sync";
inline constexpr std::int64_t kRepairJobMaxAttempts = 5;
inline constexpr std::int64_t kRepairOutboxMaxAttempts = 10;

// The vector-store operations the mirror and the replay use; tests replace
// them to make the store fail.
struct FaceVectorStore {
  // Without a scope, every face vector of the video.
  std::function<Status(const std::filesystem::path&, std::string_view video_id,
                       const std::optional<vector::FaceEmbeddingDeleteScope>& scope)>
      delete_for_video;
  std::function<Status(const std::filesystem::path&, const std::vector<vector::FaceEmbeddingRecord>&)> store;
  // Appearance ids of the video's stored vectors, in every face table.
  std::function<Result<std::vector<std::string>>(const std::filesystem::path&, std::string_view video_id)>
      list_appearance_ids;
  // The video's face tracks and identity matches, rebuilt from its vectors.
  std::function<Status(db::DbPool&, const std::filesystem::path&, std::string_view video_id)> rebuild_tracks;
};

FaceVectorStore real_face_vector_store();

// Built before the transaction and consumed after the commit.
struct PendingFaceEmbeddingSync {
  std::filesystem::path lancedb_path;
  std::vector<vector::FaceEmbeddingRecord> records;
  // The part of the video the mirror replaces; whole video when absent.
  std::optional<vector::FaceEmbeddingTimeWindow> window;
  // Records of an earlier, still unrepaired sync of the video whose rows
  // this import kept; they are stored again with the new ones.
  std::vector<vector::FaceEmbeddingRecord> carried;
};

runtime::FaceEmbeddingSyncRepairPayloadV1 build_face_embedding_sync_repair_payload(
    std::string_view video_id, std::string_view video_path, const PendingFaceEmbeddingSync& pending);

// The stored payload text back as a payload; errors in the strict reader's
// wording.
Result<runtime::FaceEmbeddingSyncRepairPayloadV1> read_face_embedding_sync_repair_payload(std::string_view text);

enum class RepairDisposition { kRepairJobs, kOutbox };
std::string_view repair_disposition_text(RepairDisposition disposition);  // "repair_jobs" / "outbox"

struct DurableEnqueueResult {
  std::string id;
  RepairDisposition disposition = RepairDisposition::kRepairJobs;
};

// Upserts on (kind, entity id): a second call resets the row to a fresh
// queued job and keeps its id and created_at. Returns the row's id.
Result<std::string> upsert_repair_job(db::sqlite::Connection& connection, std::string_view kind,
                                      std::string_view entity_id, std::int64_t schema_version,
                                      std::string_view payload_json, std::int64_t max_attempts,
                                      std::optional<std::int64_t> legacy_event_id);
Result<std::string> upsert_repair_job_outbox(db::sqlite::Connection& connection, std::string_view kind,
                                             std::string_view entity_id, std::int64_t schema_version,
                                             std::string_view payload_json, std::int64_t max_attempts,
                                             std::string_view last_error,
                                             std::optional<std::int64_t> legacy_event_id);
Result<std::string> upsert_repair_job_with_pool(const db::DbPool& pool, std::string_view kind,
                                                std::string_view entity_id, std::int64_t schema_version,
                                                std::string_view payload_json, std::int64_t max_attempts,
                                                std::optional<std::int64_t> legacy_event_id);
Result<std::string> upsert_repair_job_outbox_with_pool(const db::DbPool& pool, std::string_view kind,
                                                       std::string_view entity_id, std::int64_t schema_version,
                                                       std::string_view payload_json, std::int64_t max_attempts,
                                                       std::string_view last_error,
                                                       std::optional<std::int64_t> legacy_event_id);

// The repair jobs table, else the outbox; fails only when both refuse (with
// the outbox's error). Does not wake the worker.
Result<DurableEnqueueResult> enqueue_face_embedding_sync_job_durable(
    db::sqlite::Connection& connection, const runtime::FaceEmbeddingSyncRepairPayloadV1& payload);
// The same on a pool, waking the repair worker on success.
Result<DurableEnqueueResult> enqueue_face_embedding_sync_job_durable_with_pool(
    const db::DbPool& pool, const runtime::FaceEmbeddingSyncRepairPayloadV1& payload);

// Brings the video's face vectors to what a clean mirror stores: the
// payload's records, and no vector of an appearance that is no longer in
// `face_appearances`; other vectors stay. Then rebuilds the video's tracks
// when the payload asks for it (a rebuild failure is logged, not returned).
// Safe to run again after any failure.
Status replay_face_embedding_sync(db::DbPool& pool, const runtime::FaceEmbeddingSyncRepairPayloadV1& payload,
                                  const FaceVectorStore& store = real_face_vector_store());

// The face group of the import: rows, repair row, mirror, track rebuild.
std::unique_ptr<FaceImportGroup> make_face_import_group(FaceVectorStore store = real_face_vector_store());

// Sets the import's face group to make_face_import_group with the real store.
void add_face_import_hooks(ImportHooks& hooks);

}  // namespace zarvo::ingestion::persist
