/*
 * Moves rare-event profiles between database rows, typed values and JSON text. A row is first read
 * as stored, with its JSON columns kept as plain text, and to_profile then decodes the scope and
 * parses both documents. Row reading reports errors, whereas to_profile absorbs bad JSON, so a
 * damaged document costs its own content and not the whole profile. Reading and writing JSON share
 * one field list per record, which keeps keys and their order the same in both directions.
 */
#include "records/rare_event_profile.h"

#include <cmath>
#include <utility>

#include "base/json/dump.h"
#include "base/json/object_writer.h"
#include "base/json/reader.h"

namespace zarvo::records {
namespace {

constexpr std::string_view kFullVideoText = "full_video";
constexpr std::string_view kSegmentText = "segment";

// One field list per record, for its reader and its writer; the writer's
// dump turns a non-finite number into null.
constexpr auto kWindowFields = [](auto& f, auto& w) {
  // The order of these lines is part of the format, because a record may also come as an array in
  // key order: [1000, 5000, null] gives start_ms 1000, end_ms 5000 and no frame_count. Swapping
  // the first two lines would silently exchange start and end in such arrays. Both times are
  // required; frameCount may be missing.
  f.field("startMs", w.start_ms);
  f.field("endMs", w.end_ms);
  f.optional("frameCount", w.frame_count);
};

// Every setting is optional, so {} parses to the default value and {"scanFps": 2.5} sets scan_fps
// alone. A new setting needs a line here to be both read and written; adding it in the middle
// shifts the positions of the array form.
constexpr auto kSettingsFields = [](auto& f, auto& s) {
  f.optional("preset", s.preset);
  f.optional("scanMode", s.scan_mode);
  f.optional("scanFps", s.scan_fps);
  f.optional("scanWidth", s.scan_width);
  f.optional("diffThreshold", s.diff_threshold);
  f.optional("minChangedRatio", s.min_changed_ratio);
  f.optional("mergeGapSec", s.merge_gap_sec);
};

// The columns are NOT NULL in the table, but a joined or hand-written query
// can still yield NULL; such a value reads as the type's empty value.
template <typename T>
Result<T> get_or_empty(const db::sqlite::Row& row, std::string_view column) {
  // Reading as an optional lets NULL through as an empty value instead of an error. A missing
  // column or a wrong type still fails and is returned to the caller.
  ZARVO_ASSIGN_OR_RETURN(auto value, row.get<std::optional<T>>(column));
  return std::move(value).value_or(T{});
}

}  // namespace

std::string_view text_of(RareEventProfileScope scope) {
  return scope == RareEventProfileScope::kSegment ? kSegmentText : kFullVideoText;
}

// Inverse of text_of for the two stored texts, but it has no error path: "Segment" with a capital
// gives kFullVideo, so a misspelt scope widens the scan instead of failing.
RareEventProfileScope scope_from_text(std::string_view text) {
  return text == kSegmentText ? RareEventProfileScope::kSegment
                              : RareEventProfileScope::kFullVideo;
}

json::ReadStatus read_json(json::ValueReader& v, RareEventReferenceWindow& out) {
  return v.read_record("RareEventReferenceWindow", out, kWindowFields);
}

json::ReadStatus read_json(json::ValueReader& v, RareEventScanSettings& out) {
  return v.read_record("RareEventScanSettings", out, kSettingsFields);
}

Result<RareEventScanSettings> parse_scan_settings(std::string_view text) {
  return json::from_str<RareEventScanSettings>(text);
}

// One window that does not parse fails the whole list; there is no partial result.
Result<std::vector<RareEventReferenceWindow>> parse_reference_windows(std::string_view text) {
  return json::from_str<std::vector<RareEventReferenceWindow>>(text);
}

nlohmann::ordered_json to_json_value(const RareEventReferenceWindow& value) {
  return json::write_record(value, kWindowFields);
}

nlohmann::ordered_json to_json_value(const RareEventScanSettings& value) {
  return json::write_record(value, kSettingsFields);
}

// A non-finite setting does not survive a round trip: a NaN in scan_fps is dumped as null, which
// parse_scan_settings reads back as absent.
std::string to_json_text(const RareEventScanSettings& value) {
  return json::dump(to_json_value(value));
}

std::string to_json_text(const std::vector<RareEventReferenceWindow>& windows) {
  // Starting from an explicit array makes an empty list dump as []; a default-constructed JSON
  // value would dump as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& window : windows) out.push_back(to_json_value(window));
  return json::dump(out);
}

Result<VideoRareEventProfileRow> read_rare_event_profile_row(const db::sqlite::Row& row) {
  VideoRareEventProfileRow out;
  ZARVO_ASSIGN_OR_RETURN(out.id, get_or_empty<std::string>(row, "id"));
  ZARVO_ASSIGN_OR_RETURN(out.video_id, get_or_empty<std::string>(row, "video_id"));
  // segment_id, last_error and last_run_at keep NULL apart from empty text, so they bypass
  // get_or_empty.
  ZARVO_ASSIGN_OR_RETURN(out.segment_id, row.get<std::optional<std::string>>("segment_id"));
  ZARVO_ASSIGN_OR_RETURN(out.scope_kind, get_or_empty<std::string>(row, "scope_kind"));
  ZARVO_ASSIGN_OR_RETURN(out.auto_run_enabled, get_or_empty<bool>(row, "auto_run_enabled"));
  ZARVO_ASSIGN_OR_RETURN(out.reference_windows_json,
                         get_or_empty<std::string>(row, "reference_windows_json"));
  ZARVO_ASSIGN_OR_RETURN(out.scan_settings_json,
                         get_or_empty<std::string>(row, "scan_settings_json"));
  ZARVO_ASSIGN_OR_RETURN(out.status, get_or_empty<std::string>(row, "status"));
  ZARVO_ASSIGN_OR_RETURN(out.last_error, row.get<std::optional<std::string>>("last_error"));
  ZARVO_ASSIGN_OR_RETURN(out.last_run_at, row.get<std::optional<std::string>>("last_run_at"));
  ZARVO_ASSIGN_OR_RETURN(out.event_count, get_or_empty<std::int64_t>(row, "event_count"));
  ZARVO_ASSIGN_OR_RETURN(out.animal_like_count,
                         get_or_empty<std::int64_t>(row, "animal_like_count"));
  ZARVO_ASSIGN_OR_RETURN(out.person_like_count,
                         get_or_empty<std::int64_t>(row, "person_like_count"));
  ZARVO_ASSIGN_OR_RETURN(out.generic_motion_count,
                         get_or_empty<std::int64_t>(row, "generic_motion_count"));
  ZARVO_ASSIGN_OR_RETURN(out.created_at, get_or_empty<std::string>(row, "created_at"));
  ZARVO_ASSIGN_OR_RETURN(out.updated_at, get_or_empty<std::string>(row, "updated_at"));
  return out;
}

// Takes the row by value so its strings can be moved out; a caller that still needs the row must
// pass a copy.
VideoRareEventProfile to_profile(VideoRareEventProfileRow row) {
  VideoRareEventProfile out;
  out.id = std::move(row.id);
  out.video_id = std::move(row.video_id);
  out.segment_id = std::move(row.segment_id);
  out.scope = scope_from_text(row.scope_kind);
  out.auto_run_enabled = row.auto_run_enabled;
  // A broken document must not block the scan: it runs without reference
  // windows and with the scan's own defaults instead.
  auto windows = parse_reference_windows(row.reference_windows_json);
  // The two documents are judged separately: broken windows leave valid settings in place, and the
  // other way round. On failure the member keeps its default and the parse error is dropped, so
  // nothing in the profile shows that it happened.
  if (windows) out.reference_windows = std::move(*windows);
  auto settings = parse_scan_settings(row.scan_settings_json);
  if (settings) out.scan_settings = std::move(*settings);
  out.status = std::move(row.status);
  out.last_error = std::move(row.last_error);
  out.last_run_at = std::move(row.last_run_at);
  out.event_count = row.event_count;
  out.animal_like_count = row.animal_like_count;
  out.person_like_count = row.person_like_count;
  out.generic_motion_count = row.generic_motion_count;
  out.created_at = std::move(row.created_at);
  out.updated_at = std::move(row.updated_at);
  return out;
}

}  // namespace zarvo::records
