#include "runtime/repair_jobs.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/time.h"

namespace zarvo::runtime {
namespace {

template <typename Json>
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <typename Json>
Json finite_or_null(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

nlohmann::ordered_json ordered_record(const FaceEmbeddingRecordPayload& r) {
  using J = nlohmann::ordered_json;
  J embedding = J::array();
  for (float x : r.embedding) embedding.push_back(finite_or_null<J>(json::f32_to_json_double(x)));
  J out = J::object();
  out["faceAppearanceId"] = r.face_appearance_id;
  out["videoId"] = r.video_id;
  out["sourceId"] = optional_text<J>(r.source_id);
  out["faceId"] = optional_text<J>(r.face_id);
  out["timestamp"] = finite_or_null<J>(r.timestamp);
  out["createdAt"] = optional_text<J>(r.created_at);
  out["embedding"] = std::move(embedding);
  return out;
}

nlohmann::ordered_json ordered_payload(const FaceEmbeddingSyncRepairPayloadV1& p) {
  using J = nlohmann::ordered_json;
  J records = J::array();
  for (const auto& r : p.records) records.push_back(ordered_record(r));
  J out = J::object();
  out["version"] = p.version;
  out["videoId"] = p.video_id;
  out["videoPath"] = p.video_path;
  out["lancedbPath"] = p.lancedb_path;
  out["records"] = std::move(records);
  out["rebuildTracks"] = p.rebuild_tracks;
  return out;
}

std::atomic<RepairWorkerNotify*> g_notify{nullptr};

}  // namespace

std::string to_json_text(const FaceEmbeddingRecordPayload& record) {
  return json::dump(ordered_record(record));
}

std::string to_json_text(const FaceEmbeddingSyncRepairPayloadV1& payload) {
  return json::dump(ordered_payload(payload));
}

nlohmann::json to_json_value(const FaceEmbeddingRecordPayload& r) {
  using J = nlohmann::json;
  J embedding = J::array();
  for (float x : r.embedding) embedding.push_back(finite_or_null<J>(static_cast<double>(x)));
  return J{{"faceAppearanceId", r.face_appearance_id},
           {"videoId", r.video_id},
           {"sourceId", optional_text<J>(r.source_id)},
           {"faceId", optional_text<J>(r.face_id)},
           {"timestamp", finite_or_null<J>(r.timestamp)},
           {"createdAt", optional_text<J>(r.created_at)},
           {"embedding", std::move(embedding)}};
}

nlohmann::json to_json_value(const FaceEmbeddingSyncRepairPayloadV1& p) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& r : p.records) records.push_back(to_json_value(r));
  return nlohmann::json{{"version", p.version},          {"videoId", p.video_id},
                        {"videoPath", p.video_path},      {"lancedbPath", p.lancedb_path},
                        {"records", std::move(records)},  {"rebuildTracks", p.rebuild_tracks}};
}


void RepairWorkerNotify::notify_one() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

void RepairWorkerNotify::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_; });
  pending_ = false;
}

bool RepairWorkerNotify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

RepairWorkerNotify& repair_worker_notify() {
  static RepairWorkerNotify notify;
  static const bool published = (g_notify.store(&notify), true);
  (void)published;
  return notify;
}

void notify_repair_worker() {
  if (RepairWorkerNotify* notify = g_notify.load()) notify->notify_one();
}

bool repair_worker_notify_exists() { return g_notify.load() != nullptr; }

}  // namespace zarvo::runtime
