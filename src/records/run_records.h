// Records that describe one finished ingestion run and its tuning: the
// performance summary, the frame-prefilter outcome, candidate thumbnails and
// the bench flow's visual-search overrides, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::records {

// The reader does not compare these counts with the summary's frame totals, so code that fills
// them must keep them in step.
struct VisualPrefilterReasonCount {
  std::string reason;
  std::uint64_t count = 0;
  friend bool operator==(const VisualPrefilterReasonCount&,
                         const VisualPrefilterReasonCount&) = default;
};

// Plain data with nothing derived: selection_ratio is stored beside the frame counts and is not
// recomputed when they change, so set them together.
struct VisualPrefilterSummary {
  std::string strategy_id;
  std::uint64_t considered_frames = 0;
  std::uint64_t selected_frames = 0;
  std::uint64_t dropped_frames = 0;
  double selection_ratio = 0;
  std::uint64_t duration_ms = 0;
  // Empty also stands for a stored text that lacks the key, so it does not prove that no reasons
  // were recorded.
  std::vector<VisualPrefilterReasonCount> reason_counts;
  friend bool operator==(const VisualPrefilterSummary&, const VisualPrefilterSummary&) = default;
};

struct IngestionPerformancePhase {
  std::string id;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const IngestionPerformancePhase&,
                         const IngestionPerformancePhase&) = default;
};

struct IngestionPerformanceSummary {
  std::uint64_t total_active_ms = 0;
  std::uint64_t completed_at_ms = 0;
  // A text without this key, or without fileSizeBytes, still parses and leaves the member unset;
  // the two millisecond totals above have no such fallback.
  std::optional<double> media_duration_seconds;
  std::optional<std::uint64_t> file_size_bytes;
  // When the nested record is present, its own keys are read under the same rules as a standalone
  // prefilter summary.
  std::optional<VisualPrefilterSummary> prefilter;
  std::vector<IngestionPerformancePhase> phases;
  // Compares doubles exactly, so a summary whose media duration is NaN is not even equal to
  // itself.
  friend bool operator==(const IngestionPerformanceSummary&,
                         const IngestionPerformanceSummary&) = default;
};

struct CandidateThumbnail {
  std::string path;
  double timestamp = 0;  // seconds into the video
  friend bool operator==(const CandidateThumbnail&, const CandidateThumbnail&) = default;
};

// The vector index's compression levels, as the bench file names them.
enum class CompressionLevel : std::uint8_t { kLow, kMedium, kHigh };

// Optional tuning overrides from the bench flow's candidate file; read only.
struct VisualSearchBenchOverrides {
  // The three disable switches have three states: unset, false and true stay distinct, so test
  // has_value() before treating one as a decision.
  std::optional<bool> disable_prescan_compressed_probe;
  std::optional<bool> disable_moment_prescan;
  std::optional<bool> disable_dense_refinement;
  // Held as a float, so a file value of 0.9 becomes the nearest float and does not compare equal
  // to the double 0.9.
  std::optional<float> dedupe_similarity;
  std::optional<float> prefilter_chunk_secs;
  std::optional<bool> skip_low_variance_scenes;
  // This struct sets no bounds on the thresholds, gaps, spans and weights from here to
  // prescan_sample_policy_weight; it has no getters for them.
  std::optional<float> prescan_sample_score_threshold;
  std::optional<float> prescan_cluster_score_floor;
  std::optional<float> prescan_cluster_confidence_threshold;
  std::optional<double> prescan_cluster_max_gap_seconds;
  std::optional<double> prescan_cluster_span_min_seconds;
  std::optional<double> prescan_cluster_span_full_seconds;
  std::optional<float> prescan_sample_cut_weight;
  std::optional<float> prescan_sample_visual_weight;
  std::optional<float> prescan_sample_motion_weight;
  std::optional<float> prescan_sample_policy_weight;
  // Read it through sparse_siglip_batch_size(), which supplies the default and the range; the
  // member itself may be 0.
  std::optional<std::uint64_t> siglip_batch_size;
  std::optional<std::uint64_t> refinement_batch_size;
  // The suffix leaves the plain name free for the getter, since a class cannot have a data member
  // and a function of the same name.
  std::optional<std::uint64_t> dense_refinement_max_frames_raw;
  // Has no bounding getter, unlike the three numbers above, so a user sees the number as read, 0
  // included.
  std::optional<std::uint64_t> channel_bound_override;
  std::optional<CompressionLevel> pq_compression_level;

  // The result is at least 1, so it can serve as a loop step or a divisor.
  std::uint64_t sparse_siglip_batch_size() const;        // default 8, 1..64
  std::uint64_t dense_refinement_batch_size() const;     // default 8, 1..64
  // nullopt means that no override was given; it does not mean a limit of zero, which would come
  // back as 1.
  std::optional<std::uint64_t> dense_refinement_max_frames() const;  // 1..10000
};

// Readers (strict; see the reader library for the error wording).
json::ReadStatus read_json(json::ValueReader& v, VisualPrefilterReasonCount& out);
json::ReadStatus read_json(json::ValueReader& v, VisualPrefilterSummary& out);
json::ReadStatus read_json(json::ValueReader& v, IngestionPerformancePhase& out);
json::ReadStatus read_json(json::ValueReader& v, IngestionPerformanceSummary& out);
json::ReadStatus read_json(json::ValueReader& v, CandidateThumbnail& out);
json::ReadStatus read_json(json::ValueReader& v, CompressionLevel& out);
json::ReadStatus read_json(json::ValueReader& v, VisualSearchBenchOverrides& out);

// A text that does not fit the record is reported through the Result, so check it before taking
// the value.
Result<IngestionPerformanceSummary> parse_performance_summary(std::string_view text);
Result<VisualSearchBenchOverrides> parse_bench_overrides(std::string_view text);
Result<std::vector<CandidateThumbnail>> parse_candidate_thumbnails(std::string_view text);

// Value trees in key order; dump them compact (the database column) or with
// an indent (the benchmark report).
nlohmann::ordered_json to_json_value(const VisualPrefilterReasonCount& value);
nlohmann::ordered_json to_json_value(const VisualPrefilterSummary& value);
nlohmann::ordered_json to_json_value(const IngestionPerformancePhase& value);
nlohmann::ordered_json to_json_value(const IngestionPerformanceSummary& value);
nlohmann::ordered_json to_json_value(const CandidateThumbnail& value);

std::string to_json_text(const IngestionPerformanceSummary& value);
// Differs from the compact text in whitespace only, so parse_performance_summary reads either.
std::string to_pretty_json_text(const IngestionPerformanceSummary& value);
// Has no parse function of its own here; the record is read back through its read_json, alone or
// inside a performance summary.
std::string to_json_text(const VisualPrefilterSummary& value);
std::string to_json_text(const std::vector<CandidateThumbnail>& thumbnails);

}  // namespace zarvo::records
