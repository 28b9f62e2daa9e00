// Rare-event scan profiles of a video: the stored row of
// video_rare_event_profiles, the typed profile made from it, and the JSON
// documents kept in its reference_windows_json and scan_settings_json columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/value_reader.h"
#include "base/result.h"
#include "db/sqlite/row.h"

namespace zarvo::records {

// What a profile scans: the whole video or one index segment.
enum class RareEventProfileScope : std::uint8_t { kFullVideo, kSegment };

// "full_video" or "segment", as stored in scope_kind.
std::string_view text_of(RareEventProfileScope scope);
// Exactly "segment" is a segment profile; any other text (case differs,
// empty, unknown) is read as the whole video.
RareEventProfileScope scope_from_text(std::string_view text);

// A stretch of the video whose frames build the background that the static
// scan compares other frames against.
struct RareEventReferenceWindow {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::uint32_t> frame_count;  // frames to take from the window
  friend bool operator==(const RareEventReferenceWindow&,
                         const RareEventReferenceWindow&) = default;
};

// Per-profile scan settings. Absent fields are left to the scan to decide;
// the default value has every field absent.
struct RareEventScanSettings {
  std::optional<std::string> preset;
  std::optional<std::string> scan_mode;
  std::optional<double> scan_fps;
  std::optional<std::uint32_t> scan_width;
  std::optional<std::uint32_t> diff_threshold;
  std::optional<double> min_changed_ratio;
  std::optional<double> merge_gap_sec;
  friend bool operator==(const RareEventScanSettings&, const RareEventScanSettings&) = default;
};

// One row of video_rare_event_profiles as stored; the JSON columns are text.
struct VideoRareEventProfileRow {
  std::string id;
  std::string video_id;
  std::optional<std::string> segment_id;
  std::string scope_kind;
  bool auto_run_enabled = false;
  std::string reference_windows_json;
  std::string scan_settings_json;
  std::string status;
  std::optional<std::string> last_error;
  std::optional<std::string> last_run_at;
  std::int64_t event_count = 0;
  std::int64_t animal_like_count = 0;
  std::int64_t person_like_count = 0;
  std::int64_t generic_motion_count = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const VideoRareEventProfileRow&,
                         const VideoRareEventProfileRow&) = default;
};

// The typed profile: scope decoded and both JSON columns parsed.
struct VideoRareEventProfile {
  std::string id;
  std::string video_id;
  std::optional<std::string> segment_id;
  RareEventProfileScope scope = RareEventProfileScope::kFullVideo;
  bool auto_run_enabled = false;
  std::vector<RareEventReferenceWindow> reference_windows;
  RareEventScanSettings scan_settings;
  std::string status;
  std::optional<std::string> last_error;
  std::optional<std::string> last_run_at;
  std::int64_t event_count = 0;
  std::int64_t animal_like_count = 0;
  std::int64_t person_like_count = 0;
  std::int64_t generic_motion_count = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const VideoRareEventProfile&, const VideoRareEventProfile&) = default;
};

// The sixteen columns, in table order, for queries feeding the row reader.
inline constexpr std::string_view kRareEventProfileColumns =
    "id, video_id, segment_id, scope_kind, auto_run_enabled, reference_windows_json, "
    "scan_settings_json, status, last_error, last_run_at, event_count, animal_like_count, "
    "person_like_count, generic_motion_count, created_at, updated_at";

// Strict readers: an object (unknown keys skipped, a repeated key fails, null
// or missing optional keys absent) or an array of every value in key order.
json::ReadStatus read_json(json::ValueReader& v, RareEventReferenceWindow& out);
json::ReadStatus read_json(json::ValueReader& v, RareEventScanSettings& out);

Result<RareEventScanSettings> parse_scan_settings(std::string_view text);
Result<std::vector<RareEventReferenceWindow>> parse_reference_windows(std::string_view text);

// Every key is written, in order; absent values and non-finite floats as null.
nlohmann::ordered_json to_json_value(const RareEventReferenceWindow& value);
nlohmann::ordered_json to_json_value(const RareEventScanSettings& value);

// Compact texts for the scan_settings_json and reference_windows_json columns.
std::string to_json_text(const RareEventScanSettings& value);
std::string to_json_text(const std::vector<RareEventReferenceWindow>& windows);

// Reads the sixteen columns by name; the first failing column's error ends
// the read. NULL in a non-optional column reads as "", 0 or false.
Result<VideoRareEventProfileRow> read_rare_event_profile_row(const db::sqlite::Row& row);

// Never fails: JSON that does not parse gives no windows or default settings.
VideoRareEventProfile to_profile(VideoRareEventProfileRow row);

}  // namespace zarvo::records
