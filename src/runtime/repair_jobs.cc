#include "runtime/repair_jobs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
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

// The most characters write_f32_as_f64 writes for one value.
constexpr std::size_t kMaxF32Text = 32;

// json::format_f32_as_f64 laid out straight into `w` (room for kMaxF32Text
// characters) from the same shortest f32 digits, without the temporaries of
// the general writer: a payload holds millions of these values. Values from
// 2^24 up, where the general writer takes a detour through a double, go to
// it. Returns the end of the text.
char* write_f32_as_f64(char* w, float x) {
  if (!std::isfinite(x)) return std::copy_n("null", 4, w);
  if (x == 0) return std::signbit(x) ? std::copy_n("-0.0", 4, w) : std::copy_n("0.0", 3, w);
  if (std::fabs(x) >= 16777216.0f) {
    const std::string text = json::format_f32_as_f64(x);
    return std::copy_n(text.data(), std::min(text.size(), kMaxF32Text), w);
  }
  // "[-]d[.ddd]e±XX": at most nine digits, a two-digit exponent for f32.
  char sci[24];
  const char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *w++ = *p++;
  char digits[12];
  int length = 0;
  digits[length++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[length++] = *p++;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  const int kk = exponent + 1;  // value = 0.digits * 10^kk

  if (kk > -5) {  // below 2^24 kk never reaches the upper bound of the plain form
    if (kk <= 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -kk; ++i) *w++ = '0';
      w = std::copy_n(digits, length, w);
    } else if (kk >= length) {
      w = std::copy_n(digits, length, w);
      for (int i = length; i < kk; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      w = std::copy_n(digits, kk, w);
      *w++ = '.';
      w = std::copy_n(digits + kk, length - kk, w);
    }
    return w;
  }
  *w++ = digits[0];
  if (length > 1) {
    *w++ = '.';
    w = std::copy_n(digits + 1, length - 1, w);
  }
  *w++ = 'e';
  return std::to_chars(w, w + 8, kk - 1).ptr;
}

// The embedding's values, comma separated, appended in one resize.
void append_embedding_text(std::string& out, const std::vector<float>& embedding) {
  if (embedding.empty()) return;
  const std::size_t start = out.size();
  if (out.capacity() < start + embedding.size() * (kMaxF32Text + 1)) {
    out.reserve(std::max(out.capacity() * 2, start + embedding.size() * (kMaxF32Text + 1)));
  }
  out.resize_and_overwrite(start + embedding.size() * (kMaxF32Text + 1), [&](char* buf, std::size_t) {
    char* w = buf + start;
    for (std::size_t i = 0; i < embedding.size(); ++i) {
      if (i > 0) *w++ = ',';
      w = write_f32_as_f64(w, embedding[i]);
    }
    return static_cast<std::size_t>(w - buf);
  });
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
  append_embedding_text(out, r.embedding);
  out += "]}";
}

// One allocation instead of a doubling series of copies of a text that can
// reach a hundred megabytes. A unit vector's values take twelve or thirteen
// characters with their comma; pages reserved and never written cost nothing.
std::size_t estimated_text_size(std::span<const FaceEmbeddingRecordPayload> records) {
  std::size_t size = 0;
  for (const auto& r : records) {
    size += 200 + r.face_appearance_id.size() + r.video_id.size() + r.embedding.size() * 14;
  }
  return size;
}

std::atomic<RepairWorkerNotify*> g_notify{nullptr};

}  // namespace

std::string to_json_text(const FaceEmbeddingRecordPayload& record) {
  return json::dump(ordered_record(record));
}

std::string to_json_text(const FaceEmbeddingSyncRepairPayloadV1& payload) {
  std::string out;
  out.reserve(256 + payload.video_path.size() + payload.lancedb_path.size() +
              estimated_text_size(payload.records));
  append_payload_head(out, payload);
  append_records_text(out, payload.records);
  append_payload_tail(out, payload);
  return out;
}

void append_payload_head(std::string& out, const FaceEmbeddingSyncRepairPayloadV1& payload) {
  out += "{\"version\":" + std::to_string(payload.version) + ",\"videoId\":";
  json::append_quoted(out, payload.video_id);
  out += ",\"videoPath\":";
  json::append_quoted(out, payload.video_path);
  out += ",\"lancedbPath\":";
  json::append_quoted(out, payload.lancedb_path);
  out += ",\"records\":[";
}

void append_records_text(std::string& out, std::span<const FaceEmbeddingRecordPayload> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    append_record_text(out, records[i]);
  }
}

void append_payload_tail(std::string& out, const FaceEmbeddingSyncRepairPayloadV1& payload) {
  out += "],\"rebuildTracks\":";
  out += payload.rebuild_tracks ? "true" : "false";
  out += '}';
}

std::string records_text(std::span<const FaceEmbeddingRecordPayload> records) {
  std::string out;
  out.reserve(estimated_text_size(records));
  append_records_text(out, records);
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
