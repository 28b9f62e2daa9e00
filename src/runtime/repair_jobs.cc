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

// The text forms written straight into one string: a payload holds a whole
// video's embeddings (tens of megabytes), too many values for a tree first.
// The output is byte for byte that of json::dump on the ordered trees above.
void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

void append_number_or_null(std::string& out, double x) {
  if (std::isfinite(x)) {
    out += json::format_f64(x);
  } else {
    out += "null";
  }
}

void append_record_text(std::string& out, const FaceEmbeddingRecordPayload& r) {
  out += "{\"faceAppearanceId\":";
  json::append_quoted(out, r.face_appearance_id);
  out += ",\"videoId\":";
  json::append_quoted(out, r.video_id);
  out += ",\"sourceId\":";
  append_text_or_null(out, r.source_id);
  out += ",\"faceId\":";
  append_text_or_null(out, r.face_id);
  out += ",\"timestamp\":";
  append_number_or_null(out, r.timestamp);
  out += ",\"createdAt\":";
  append_text_or_null(out, r.created_at);
  out += ",\"embedding\":[";
  for (std::size_t i = 0; i < r.embedding.size(); ++i) {
    if (i > 0) out += ',';
    out += json::format_f32_as_f64(r.embedding[i]);  // "null" when not finite
  }
  out += "]}";
}

std::atomic<RepairWorkerNotify*> g_notify{nullptr};

}  // namespace

std::string to_json_text(const FaceEmbeddingRecordPayload& record) {
  return json::dump(ordered_record(record));
}

std::string to_json_text(const FaceEmbeddingSyncRepairPayloadV1& payload) {
  std::size_t values = 0;
  for (const auto& r : payload.records) values += r.embedding.size();
  std::string out;
  // About twelve characters a value: one allocation instead of a doubling
  // series of copies of a text that can reach a hundred megabytes.
  out.reserve(256 + payload.records.size() * 200 + values * 12);
  out += "{\"version\":" + std::to_string(payload.version) + ",\"videoId\":";
  json::append_quoted(out, payload.video_id);
  out += ",\"videoPath\":";
  json::append_quoted(out, payload.video_path);
  out += ",\"lancedbPath\":";
  json::append_quoted(out, payload.lancedb_path);
  out += ",\"records\":[";
  for (std::size_t i = 0; i < payload.records.size(); ++i) {
    if (i > 0) out += ',';
    append_record_text(out, payload.records[i]);
  }
  out += "],\"rebuildTracks\":";
  out += payload.rebuild_tracks ? "true" : "false";
  out += '}';
  return out;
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
