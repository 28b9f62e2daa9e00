/*
 * Builds the benchmark report, turns it into JSON and writes it to disk. Matches are ranked first,
 * window statistics are taken over the whole ranking and only the leading matches are kept; the
 * JSON overloads then nest from the report down to a single match. Some of the keys written here
 * are looked up again by is_bench_report_text, which decides whether an existing file counts as an
 * earlier report, so the two places must change together. A report target is opened before the run
 * and written after it, while the path overload creates the folder and writes in one call.
 */
#include "engine/bench_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/uuid.h"
#include "platform/process/unique_fd.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"
#include "vector/search/ranking.h"
#include "vector/visual_metadata.h"

namespace zarvo::engine {

namespace {

using nlohmann::ordered_json;

// An absent value becomes an explicit null, so the key stays in the object. A stored 0 is still
// written as 0, which keeps "none" and "zero" apart.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The tree holds the double whose shortest text is the f32's own.
ordered_json f32_value(float x) { return ordered_json(json::f32_to_json_double(x)); }

// Both ends belong to the window: 270.0 and 285.0 count, 285.01 does not. A NaN timestamp fails
// both comparisons and so lies outside.
bool in_window(double timestamp) {
  return timestamp >= kBenchWindowStartSeconds && timestamp <= kBenchWindowEndSeconds;
}

}  // namespace

ordered_json to_json_value(const VisualSearchBenchQueryMatch& value) {
  ordered_json j = ordered_json::object();
  j["rank"] = value.rank;
  j["timestamp"] = value.timestamp;
  // Widening the float 0.1 directly would print 0.10000000149011612; going through f32_value
  // prints 0.1.
  j["score"] = f32_value(value.score);
  j["rawDistance"] = f32_value(value.raw_distance);
  j["coverageTier"] = or_null(value.coverage_tier);
  j["anchorKind"] = or_null(value.anchor_kind);
  j["generation"] = or_null(value.generation);
  return j;
}

ordered_json to_json_value(const VisualSearchBenchVariantQueryReport& value) {
  ordered_json j = ordered_json::object();
  j["variant"] = value.variant;
  j["tableCount"] = value.table_count;
  j["searchElapsedMs"] = value.search_elapsed_ms;
  j["firstInWindowRank"] = or_null(value.first_in_window_rank);
  j["firstInWindowTimestamp"] = or_null(value.first_in_window_timestamp);
  j["inWindowHitCount"] = value.in_window_hit_count;
  ordered_json matches = ordered_json::array();
  for (const auto& m : value.matches) matches.push_back(to_json_value(m));
  j["matches"] = std::move(matches);
  return j;
}

ordered_json to_json_value(const VisualSearchBenchQueryReport& value) {
  ordered_json j = ordered_json::object();
  j["query"] = value.query;
  j["encodeElapsedMs"] = value.encode_elapsed_ms;
  ordered_json variants = ordered_json::array();
  for (const auto& v : value.variants) variants.push_back(to_json_value(v));
  j["variants"] = std::move(variants);
  return j;
}

ordered_json to_json_value(const VisualSearchBenchPrescanReport& value) {
  ordered_json j = ordered_json::object();
  j["status"] = or_null(value.status);
  j["packetCount"] = or_null(value.packet_count);
  j["cutCount"] = or_null(value.cut_count);
  j["candidateCount"] = or_null(value.candidate_count);
  j["shotCountPacketSummary"] = or_null(value.shot_count_packet_summary);
  j["shotCountCandidates"] = value.shot_count_candidates;
  // The summary goes in as a string holding its raw text, not as a nested object, so a reader has
  // to parse it separately.
  j["packetSummaryJson"] = or_null(value.packet_summary_json);
  return j;
}

ordered_json to_json_value(const VisualSearchBenchVariantRowCounts& value) {
  ordered_json j = ordered_json::object();
  j["variant"] = value.variant;
  j["totalRows"] = value.total_rows;
  j["canonicalRows"] = value.canonical_rows;
  j["denseRows"] = value.dense_rows;
  j["unknownRows"] = value.unknown_rows;
  return j;
}

ordered_json to_json_value(const OstrevaneReport& value) {
  ordered_json j = ordered_json::object();
  j["videoPath"] = value.video_path;
  j["appDataDir"] = value.app_data_dir;
  j["videoId"] = value.video_id;
  j["mode"] = bench_mode_name(value.mode);
  j["elapsedMs"] = value.elapsed_ms;
  // Unlike the members written with or_null, this key and prefilterDurationMs are left out
  // altogether when there is no value, so a reader must test for the key and not for null.
  if (value.ingestion_performance) {
    j["ingestionPerformance"] = records::to_json_value(*value.ingestion_performance);
  }
  ordered_json phases = ordered_json::array();
  for (const auto& p : value.phase_timings) phases.push_back(records::to_json_value(p));
  j["phaseTimings"] = std::move(phases);
  if (value.prefilter_duration_ms) j["prefilterDurationMs"] = *value.prefilter_duration_ms;
  j["denseRefinementRan"] = value.dense_refinement_ran;
  j["prescan"] = to_json_value(value.prescan);
  ordered_json counts = ordered_json::array();
  for (const auto& c : value.siglip_row_counts) counts.push_back(to_json_value(c));
  j["siglipRowCounts"] = std::move(counts);
  ordered_json queries = ordered_json::array();
  for (const auto& q : value.query_reports) queries.push_back(to_json_value(q));
  j["queryReports"] = std::move(queries);
  return j;
}

std::string to_pretty_json_text(const OstrevaneReport& report) {
  return json::dump(to_json_value(report), 2);
}

void sort_bench_matches(std::vector<vector::SearchVectorMatch>& matches) { vector::rank_search_matches(matches); }

// The statistics cover every ranked match, while the list stops at kBenchKeptMatches. If the first
// match inside the window has rank 14, first_in_window_rank is 14 and the hit is counted, although
// the list ends at rank 10.
VisualSearchBenchVariantQueryReport build_variant_query_report(
    std::string variant, std::uint64_t table_count, std::uint64_t search_elapsed_ms,
    std::vector<vector::SearchVectorMatch> matches) {
  // Ranking has to come first: the ranks below are positions in the sorted list, and dropping
  // repeated frames can shorten it.
  sort_bench_matches(matches);
  VisualSearchBenchVariantQueryReport report;
  report.variant = std::move(variant);
  report.table_count = table_count;
  report.search_elapsed_ms = search_elapsed_ms;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const vector::SearchVectorMatch& m = matches[i];
    const std::uint64_t rank = i + 1;
    if (in_window(m.start_time)) {
      ++report.in_window_hit_count;
      // Only the first hit in rank order is recorded, which need not be the earliest in the video:
      // hits at rank 2 (280 s) and rank 5 (271 s) give rank 2 and 280 s.
      if (!report.first_in_window_rank) {
        report.first_in_window_rank = rank;
        report.first_in_window_timestamp = m.start_time;
      }
    }
    if (i < kBenchKeptMatches) {
      VisualSearchBenchQueryMatch out;
      out.rank = rank;
      out.timestamp = m.start_time;
      out.score = m.score;
      out.raw_distance = m.distance;
      if (m.coverage_tier) out.coverage_tier = std::string(vector::coverage_tier_text(*m.coverage_tier));
      if (m.anchor_kind) out.anchor_kind = std::string(vector::anchor_kind_text(*m.anchor_kind));
      out.generation = m.embedding_generation;
      report.matches.push_back(std::move(out));
    }
  }
  return report;
}

