// The value types a static camera scan takes and gives: the request, the
// response with its events, the cache record and key input, and the progress
// payload, with their compact JSON forms and the strict reading of what the
// cache stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::static_scan {

enum class StaticCameraScanMode { kUniform, kKeyframes };
enum class StaticCameraScanExecutionMode { kAuto, kSinglePass, kParallelChunks };
enum class StaticCameraScanHardwareDecode { kAuto, kOff };
enum class StaticCameraScanCacheStatus { kDisabled, kHit, kMiss, kRefresh, kWritten, kWriteFailed };
enum class StaticCameraScanProgressPhase {
  kStarting,
  kBuildingBackground,
  kScanning,
  kFinalizing,
  kCompleted,
  kFailed,
};
enum class StaticCameraScanStepStatus { kActive, kFailed };
// What the caller asks of the result cache; it has no JSON form.
enum class StaticCameraScanCacheMode { kUse, kRefresh, kDisabled };

std::string_view to_text(StaticCameraScanMode value);
std::string_view to_text(StaticCameraScanExecutionMode value);
std::string_view to_text(StaticCameraScanHardwareDecode value);
std::string_view to_text(StaticCameraScanCacheStatus value);
std::string_view to_text(StaticCameraScanProgressPhase value);
std::string_view to_text(StaticCameraScanStepStatus value);

struct StaticCameraScanReferenceWindow {
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::uint32_t> frame_count;
  friend bool operator==(const StaticCameraScanReferenceWindow&,
                         const StaticCameraScanReferenceWindow&) = default;
};

// Built by the caller; it never crosses a boundary as JSON.
struct StaticCameraScanRequest {
  std::string video_path;
  std::optional<std::string> request_key;
  std::optional<double> start_sec;
  std::optional<double> end_sec;
  StaticCameraScanMode mode = StaticCameraScanMode::kUniform;
  std::optional<double> scan_fps;
  std::optional<std::uint32_t> scan_width;
  std::optional<std::uint32_t> diff_threshold;
  std::optional<double> min_changed_ratio;
  std::optional<double> merge_gap_sec;
  std::vector<StaticCameraScanReferenceWindow> reference_windows;
  std::optional<std::uint32_t> decoder_count;
  std::optional<StaticCameraScanExecutionMode> execution_mode;
  StaticCameraScanHardwareDecode hardware_decode = StaticCameraScanHardwareDecode::kAuto;
  bool emit_partial_events = false;
  std::optional<StaticCameraScanCacheMode> cache_mode;
};

struct StaticCameraScanBoundingBox {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const StaticCameraScanBoundingBox&,
                         const StaticCameraScanBoundingBox&) = default;
};

struct StaticCameraScanEvent {
  std::string id;
  double start_sec = 0;
  double end_sec = 0;
  double peak_sec = 0;
  float score = 0;
  float changed_ratio = 0;
  std::optional<StaticCameraScanBoundingBox> bbox;
  friend bool operator==(const StaticCameraScanEvent&, const StaticCameraScanEvent&) = default;
};

struct StaticCameraScanReferenceInfo {
  std::vector<StaticCameraScanReferenceWindow> windows;
  double start_sec = 0;
  double end_sec = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_used = 0;
  friend bool operator==(const StaticCameraScanReferenceInfo&,
                         const StaticCameraScanReferenceInfo&) = default;
};

struct StaticCameraScanScanInfo {
  StaticCameraScanMode mode = StaticCameraScanMode::kUniform;
  double sampled_fps = 0;
  std::uint32_t frames_sampled = 0;
  double start_sec = 0;
  double end_sec = 0;
  double duration_sec = 0;
  // Left out of the JSON when absent; a scan of this system fills them all.
  std::optional<StaticCameraScanExecutionMode> execution_mode;
  std::optional<StaticCameraScanCacheStatus> cache_status;
  std::optional<std::uint32_t> chunk_count;
  std::optional<std::uint32_t> decoder_count;
  std::optional<StaticCameraScanHardwareDecode> hardware_decode;
  std::optional<bool> hardware_decode_fallback;
  friend bool operator==(const StaticCameraScanScanInfo&, const StaticCameraScanScanInfo&) = default;
};

