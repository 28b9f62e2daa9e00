/*
 * Converts ingestion options and time windows between JSON text and structs. Each record has one
 * generic field list: read_json hands it to read_record and to_json_value hands it to
 * write_record, so both directions share the same keys. The enumerations are covered by pairs of
 * functions, json_text for writing and read_json for reading, whose spellings must agree. Absent
 * keys take the member defaults, while fallback() builds a separate, fuller set for callers that
 * have no usable payload.
 */
#include "records/ingestion_options.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/object_writer.h"
#include "base/json/reader.h"

namespace zarvo::records {

// The header does not declare this overload, so it is declared here, ahead of the field lists and
// of its definition further down.
nlohmann::ordered_json to_json_value(const TimeRange& range);

namespace {

// Applied only by dense_refinement_max_frames(); the raw member and its JSON keep the larger
// number.
constexpr std::uint64_t kDenseRefinementFrameCap = 10000;

// Both parameters are generic because the list runs once with a reader and a record to fill, and
// once with a writer and a const record.
constexpr auto kTimeRangeFields = [](auto& f, auto& t) {
  f.field("start", t.start);
  f.optional("end", t.end);
};

// The one field list of the options, for the reader and the writer.
constexpr auto kOptionsFields = [](auto& r, auto& o) {
  // These are the member initialisers, not fallback(). An empty object therefore reads with
  // transcription off, longVideoEnrichment on and high sensitivity, while fallback() has
  // transcription on and balanced sensitivity.
  const IngestionOptions d;  // absent-key values
  r.field_or("transcription", o.transcription, d.transcription);
  r.field_or("sceneDetection", o.scene_detection, d.scene_detection);
  r.field_or("chapters", o.chapters, d.chapters);
  r.field_or("sceneDescription", o.scene_description, d.scene_description);
  r.field_or("siglip", o.siglip, d.siglip);
  r.field_or("audioSearch", o.audio_search, d.audio_search);
  r.field_or("faceDetection", o.face_detection, d.face_detection);
  r.field_or("longVideoEnrichment", o.long_video_enrichment, d.long_video_enrichment);
  r.field_or("useProxy", o.use_proxy, d.use_proxy);
  r.field_or("useProxyUserSet", o.use_proxy_user_set, d.use_proxy_user_set);
  // Optional members take nullopt as their absent-key value, which keeps "not given" apart from a
  // real value such as an empty string or 0.
  r.field_or("proxyProfile", o.proxy_profile, std::nullopt);
  r.field_or("analyzeFromProxy", o.analyze_from_proxy, d.analyze_from_proxy);
  r.field_or("timeRange", o.time_range, std::nullopt);
  r.field_or("sourceSegmentId", o.source_segment_id, std::nullopt);
  r.field_or("sceneDetectionMethod", o.scene_detection_method, std::nullopt);
  r.field_or("sceneDetectionThreshold", o.scene_detection_threshold, std::nullopt);
  r.field_or("sceneDetectionResolution", o.scene_detection_resolution, std::nullopt);
  r.field_or("autoTagSpeakers", o.auto_tag_speakers, d.auto_tag_speakers);
  r.field_or("skipImmediateProcessing", o.skip_immediate_processing, d.skip_immediate_processing);
  r.field_or("parseMetadataAndFilename", o.parse_metadata_and_filename,
             d.parse_metadata_and_filename);
  // This key brings its own reader: one callback clears the optional, the other creates the
  // integer in place and parses into it. The emplace runs before read_int, so the optional already
  // holds a value even when the number is refused; the returned status decides whether it counts.
  r.field_or("denseRefinementMaxFrames", o.dense_refinement_max_frames_raw, std::nullopt,
             [](json::ValueReader& v, std::optional<std::uint64_t>& out) {
               return v.read_option([&] { out.reset(); },
                                    [&] { return v.read_int(out.emplace(), "usize"); });
             });
  r.field_or("rareEventMode", o.rare_event_mode, d.rare_event_mode);
  r.field_or("rareEventSensitivity", o.rare_event_sensitivity, d.rare_event_sensitivity);
  r.field_or("storageMode", o.storage_mode, d.storage_mode);
  r.field_or("performanceProfile", o.performance_profile, std::nullopt);
  r.field_or("maxMemoryMb", o.max_memory_mb, std::nullopt);
  r.field_or("maxTempDiskMb", o.max_temp_disk_mb, std::nullopt);
  r.field_or("releaseModelsAfterProcessing", o.release_models_after_processing,
             d.release_models_after_processing);
};

}  // namespace

// Every mode but kOff yields the second text, so a new enumerator needs its own branch here and
// its own entry in the matching read_json.
std::string_view json_text(RareEventMode mode) {
  return mode == RareEventMode::kOff ? "off" : "static_experimental";
}

std::string_view json_text(RareEventSensitivity sensitivity) {
  switch (sensitivity) {
    case RareEventSensitivity::kBalanced: return "balanced";
    case RareEventSensitivity::kHigh: return "high";
    case RareEventSensitivity::kMaxRecallExperimental: return "max_recall_experimental";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast. The text is
  // that of kBalanced, not of the member default kHigh.
  return "balanced";
}

std::string_view json_text(IngestionStorageMode mode) {
  return mode == IngestionStorageMode::kLink ? "link" : "copy_local";
}

json::ReadStatus read_json(json::ValueReader& v, TimeRange& out) {
  return v.read_record("TimeRange", out, kTimeRangeFields);
}

nlohmann::ordered_json to_json_value(const TimeRange& range) {
  return json::write_record(range, kTimeRangeFields);
}

json::ReadStatus read_json(json::ValueReader& v, RareEventMode& out) {
  return v.read_variant<RareEventMode>(
      out, {{"off", RareEventMode::kOff}, {"static_experimental", RareEventMode::kStaticExperimental}});
}

json::ReadStatus read_json(json::ValueReader& v, RareEventSensitivity& out) {
  return v.read_variant<RareEventSensitivity>(
      out, {{"balanced", RareEventSensitivity::kBalanced},
            {"high", RareEventSensitivity::kHigh},
            {"max_recall_experimental", RareEventSensitivity::kMaxRecallExperimental}});
}

json::ReadStatus read_json(json::ValueReader& v, IngestionStorageMode& out) {
  return v.read_variant<IngestionStorageMode>(
      out, {{"link", IngestionStorageMode::kLink}, {"copy_local", IngestionStorageMode::kCopyLocal}});
}

// Starts from the member defaults and overrides some of them, so the flags that already default to
// true, such as long_video_enrichment and auto_tag_speakers, stay on, and rare_event_mode stays
// kOff. A new analysis flag that defaults to false has to be added here to be part of the set.
IngestionOptions IngestionOptions::fallback() {
  IngestionOptions o;
  o.transcription = o.scene_detection = o.chapters = o.scene_description = true;
  o.siglip = o.audio_search = o.face_detection = true;
  o.rare_event_sensitivity = RareEventSensitivity::kBalanced;
  o.dense_refinement_max_frames_raw = 8;
  return o;
}

std::optional<std::uint64_t> IngestionOptions::dense_refinement_max_frames() const {
  if (!dense_refinement_max_frames_raw) return std::nullopt;
  // A raw 25000 gives 10000 and a raw 8 gives 8. std::min needs both arguments to have one type,
  // which is why the cap is declared as std::uint64_t.
  return std::min(*dense_refinement_max_frames_raw, kDenseRefinementFrameCap);
}

json::ReadStatus read_json(json::ValueReader& v, IngestionOptions& out) {
  return v.read_record("IngestionOptions", out, kOptionsFields);
}

Result<IngestionOptions> parse_ingestion_options(std::string_view text) {
  return json::from_str<IngestionOptions>(text);
}

// Writes the raw frame budget, so a stored 25000 goes out as 25000 and not as the capped 10000.
nlohmann::ordered_json to_json_value(const IngestionOptions& o) {
  return json::write_record(o, kOptionsFields);
}

std::string to_json_text(const IngestionOptions& options) {
  return json::dump(to_json_value(options));
}

std::string to_json_text(const TimeRange& range) { return json::dump(to_json_value(range)); }

std::string debug_text(const IngestionOptions& o) {
  // The JSON form already names every field; logs only need it readable.
  return fmt::format("IngestionOptions {}", to_json_text(o));
}

}  // namespace zarvo::records