// Each row adds to exactly one of the three tier counts, so they sum to total_rows. The comparison
// is exact: "Dense" with a capital counts as unknown.
VisualSearchBenchVariantRowCounts count_rows_for_variant(
    std::string variant, const std::vector<vector::VisualEmbeddingDebugRow>& rows) {
  VisualSearchBenchVariantRowCounts counts;
  counts.variant = std::move(variant);
  counts.total_rows = rows.size();
  for (const auto& row : rows) {
    if (row.coverage_tier == "canonical") {
      ++counts.canonical_rows;
    } else if (row.coverage_tier == "dense") {
      ++counts.dense_rows;
    } else {
      ++counts.unknown_rows;
    }
  }
  return counts;
}

std::optional<std::uint64_t> parse_shot_count_from_packet_summary(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // "no count" instead of an error.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("shotCount");
  // The parser stores a non-negative integer literal as unsigned, so 12 is accepted while -1, 12.0
  // and "12" give no count.
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// No path is a success holding an empty optional. A path that cannot be read or parsed is an
// error, so a mistyped name does not quietly run without overrides.
Result<std::optional<records::VisualSearchBenchOverrides>> load_overrides(
    const std::optional<std::string>& candidate_json) {
  if (!candidate_json) return std::optional<records::VisualSearchBenchOverrides>{};
  // The path comes from the command line: a device or a FIFO must not be
  // read until memory runs out, nor wait for a writer.
  constexpr std::uint64_t kMaxCandidateJsonBytes = std::uint64_t{16} << 20;
  // The limit works out as 16 * 1,048,576 = 16,777,216 bytes.
  auto text = storage::read_regular_file_bounded(*candidate_json, kMaxCandidateJsonBytes);
  if (!text) {
    return std::unexpected(
        std::move(text.error()).with_context(fmt::format("Failed to read candidate JSON {}", *candidate_json)));
  }
  auto overrides = records::parse_bench_overrides(*text);
  if (!overrides) {
    return std::unexpected(
        std::move(overrides.error()).with_context(fmt::format("Failed to parse candidate JSON {}", *candidate_json)));
  }
  return std::optional<records::VisualSearchBenchOverrides>(std::move(*overrides));
}

namespace {

std::string output_context(const std::filesystem::path& path) {
  return fmt::format("Failed to write benchmark output JSON {}", path.string());
}

Status make_output_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "report.json" has no parent and lands in the working directory, so there
  // is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // The error code is tested and not the returned bool, which is also false when the folder
  // already existed.
  if (ec) {
    return std::unexpected(storage::fs_error(ec).with_context(
        fmt::format("Failed to create output directory for {}", path.string())));
  }
  return {};
}

}  // namespace

