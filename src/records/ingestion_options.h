// The per-job processing options of one ingestion run (28 keys, camelCase
// JSON), with the fallback set used when a stored payload cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/value_reader.h"
#include "base/result.h"
#include "records/performance_profile.h"

namespace zarvo::records {

// A window of the video in seconds; `end` absent means "to the end".
struct TimeRange {
  double start = 0;
  std::optional<double> end;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

enum class RareEventMode : std::uint8_t { kOff, kStaticExperimental };
enum class RareEventSensitivity : std::uint8_t { kBalanced, kHigh, kMaxRecallExperimental };
enum class IngestionStorageMode : std::uint8_t { kLink, kCopyLocal };

std::string_view json_text(RareEventMode mode);
std::string_view json_text(RareEventSensitivity sensitivity);
std::string_view json_text(IngestionStorageMode mode);

json::ReadStatus read_json(json::ValueReader& v, TimeRange& out);
json::ReadStatus read_json(json::ValueReader& v, RareEventMode& out);
json::ReadStatus read_json(json::ValueReader& v, RareEventSensitivity& out);
json::ReadStatus read_json(json::ValueReader& v, IngestionStorageMode& out);

// Members hold the values an empty JSON object reads as.
struct IngestionOptions {
  bool transcription = false;
  bool scene_detection = false;
  bool chapters = false;
  bool scene_description = false;
  bool siglip = false;
  bool audio_search = false;
  bool face_detection = false;
  bool long_video_enrichment = true;
  bool use_proxy = false;
  bool use_proxy_user_set = false;
  std::optional<std::string> proxy_profile;
  bool analyze_from_proxy = true;
  std::optional<TimeRange> time_range;
  std::optional<std::string> source_segment_id;
  std::optional<std::string> scene_detection_method;
  std::optional<float> scene_detection_threshold;
  std::optional<std::uint32_t> scene_detection_resolution;
  bool auto_tag_speakers = true;
  bool skip_immediate_processing = false;
  bool parse_metadata_and_filename = true;
  // Read through dense_refinement_max_frames(), which caps it.
  std::optional<std::uint64_t> dense_refinement_max_frames_raw;
  RareEventMode rare_event_mode = RareEventMode::kOff;
  RareEventSensitivity rare_event_sensitivity = RareEventSensitivity::kHigh;
  IngestionStorageMode storage_mode = IngestionStorageMode::kLink;
  std::optional<PerformanceProfile> performance_profile;
  std::optional<std::uint32_t> max_memory_mb;
  std::optional<std::uint32_t> max_temp_disk_mb;
  bool release_models_after_processing = true;

  // The set used when a job's stored payload is missing or unusable: every
  // analysis on, so a broken payload never silently skips work.
  static IngestionOptions fallback();

  // The frame budget capped at 10000 from above only (0 stays 0).
  std::optional<std::uint64_t> dense_refinement_max_frames() const;

  friend bool operator==(const IngestionOptions&, const IngestionOptions&) = default;
};

json::ReadStatus read_json(json::ValueReader& v, IngestionOptions& out);
Result<IngestionOptions> parse_ingestion_options(std::string_view text);

// All 28 keys in declaration order; absent values as null.
nlohmann::ordered_json to_json_value(const IngestionOptions& options);
std::string to_json_text(const IngestionOptions& options);
std::string to_json_text(const TimeRange& range);

// Every field by name, for logs.
std::string debug_text(const IngestionOptions& options);

}  // namespace zarvo::records
