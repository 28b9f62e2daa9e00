// The ostrevane report: its records, the pure parts of the query step
// (ranking, window statistics, row counts) and the JSON file it is written to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/bench_cli.h"
#include "records/run_records.h"
#include "storage/output_guard.h"
#include "vector/search/vector_search.h"
#include "vector/search/video_embeddings.h"

namespace zarvo::engine {

// The closed target window of every query, in seconds of the video.
inline constexpr double kBenchWindowStartSeconds = 270.0;
inline constexpr double kBenchWindowEndSeconds = 285.0;
inline constexpr std::size_t kBenchKeptMatches = 10;

struct BenchVariant {
  const char* label;
  const char* base_table;
};
inline constexpr BenchVariant kBenchVariants[] = {
    {"legacyLetterbox", "video_embeddings_siglip"},
    {"hfResize", "video_embeddings_siglip_hf_resize"},
};
inline constexpr const char* kBenchQueries[] = {"blurry", "jacket", "hair", "glitter", "champagne", "face"};

struct VisualSearchBenchQueryMatch {
  std::uint64_t rank = 0;
  double timestamp = 0;
  float score = 0;
  float raw_distance = 0;
  std::optional<std::string> coverage_tier;
  std::optional<std::string> anchor_kind;
  std::optional<std::string> generation;
};

struct VisualSearchBenchVariantQueryReport {
  std::string variant;
  std::uint64_t table_count = 0;
  std::uint64_t search_elapsed_ms = 0;
  std::optional<std::uint64_t> first_in_window_rank;
  std::optional<double> first_in_window_timestamp;
  std::uint64_t in_window_hit_count = 0;
  std::vector<VisualSearchBenchQueryMatch> matches;
};

struct VisualSearchBenchQueryReport {
  std::string query;
  std::uint64_t encode_elapsed_ms = 0;
  std::vector<VisualSearchBenchVariantQueryReport> variants;
};

struct VisualSearchBenchPrescanReport {
  std::optional<std::string> status;
  std::optional<std::int64_t> packet_count;
  std::optional<std::int64_t> cut_count;
  std::optional<std::int64_t> candidate_count;
  std::optional<std::uint64_t> shot_count_packet_summary;
  std::optional<std::string> packet_summary_json;
  std::int64_t shot_count_candidates = 0;
};

struct VisualSearchBenchVariantRowCounts {
  std::string variant;
  std::uint64_t total_rows = 0;
  std::uint64_t canonical_rows = 0;
  std::uint64_t dense_rows = 0;
  std::uint64_t unknown_rows = 0;
};

struct OstrevaneReport {
  std::string video_path;
  std::string app_data_dir;
  std::string video_id;
  BenchMode mode = BenchMode::Cold;
  std::uint64_t elapsed_ms = 0;
  std::optional<records::IngestionPerformanceSummary> ingestion_performance;
  std::vector<records::IngestionPerformancePhase> phase_timings;
  std::optional<std::uint64_t> prefilter_duration_ms;
  bool dense_refinement_ran = false;
  VisualSearchBenchPrescanReport prescan;
  std::vector<VisualSearchBenchVariantRowCounts> siglip_row_counts;
  std::vector<VisualSearchBenchQueryReport> query_reports;
};

// Value trees in member order.
nlohmann::ordered_json to_json_value(const VisualSearchBenchQueryMatch& value);
nlohmann::ordered_json to_json_value(const VisualSearchBenchVariantQueryReport& value);
nlohmann::ordered_json to_json_value(const VisualSearchBenchQueryReport& value);
nlohmann::ordered_json to_json_value(const VisualSearchBenchPrescanReport& value);
nlohmann::ordered_json to_json_value(const VisualSearchBenchVariantRowCounts& value);
nlohmann::ordered_json to_json_value(const OstrevaneReport& value);

// Two-space pretty JSON, no line break after the closing brace.
std::string to_pretty_json_text(const OstrevaneReport& report);

// Best first, each frame once (vector::rank_search_matches): higher score,
// then the nearer row, then the earlier time; a NaN key ranks last.
void sort_bench_matches(std::vector<vector::SearchVectorMatch>& matches);

// Ranks `matches` (sorted here) and fills the window statistics and the kept
// matches of one variant's report.
VisualSearchBenchVariantQueryReport build_variant_query_report(
    std::string variant, std::uint64_t table_count, std::uint64_t search_elapsed_ms,
    std::vector<vector::SearchVectorMatch> matches);

VisualSearchBenchVariantRowCounts count_rows_for_variant(
    std::string variant, const std::vector<vector::VisualEmbeddingDebugRow>& rows);

// The non-negative integer member "shotCount" of a JSON object text.
std::optional<std::uint64_t> parse_shot_count_from_packet_summary(const std::optional<std::string>& text);

// The candidate file's overrides; none without a path.
Result<std::optional<records::VisualSearchBenchOverrides>> load_overrides(
    const std::optional<std::string>& candidate_json);

// The report's guards are the storage layer's, which the evaluation programs
// share; ostrevane names them through this header.
using storage::GuardedPath;
using storage::check_output_is_not_input;
using storage::check_output_outside_folders;

// A report is a few megabytes at most; more is not one.
inline constexpr std::uint64_t kMaxReportBytes = std::uint64_t{64} << 20;

// Whether `text` is a report this program wrote: a JSON object with the
// report's identifying members ("videoPath", "appDataDir", "videoId" and
// "mode" as strings, "queryReports" as an array).
bool is_bench_report_text(std::string_view text);

// Refuses a report path where an existing file would be replaced that is
// not an earlier report (is_bench_report_text, read through the bounded
// regular-file reader) nor empty: a database, a video or anything else the
// user named by mistake stays as it is. A missing file is fine.
Status check_output_replaces_only_a_report(const std::filesystem::path& output);

// The report path, checked and held from the command line to the write
// (storage::ReportTarget): a path that names no file, a folder at the path
// ("Failed to write benchmark output JSON {}: Is a directory"), a file on
// the way ("Failed to create output directory for {}: Not a directory"), a
// kernel file system or a folder that takes no file are refused before the
// run, and nothing is created until the report is written.
Result<storage::ReportTarget> open_report_output(const std::filesystem::path& path);

// Writes `text` to `path` through a temporary file beside it and a rename,
// so an earlier file at `path` survives a failed write; the parent directory
// is created first when missing.
Status write_report_file(const std::filesystem::path& path, std::string_view text);
// The same through the target held since the check, which is checked again
// for what may have appeared at the name during the run.
Status write_report_file(const storage::ReportTarget& target, std::string_view text);

}  // namespace zarvo::engine
