/*
 * Reads run records from JSON text and turns most of them back into ordered JSON. Each read_json
 * overload names the keys of one record, and the parse functions apply them from the root of the
 * text, with nested records such as phases and the prefilter summary read on the way down. The
 * to_json_value functions mirror those key names and fix the key order by the order of assignment,
 * and the text functions dump the tree they build. Bench overrides are kept as they were read;
 * their numeric limits are applied by the getters.
 */
#include "ingestion/model/run_records.h"

#include <algorithm>

#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"

namespace zarvo::ingestion::model {
namespace {

// Used by both batch size getters when the matching override is unset.
constexpr std::uint64_t kDefaultBatchSize = 8;
constexpr std::uint64_t kMaxBatchSize = 64;
constexpr std::uint64_t kMaxDenseRefinementFrames = 10000;

// Keeps an unset value visible in the output: the caller's key is written with a JSON null instead
// of being left out.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// Bench keys whose null reads as unset (every key but the three switches).
template <typename T>
void nullable(json::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  r.optional(key, out);
}

// The three switches: absent is unset, but a present null is a type error.
void strict_switch(json::ObjectReader& r, std::string_view key, std::optional<bool>& out) {
  // An absent key takes the nullopt default. A present one goes straight to read_bool through
  // emplace, so null is never seen by an optional reader that would accept it.
  r.field_or(key, out, std::nullopt,
             [](json::ValueReader& v, std::optional<bool>& o) { return v.read_bool(o.emplace()); });
}

}  // namespace

std::uint64_t VisualSearchBenchOverrides::sparse_siglip_batch_size() const {
  // The default is applied before the clamp, so the result is always 1 to 64: unset gives 8, 0
  // gives 1 and 500 gives 64.
  return std::clamp<std::uint64_t>(siglip_batch_size.value_or(kDefaultBatchSize), 1, kMaxBatchSize);
}

std::uint64_t VisualSearchBenchOverrides::dense_refinement_batch_size() const {
  // Same default and bounds as the sparse batch size, but driven by its own override, so changing
  // one leaves the other alone.
  return std::clamp<std::uint64_t>(refinement_batch_size.value_or(kDefaultBatchSize), 1,
                                   kMaxBatchSize);
}

std::optional<std::uint64_t> VisualSearchBenchOverrides::dense_refinement_max_frames() const {
  // Unset stays unset instead of becoming a default, so the caller has to decide what no limit
  // given means.
  if (!dense_refinement_max_frames_raw) return std::nullopt;
  // A given limit is forced into 1 to 10000: 0 becomes 1 and 20000 becomes 10000.
  return std::clamp<std::uint64_t>(*dense_refinement_max_frames_raw, 1, kMaxDenseRefinementFrames);
}

json::ReadStatus read_json(json::ValueReader& v, VisualPrefilterReasonCount& out) {
  return v.read_record("VisualPrefilterReasonCount", out,
                       [](json::ObjectReader& r, VisualPrefilterReasonCount& c) {
                         r.field("reason", c.reason);
                         r.field("count", c.count);
                       });
}

json::ReadStatus read_json(json::ValueReader& v, VisualPrefilterSummary& out) {
  return v.read_record("VisualPrefilterSummary", out,
                       [](json::ObjectReader& r, VisualPrefilterSummary& s) {
                         r.field("strategyId", s.strategy_id);
                         r.field("consideredFrames", s.considered_frames);
                         r.field("selectedFrames", s.selected_frames);
                         r.field("droppedFrames", s.dropped_frames);
                         r.field("selectionRatio", s.selection_ratio);
                         r.field("durationMs", s.duration_ms);
                         // An absent key leaves an empty list, not a stale one, while the keys
                         // above have no fallback value here.
                         r.field_or("reasonCounts", s.reason_counts,
                                    std::vector<VisualPrefilterReasonCount>{});
                       });
}

json::ReadStatus read_json(json::ValueReader& v, IngestionPerformancePhase& out) {
  return v.read_record("IngestionPerformancePhase", out,
                       [](json::ObjectReader& r, IngestionPerformancePhase& p) {
                         r.field("id", p.id);
                         r.field("durationMs", p.duration_ms);
                       });
}

json::ReadStatus read_json(json::ValueReader& v, IngestionPerformanceSummary& out) {
  return v.read_record("IngestionPerformanceSummary", out,
                       [](json::ObjectReader& r, IngestionPerformanceSummary& s) {
                         r.field("totalActiveMs", s.total_active_ms);
                         r.field("completedAtMs", s.completed_at_ms);
                         // These three keys may be absent and then read as nullopt. The writer
                         // below treats them differently when unset: the first two become null,
                         // the prefilter key is dropped.
                         r.field_or("mediaDurationSeconds", s.media_duration_seconds, std::nullopt);
                         r.field_or("fileSizeBytes", s.file_size_bytes, std::nullopt);
                         r.field_or("prefilter", s.prefilter, std::nullopt);
                         r.field("phases", s.phases);
                       });
}

json::ReadStatus read_json(json::ValueReader& v, CandidateThumbnail& out) {
  return v.read_record("CandidateThumbnail", out, [](json::ObjectReader& r, CandidateThumbnail& c) {
    r.field("path", c.path);
    r.field("timestamp", c.timestamp);
  });
}

json::ReadStatus read_json(json::ValueReader& v, CompressionLevel& out) {
  // The accepted spellings are exactly these three lowercase names; a new level needs an entry
  // here before it can be read.
  return v.read_variant<CompressionLevel>(out, {{"low", CompressionLevel::kLow},
                                                {"medium", CompressionLevel::kMedium},
                                                {"high", CompressionLevel::kHigh}});
}

json::ReadStatus read_json(json::ValueReader& v, VisualSearchBenchOverrides& out) {
  return v.read_record(
      "VisualSearchBenchOverrides", out, [](json::ObjectReader& r, VisualSearchBenchOverrides& o) {
        // The switches go through strict_switch so that a null is rejected; moving one to nullable
        // would quietly turn that null into unset.
        strict_switch(r, "disablePrescanCompressedProbe", o.disable_prescan_compressed_probe);
        strict_switch(r, "disableMomentPrescan", o.disable_moment_prescan);
        strict_switch(r, "disableDenseRefinement", o.disable_dense_refinement);
        nullable(r, "dedupeSimilarity", o.dedupe_similarity);
        nullable(r, "prefilterChunkSecs", o.prefilter_chunk_secs);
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
        // Stored as given, without a range check. Code that needs the usable limit must call
        // dense_refinement_max_frames(), which clamps it.
        nullable(r, "denseRefinementMaxFrames", o.dense_refinement_max_frames_raw);
        nullable(r, "channelBoundOverride", o.channel_bound_override);
        nullable(r, "pqCompressionLevel", o.pq_compression_level);
      });
}

Result<IngestionPerformanceSummary> parse_performance_summary(std::string_view text) {
  return json::from_str<IngestionPerformanceSummary>(text);
}

Result<VisualSearchBenchOverrides> parse_bench_overrides(std::string_view text) {
  return json::from_str<VisualSearchBenchOverrides>(text);
}

// The root of this text is an array of thumbnails, not an object wrapping one.
Result<std::vector<CandidateThumbnail>> parse_candidate_thumbnails(std::string_view text) {
  return json::from_str<std::vector<CandidateThumbnail>>(text);
}

// The keys written here and in the overloads below must stay the same as those in the matching
// read_json, or written text no longer reads back.
nlohmann::ordered_json to_json_value(const VisualPrefilterReasonCount& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reason"] = c.reason;
  out["count"] = c.count;
  return out;
}

nlohmann::ordered_json to_json_value(const VisualPrefilterSummary& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["strategyId"] = s.strategy_id;
  out["consideredFrames"] = s.considered_frames;
  out["selectedFrames"] = s.selected_frames;
  out["droppedFrames"] = s.dropped_frames;
  out["selectionRatio"] = s.selection_ratio;
  out["durationMs"] = s.duration_ms;
  // Starts as an explicit array so that a summary without reasons writes [] and not null.
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const auto& c : s.reason_counts) reasons.push_back(to_json_value(c));
  out["reasonCounts"] = std::move(reasons);
  return out;
}