bool is_bench_report_text(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // This also catches text that failed to parse, since a discarded value is not an object.
  if (!value.is_object()) return false;
  for (const char* key : {"videoPath", "appDataDir", "videoId", "mode"}) {
    // Only presence and type are tested: empty strings pass, and further members are ignored.
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
  }
  const auto queries = value.find("queryReports");
  return queries != value.end() && queries->is_array();
}

// Shared by the early check and by open_report_output, so both recognise an earlier report by the
// same test and size limit.
static storage::ReportKind bench_report_kind() {
  return storage::ReportKind{"an ostrevane report", is_bench_report_text, kMaxReportBytes};
}

Status check_output_replaces_only_a_report(const std::filesystem::path& output) {
  // A folder at the path is refused when the output is prepared.
  std::error_code ec;
  // The error_code form returns false for a missing path instead of throwing, so such a path goes
  // on to the storage check.
  if (std::filesystem::is_directory(output, ec)) return {};
  return storage::check_output_replaces_only_a_report(output, bench_report_kind());
}

namespace {

// The same wording as the path overload of write_report_file, so a failure reads alike whichever
// way the report is written.
storage::ReportWording bench_report_wording() {
  return {
      .folder_context = [](const std::filesystem::path& output) {
        return fmt::format("Failed to create output directory for {}", output.string());
      },
      .write_context = [](const std::filesystem::path& output) { return output_context(output); },
  };
}

}  // namespace

Result<storage::ReportTarget> open_report_output(const std::filesystem::path& path) {
  std::error_code ec;
  // A path such as "out/" has an empty filename and skips this branch; it is left to
  // ReportTarget::open, which deals with paths that name no file.
  if (!path.empty() && !path.filename().empty() && std::filesystem::is_directory(path, ec)) {
    return std::unexpected(storage::os_error(EISDIR).with_context(output_context(path)));
  }
  return storage::ReportTarget::open(path, bench_report_kind(), bench_report_wording());
}

Status write_report_file(const storage::ReportTarget& target, std::string_view text) { return target.write(text); }

Status write_report_file(const std::filesystem::path& path, std::string_view text) {
  // The folder must exist before the write, because the temporary file is made beside the target.
  // If the write then fails, a folder created here stays.
  ZARVO_TRY(make_output_folder(path));
  if (auto ok = storage::write_file_atomically(path, text); !ok) {
    return std::unexpected(std::move(ok.error()).with_context(output_context(path)));
  }
  return {};
}

}  // namespace zarvo::engine
