// Payloads of the "face_embedding_sync" repair job: everything needed to
// mirror one video's face vectors to the vector store again, in a compact
// text form (the stored job payload) and a value-tree form (event details).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarvo::runtime {

// One face embedding to write again; a field-for-field copy of the vector
// store's face-embedding record.
struct FaceEmbeddingRecordPayload {
  std::string face_appearance_id;
  std::string video_id;
  std::optional<std::string> source_id;
  std::optional<std::string> face_id;
  double timestamp = 0.0;
  std::optional<std::string> created_at;
  std::vector<float> embedding;
};

struct FaceEmbeddingSyncRepairPayloadV1 {
  std::uint32_t version = 1;
  std::string video_id;
  std::string video_path;
  std::string lancedb_path;
  std::vector<FaceEmbeddingRecordPayload> records;
  bool rebuild_tracks = true;
};

// Compact JSON in declared key order; non-finite floats are null.
std::string to_json_text(const FaceEmbeddingRecordPayload& record);
std::string to_json_text(const FaceEmbeddingSyncRepairPayloadV1& payload);
// The payload text in pieces, for writers that build the records' part on
// several threads: head, then the records (comma separated), then tail
// make to_json_text. The head and tail ignore `payload.records`.
void append_payload_head(std::string& out, const FaceEmbeddingSyncRepairPayloadV1& payload);
void append_records_text(std::string& out, std::span<const FaceEmbeddingRecordPayload> records);
void append_payload_tail(std::string& out, const FaceEmbeddingSyncRepairPayloadV1& payload);
std::string records_text(std::span<const FaceEmbeddingRecordPayload> records);
// Value trees (keys sorted); embedding values widened to 64 bits as they are.
nlohmann::json to_json_value(const FaceEmbeddingRecordPayload& record);
nlohmann::json to_json_value(const FaceEmbeddingSyncRepairPayloadV1& payload);

// Wakes one repair worker; when none waits, one wake-up stays pending (more
// do not pile up) so the next wait returns at once.
class RepairWorkerNotify {
 public:
  void notify_one();
  void wait();
  // As wait(), giving up after `timeout`; true when a wake-up was taken.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The process-wide signal, created by the first (worker) call.
RepairWorkerNotify& repair_worker_notify();
// Wakes the worker when the signal exists; never creates it, never blocks.
void notify_repair_worker();
bool repair_worker_notify_exists();

}  // namespace zarvo::runtime