nlohmann::ordered_json to_json_value(const IngestionPerformancePhase& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = p.id;
  out["durationMs"] = p.duration_ms;
  return out;
}

nlohmann::ordered_json to_json_value(const IngestionPerformanceSummary& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["totalActiveMs"] = s.total_active_ms;
  out["completedAtMs"] = s.completed_at_ms;
  // Unset duration and size keep their keys with null, so these two are present in every summary.
  out["mediaDurationSeconds"] = or_null(s.media_duration_seconds);
  out["fileSizeBytes"] = or_null(s.file_size_bytes);
  // Unlike the two keys above, an unset prefilter writes no key at all; a consumer has to test for
  // the key, not for null.
  if (s.prefilter) out["prefilter"] = to_json_value(*s.prefilter);
  // Created as an array before the loop, so a summary without phases still has a list, which the
  // reader requires through field.
  nlohmann::ordered_json phases = nlohmann::ordered_json::array();
  for (const auto& p : s.phases) phases.push_back(to_json_value(p));
  out["phases"] = std::move(phases);
  return out;
}

nlohmann::ordered_json to_json_value(const CandidateThumbnail& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = c.path;
  out["timestamp"] = c.timestamp;
  return out;
}

std::string to_json_text(const IngestionPerformanceSummary& value) {
  return json::dump(to_json_value(value));
}

std::string to_pretty_json_text(const IngestionPerformanceSummary& value) {
  // Dumps the same tree as to_json_text, so a change to the record's keys reaches both texts.
  return json::dump(to_json_value(value), 2);
}

std::string to_json_text(const VisualPrefilterSummary& value) {
  return json::dump(to_json_value(value));
}

std::string to_json_text(const std::vector<CandidateThumbnail>& thumbnails) {
  // An empty list must still be written as an array, which is why the value is not left to be
  // created by the first push_back.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : thumbnails) out.push_back(to_json_value(c));
  return json::dump(out);
}

}  // namespace zarvo::ingestion::model