struct StaticCameraScanResponse {
  StaticCameraScanReferenceInfo reference;
  StaticCameraScanScanInfo scan;
  std::vector<StaticCameraScanEvent> events;
  std::vector<StaticCameraScanEvent> strongest_events;
  friend bool operator==(const StaticCameraScanResponse&, const StaticCameraScanResponse&) = default;
};

struct StaticCameraScanCacheRecord {
  std::uint32_t scanner_version = 0;
  std::string cache_key;
  StaticCameraScanResponse response;
};

// Written only (it is hashed into the cache key), never read.
struct StaticCameraScanCacheKeyInput {
  std::uint32_t scanner_version = 0;
  std::string canonical_path;
  std::uint64_t file_size = 0;
  std::optional<unsigned __int128> file_mtime_ms;
  double duration_sec = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  double scan_start_sec = 0;
  double scan_end_sec = 0;
  std::vector<StaticCameraScanReferenceWindow> reference_windows;
  StaticCameraScanMode scan_mode = StaticCameraScanMode::kUniform;
  double scan_fps = 0;
  std::uint32_t scan_width = 0;
  std::uint32_t scan_height = 0;
  std::uint8_t diff_threshold = 0;
  float min_changed_ratio = 0;
  double merge_gap_sec = 0;
  StaticCameraScanExecutionMode execution_mode = StaticCameraScanExecutionMode::kSinglePass;
};

struct StaticCameraScanChunkProgress {
  std::uint32_t completed_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t active_chunks = 0;
  friend bool operator==(const StaticCameraScanChunkProgress&,
                         const StaticCameraScanChunkProgress&) = default;
};

// Every key is always written, null when absent.
struct StaticCameraScanProgressPayload {
  std::string request_key;
  std::string video_path;
  StaticCameraScanProgressPhase phase = StaticCameraScanProgressPhase::kStarting;
  std::string message;
  float progress = 0;
  std::optional<std::string> step_key;
  std::optional<StaticCameraScanStepStatus> step_status;
  std::optional<std::uint32_t> step_index;
  std::optional<std::uint32_t> step_count;
  std::optional<std::uint32_t> background_frames_used;
  std::optional<std::uint32_t> frames_processed;
  std::optional<std::uint32_t> frames_total;
  std::optional<std::uint32_t> hits_found;
  std::optional<std::uint32_t> events_found;
  std::optional<std::vector<StaticCameraScanEvent>> partial_events;
  std::optional<StaticCameraScanExecutionMode> execution_mode;
  std::optional<StaticCameraScanCacheStatus> cache_status;
  std::optional<StaticCameraScanChunkProgress> chunk_progress;
};

// Compact JSON texts: keys in their fixed order, floats in the shortest form
// of their own width, non-finite floats as null.
std::string to_json_text(const StaticCameraScanEvent& value);
std::string to_json_text(const StaticCameraScanReferenceWindow& value);
std::string to_json_text(const StaticCameraScanResponse& value);
std::string to_json_text(const StaticCameraScanCacheRecord& value);
std::string to_json_text(const StaticCameraScanCacheKeyInput& value);
std::string to_json_text(const StaticCameraScanProgressPayload& value);

// The payload as a value tree for the event sink, in the same key order and
// with f32 values holding their f32 digits.
nlohmann::ordered_json to_json_value(const StaticCameraScanProgressPayload& value);

// Strict reading: keys in any order, unknown keys skipped, "missing field `x`"
// and "duplicate field `x`" for the required keys.
Result<StaticCameraScanCacheRecord> read_cache_record(std::string_view text);
Result<StaticCameraScanResponse> read_response(std::string_view text);

json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanReferenceWindow& out);
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanBoundingBox& out);
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanEvent& out);
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanReferenceInfo& out);
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanScanInfo& out);
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanResponse& out);
json::ReadStatus read_json(json::ValueReader& reader, StaticCameraScanCacheRecord& out);

// Events ordered by score, highest first; equal or unordered scores by the
// earlier peak. Stable, and keeps every event.
std::vector<StaticCameraScanEvent> strongest_first(std::vector<StaticCameraScanEvent> events);

}  // namespace zarvo::static_scan
