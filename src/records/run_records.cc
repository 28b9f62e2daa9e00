/*
 * Turns the run records into JSON and back. One generic lambda per record names its keys, and both
 * read_record and write_record take it, so a record's reader and writer cannot drift apart. The
 * parse functions go through json::from_str; the text functions build an ordered value tree first
 * and then dump it, compact or indented. The bench overrides have a reader but no writer, and
 * three getters turn their raw optional numbers into bounded ones.
 */
#include "records/run_records.h"

#include <algorithm>

#include "base/json/dump.h"
#include "base/json/object_writer.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"

namespace zarvo::records {
namespace {

// Stands in for either batch size when its override is unset; it lies inside 1..64, so the clamp
// leaves it alone.
constexpr std::uint64_t kDefaultBatchSize = 8;
constexpr std::uint64_t kMaxBatchSize = 64;
// Bounds only an override that is set; no default frame limit is filled in for an unset one.
constexpr std::uint64_t kMaxDenseRefinementFrames = 10000;

// One field list per record, for its reader and its writer.
constexpr auto kReasonCountFields = [](auto& f, auto& c) {
  f.field("reason", c.reason);
  f.field("count", c.count);
};

// The same list serves the summary on its own and nested under "prefilter" in the performance
// summary, so renaming a key here changes both texts.
constexpr auto kPrefilterFields = [](auto& f, auto& s) {
  f.field("strategyId", s.strategy_id);
  f.field("consideredFrames", s.considered_frames);
  f.field("selectedFrames", s.selected_frames);
  f.field("droppedFrames", s.dropped_frames);
  f.field("selectionRatio", s.selection_ratio);
  f.field("durationMs", s.duration_ms);
  // Only this key has a fallback: an object without it reads as an empty list, while the keys
  // above are passed with none.
  f.field_or("reasonCounts", s.reason_counts, std::vector<VisualPrefilterReasonCount>{});
};

constexpr auto kPhaseFields = [](auto& f, auto& p) {
  f.field("id", p.id);
  f.field("durationMs", p.duration_ms);
};

// The choice of call is part of the format: field gives no fallback, field_or falls back to unset,
// and omittable is kept for the nested prefilter record.
constexpr auto kPerformanceFields = [](auto& f, auto& s) {
  f.field("totalActiveMs", s.total_active_ms);
  f.field("completedAtMs", s.completed_at_ms);
  f.field_or("mediaDurationSeconds", s.media_duration_seconds, std::nullopt);
  f.field_or("fileSizeBytes", s.file_size_bytes, std::nullopt);
  f.omittable("prefilter", s.prefilter);
  f.field("phases", s.phases);
};

constexpr auto kThumbnailFields = [](auto& f, auto& c) {
  f.field("path", c.path);
  f.field("timestamp", c.timestamp);
};

// Bench keys whose null reads as unset (every key but the three switches).
template <typename T>
void nullable(json::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  r.optional(key, out);
}

// The three switches: absent is unset, but a present null is a type error.
void strict_switch(json::ObjectReader& r, std::string_view key, std::optional<bool>& out) {
  // emplace() engages the optional before read_bool writes into it, so after a failed read the
  // member is set to something the file did not say. Drop the record when the status is a failure.
  r.field_or(key, out, std::nullopt,
             [](json::ValueReader& v, std::optional<bool>& o) { return v.read_bool(o.emplace()); });
}

}  // namespace

// The lower bound keeps a 0 in the bench file from meaning an empty batch. Unset gives 8, 0 gives
// 1, 48 stays 48 and 500 gives 64.
std::uint64_t VisualSearchBenchOverrides::sparse_siglip_batch_size() const {
  return std::clamp<std::uint64_t>(siglip_batch_size.value_or(kDefaultBatchSize), 1, kMaxBatchSize);
}

// Follows the same bounds as the sparse batch size but its own key, so either can be tuned without
// moving the other.
std::uint64_t VisualSearchBenchOverrides::dense_refinement_batch_size() const {
  return std::clamp<std::uint64_t>(refinement_batch_size.value_or(kDefaultBatchSize), 1,
                                   kMaxBatchSize);
}

// Hands an unset override on as nullopt, so a caller can tell "not given" from a number. A given 0
// becomes 1 and 20000 becomes 10000.
std::optional<std::uint64_t> VisualSearchBenchOverrides::dense_refinement_max_frames() const {
  if (!dense_refinement_max_frames_raw) return std::nullopt;
  return std::clamp<std::uint64_t>(*dense_refinement_max_frames_raw, 1, kMaxDenseRefinementFrames);
}

json::ReadStatus read_json(json::ValueReader& v, VisualPrefilterReasonCount& out) {
  return v.read_record("VisualPrefilterReasonCount", out, kReasonCountFields);
}

json::ReadStatus read_json(json::ValueReader& v, VisualPrefilterSummary& out) {
  return v.read_record("VisualPrefilterSummary", out, kPrefilterFields);
}

json::ReadStatus read_json(json::ValueReader& v, IngestionPerformancePhase& out) {
  return v.read_record("IngestionPerformancePhase", out, kPhaseFields);
}

json::ReadStatus read_json(json::ValueReader& v, IngestionPerformanceSummary& out) {
  return v.read_record("IngestionPerformanceSummary", out, kPerformanceFields);
}

json::ReadStatus read_json(json::ValueReader& v, CandidateThumbnail& out) {
  return v.read_record("CandidateThumbnail", out, kThumbnailFields);
}

json::ReadStatus read_json(json::ValueReader& v, CompressionLevel& out) {
  // A new enumerator needs an entry here before a bench file can select it.
  return v.read_variant<CompressionLevel>(out, {{"low", CompressionLevel::kLow},
                                                {"medium", CompressionLevel::kMedium},
                                                {"high", CompressionLevel::kHigh}});
}

json::ReadStatus read_json(json::ValueReader& v, VisualSearchBenchOverrides& out) {
  // The field list sits inside the reader because no writer shares it, and because the keys need
  // two different treatments of null.
  return v.read_record(
      "VisualSearchBenchOverrides", out, [](json::ObjectReader& r, VisualSearchBenchOverrides& o) {
        strict_switch(r, "disablePrescanCompressedProbe", o.disable_prescan_compressed_probe);
        strict_switch(r, "disableMomentPrescan", o.disable_moment_prescan);
        strict_switch(r, "disableDenseRefinement", o.disable_dense_refinement);
        nullable(r, "dedupeSimilarity", o.dedupe_similarity);
        nullable(r, "prefilterChunkSecs", o.prefilter_chunk_secs);
        // This is a bool too, but it is not one of the strict switches: null here reads as unset.
        nullable(r, "skipLowVarianceScenes", o.skip_low_variance_scenes);
        nullable(r, "prescanSampleScoreThreshold", o.prescan_sample_score_threshold);
        nullable(r, "prescanClusterScoreFloor", o.prescan_cluster_score_floor);
        nullable(r, "prescanClusterConfidenceThreshold", o.prescan_cluster_confidence_threshold);
        nullable(r, "prescanClusterMaxGapSeconds", o.prescan_cluster_max_gap_seconds);
        nullable(r, "prescanClusterSpanMinSeconds", o.prescan_cluster_span_min_seconds);
        nullable(r, "prescanClusterSpanFullSeconds", o.prescan_cluster_span_full_seconds);
        nullable(r, "prescanSampleCutWeight", o.prescan_sample_cut_weight);
        nullable(r, "prescanSampleVisualWeight", o.prescan_sample_visual_weight);
        nullable(r, "prescanSampleMotionWeight", o.prescan_sample_motion_weight);
        nullable(r, "prescanSamplePolicyWeight", o.prescan_sample_policy_weight);
        nullable(r, "siglipBatchSize", o.siglip_batch_size);
        nullable(r, "refinementBatchSize", o.refinement_batch_size);
        // Kept as read, like the two batch sizes above; the bounds are applied in the getters and
        // not while parsing.
        nullable(r, "denseRefinementMaxFrames", o.dense_refinement_max_frames_raw);
        nullable(r, "channelBoundOverride", o.channel_bound_override);
        nullable(r, "pqCompressionLevel", o.pq_compression_level);
      });
}

Result<IngestionPerformanceSummary> parse_performance_summary(std::string_view text) {
  return json::from_str<IngestionPerformanceSummary>(text);
}

// A siglipBatchSize of 500 therefore parses without complaint and shows as 64 only through
// sparse_siglip_batch_size().
Result<VisualSearchBenchOverrides> parse_bench_overrides(std::string_view text) {
  return json::from_str<VisualSearchBenchOverrides>(text);
}

// The top level of the text is an array of thumbnails, the same shape that to_json_text writes for
// the list.
Result<std::vector<CandidateThumbnail>> parse_candidate_thumbnails(std::string_view text) {
  return json::from_str<std::vector<CandidateThumbnail>>(text);
}

nlohmann::ordered_json to_json_value(const VisualPrefilterReasonCount& c) {
  return json::write_record(c, kReasonCountFields);
}

nlohmann::ordered_json to_json_value(const VisualPrefilterSummary& s) {
  return json::write_record(s, kPrefilterFields);
}

nlohmann::ordered_json to_json_value(const IngestionPerformancePhase& p) {
  return json::write_record(p, kPhaseFields);
}

nlohmann::ordered_json to_json_value(const IngestionPerformanceSummary& s) {
  return json::write_record(s, kPerformanceFields);
}

nlohmann::ordered_json to_json_value(const CandidateThumbnail& c) {
  return json::write_record(c, kThumbnailFields);
}

std::string to_json_text(const IngestionPerformanceSummary& value) {
  return json::dump(to_json_value(value));
}

std::string to_pretty_json_text(const IngestionPerformanceSummary& value) {
  // The 2 is the indent width; the tree is the one the compact form uses, so keys and values
  // match.
  return json::dump(to_json_value(value), 2);
}

std::string to_json_text(const VisualPrefilterSummary& value) {
  return json::dump(to_json_value(value));
}

// The list has no to_json_value overload in this namespace's set, so json::to_value builds the
// array from it.
std::string to_json_text(const std::vector<CandidateThumbnail>& thumbnails) {
  return json::dump(json::to_value(thumbnails));
}

}  // namespace zarvo::records
