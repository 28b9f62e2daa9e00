/*
 * Checks how benchmark search results become a JSON report and how its inputs and output file are
 * handled. Raw matches are sorted, stripped of repeated frames, ranked and cut to ten, while hits
 * in the 270 to 285 second window are counted over the whole list. Two golden texts pin the
 * printed report, one with the optional parts absent and one with them present. The rest covers
 * reading a shot count, tallying rows by tier, replacing a report on disk and loading candidate
 * overrides. The tests share no state: those that touch the disk work in their own temporary
 * folder.
 */
#include "engine/bench_report.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

using vector::SearchVectorMatch;
using records::VisualSearchAnchorKind;
using records::VisualSearchCoverageTier;

// Tier, anchor kind and generation stay at their defaults, which the first golden text shows
// printed as null.
SearchVectorMatch match(double t, float score, float distance) {
  SearchVectorMatch m;
  m.video_id = "v";
  m.start_time = t;
  m.score = score;
  m.distance = distance;
  return m;
}

TEST(BenchReportTest, WindowEdgesAndKeptMatches) {
  // 25 results: ranks 1..10 are kept, the window counts all 25.
  std::vector<SearchVectorMatch> matches;
  // Scores fall by 0.01 per row, so sorting leaves index i at rank i + 1. The times edited below
  // move no row, and they stay distinct, so none is dropped as a repeated frame.
  for (int i = 0; i < 25; ++i) matches.push_back(match(100.0 + i, 1.0f - 0.01f * static_cast<float>(i), 0.5f));
  // Indexes 3 and 20 sit a thousandth of a second outside the window, 5 and 12 exactly on its
  // ends. Both ends therefore count as inside.
  matches[3].start_time = 269.999;
  matches[5].start_time = 270.0;
  matches[12].start_time = 285.0;
  matches[20].start_time = 285.001;
  matches[22].start_time = 280.0;
  auto report = build_variant_query_report("hfResize", 3, 7, matches);
  EXPECT_EQ(report.variant, "hfResize");
  EXPECT_EQ(report.table_count, 3u);
  EXPECT_EQ(report.search_elapsed_ms, 7u);
  ASSERT_EQ(report.matches.size(), 10u);
  EXPECT_EQ(report.matches.front().rank, 1u);
  EXPECT_EQ(report.matches.back().rank, 10u);
  // The hits are ranks 6, 13 and 23. Two of them lie past the ten kept matches, so counting after
  // the cut would give 1.
  EXPECT_EQ(report.in_window_hit_count, 3u);
  EXPECT_EQ(report.first_in_window_rank, 6u);
  EXPECT_EQ(report.first_in_window_timestamp, 270.0);
}

// The order is higher score, then smaller distance, then earlier time, with NaN last among scores
// and among distances. NaN needs its own rule: a plain less-than is false both ways against it, so
// NaN would seem equal to every number and break the strict weak ordering that standard sorts
// require.
TEST(BenchReportTest, SortIsStableWithTiesAndNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SearchVectorMatch> matches = {
      match(5, 0.5f, 0.1f),  // same score, smaller distance: the nearer row ranks first
      match(9, 0.5f, 0.3f),
      match(1, 0.5f, 0.3f),  // equal distance: earlier time first
      match(0, nan, 0.9f),   // NaN score after every number
      match(7, 0.9f, nan),
      match(8, 0.9f, 0.2f),  // a number distance before NaN
      match(3, 0.5f, 0.1f),
  };
  sort_bench_matches(matches);
  std::vector<double> times;
  for (const auto& m : matches) times.push_back(m.start_time);
  // The 0.9 scores give 8 then 7, whose distance is NaN. The 0.5 scores give 3 and 5 at distance
  // 0.1, then 1 and 9 at 0.3. The NaN score ends the list with 0.
  EXPECT_EQ(times, (std::vector<double>{8, 7, 3, 5, 1, 9, 0}));
}

TEST(BenchReportTest, AFrameHeldByTwoRowsIsRankedOnce) {
  // The canonical and dense rows of the frame at 5.2 s; scores at 0 are
  // told apart by their distance.
  std::vector<SearchVectorMatch> matches = {match(5.2, 0.0f, 0.985f), match(5.2, 0.0f, 0.985f),
                                            match(7.0, 0.0f, 0.99f), match(3.0, 0.0f, 0.981f)};
  auto report = build_variant_query_report("hfResize", 1, 1, matches);
  ASSERT_EQ(report.matches.size(), 3u);
  EXPECT_EQ(report.matches[0].timestamp, 3.0);
  EXPECT_EQ(report.matches[1].timestamp, 5.2);
  EXPECT_EQ(report.matches[1].rank, 2u);
  EXPECT_EQ(report.matches[2].timestamp, 7.0);
  // The repeated row is dropped before ranks are given out, so 7.0 gets rank 3 and not 4. The
  // input was unsorted, which also shows that the builder sorts for itself.
  EXPECT_EQ(report.matches[2].rank, 3u);
}

// A count is taken only from a top-level object whose member is written as a non-negative integer.
// Absent text, broken JSON, a quoted number and even 12.0 give no count rather than an error, and
// the largest 64-bit unsigned value must come through without loss.
TEST(BenchReportTest, ShotCountFromPacketSummary) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"{\"shotCount\":12}", 12},   {"{\"shotCount\":-1}", std::nullopt},
      {"{\"shotCount\":12.0}", std::nullopt}, {"[{\"shotCount\":12}]", std::nullopt},
      {"{\"shotCount\":", std::nullopt},     {"{\"shotCount\":\"12\"}", std::nullopt},
      {"{\"shotCount\":null}", std::nullopt}, {"{}", std::nullopt},
      {std::nullopt, std::nullopt},          {"{\"shotCount\":18446744073709551615}", 18446744073709551615u},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_shot_count_from_packet_summary(c.text), c.count) << c.text.value_or("-");
}

// Tier names match exactly, case included: "Dense" is unknown, and so is the last row, whose tier
// is never set. Each row lands in one bucket, so 2 + 1 + 2 gives the total of 5.
TEST(BenchReportTest, RowCountsByTierAddUp) {
  std::vector<vector::VisualEmbeddingDebugRow> rows(5);
  rows[0].coverage_tier = "canonical";
  rows[1].coverage_tier = "dense";
  rows[2].coverage_tier = "Dense";
  rows[3].coverage_tier = "canonical";
  auto counts = count_rows_for_variant("legacyLetterbox", rows);
  EXPECT_EQ(counts.total_rows, 5u);
  EXPECT_EQ(counts.canonical_rows, 2u);
  EXPECT_EQ(counts.dense_rows, 1u);
  EXPECT_EQ(counts.unknown_rows, 2u);
}

OstrevaneReport fixed_report() {
  OstrevaneReport r;
  r.video_path = "/videos/clip.mp4";
  r.app_data_dir = "/data";
  r.video_id = "0b6b1d9e-52f1-4c6e-9a77-2c1d1e4f5a60";
  r.mode = BenchMode::Warm;
  r.elapsed_ms = 1234;
  r.prescan.shot_count_candidates = 4;
  r.siglip_row_counts.push_back({"legacyLetterbox", 3, 1, 1, 1});
  VisualSearchBenchQueryReport q;
  q.query = "blurry";
  q.encode_elapsed_ms = 5;
  VisualSearchBenchVariantQueryReport v;
  v.variant = "legacyLetterbox";
  v.table_count = 0;
  q.variants.push_back(v);
  // JSON has no infinity, so this distance has to be printed as null. The time is the first
  // instant of the window.
  auto hit = match(270.0, 0.1f, std::numeric_limits<float>::infinity());
  hit.coverage_tier = VisualSearchCoverageTier::kDense;
  hit.anchor_kind = VisualSearchAnchorKind::kDenseRefinement;
  hit.embedding_generation = "g2";
  // The hit is passed first but scores 0.1 against 0.3, so it comes out at rank 2, and the first
  // rank in the window is 2 as well.
  q.variants.push_back(build_variant_query_report("hfResize", 1, 2, {hit, match(12.5, 0.3f, 1.25f)}));
  r.query_reports.push_back(q);
  return r;
}

TEST(BenchReportTest, GoldenWithoutSummary) {
  // The comparison is byte for byte, so key order, two-space indents and the missing final newline
  // are all part of the format. An unset ingestion summary or prefilter duration leaves its key
  // out, while unset prescan members stay as null. Scores print in short float form, 0.3 and not
  // the longer digits of the value widened to double.
  const std::string expected = R"({
  "videoPath": "/videos/clip.mp4",
  "appDataDir": "/data",
  "videoId": "0b6b1d9e-52f1-4c6e-9a77-2c1d1e4f5a60",
  "mode": "warm",
  "elapsedMs": 1234,
  "phaseTimings": [],
  "denseRefinementRan": false,
  "prescan": {
    "status": null,
    "packetCount": null,
    "cutCount": null,
    "candidateCount": null,
    "shotCountPacketSummary": null,
    "shotCountCandidates": 4,
    "packetSummaryJson": null
  },
  "siglipRowCounts": [
    {
      "variant": "legacyLetterbox",
      "totalRows": 3,
      "canonicalRows": 1,
      "denseRows": 1,
      "unknownRows": 1
    }
  ],
  "queryReports": [
    {
      "query": "blurry",
      "encodeElapsedMs": 5,
      "variants": [
        {
          "variant": "legacyLetterbox",
          "tableCount": 0,
          "searchElapsedMs": 0,
          "firstInWindowRank": null,
          "firstInWindowTimestamp": null,
          "inWindowHitCount": 0,
          "matches": []
        },
        {
          "variant": "hfResize",
          "tableCount": 1,
          "searchElapsedMs": 2,
          "firstInWindowRank": 2,
          "firstInWindowTimestamp": 270.0,
          "inWindowHitCount": 1,
          "matches": [
            {
              "rank": 1,
              "timestamp": 12.5,
              "score": 0.3,
              "rawDistance": 1.25,
              "coverageTier": null,
              "anchorKind": null,
              "generation": null
            },
            {
              "rank": 2,
              "timestamp": 270.0,
              "score": 0.1,
              "rawDistance": null,
              "coverageTier": "dense",
              "anchorKind": "dense_refinement",
              "generation": "g2"
            }
          ]
        }
      ]
    }
  ]
})";
  EXPECT_EQ(to_pretty_json_text(fixed_report()), expected);
}

// Mode and elapsed time are left unset here, so the text also pins their defaults, "cold" and 0.
TEST(BenchReportTest, GoldenWithSummaryAndPrescan) {
  OstrevaneReport r;
  r.video_path = "/v.mp4";
  r.app_data_dir = "/d";
  r.video_id = "id";
  records::IngestionPerformanceSummary summary;
  summary.total_active_ms = 10;
  summary.completed_at_ms = 20;
  summary.phases = {{"decode", 7}};
  r.ingestion_performance = summary;
  r.phase_timings = summary.phases;
  r.prefilter_duration_ms = 3;
  r.dense_refinement_ran = true;
  r.prescan.status = "provisional_ready";
  r.prescan.packet_count = 9;
  r.prescan.cut_count = 2;
  r.prescan.candidate_count = 5;
  r.prescan.shot_count_packet_summary = 12;
  // The packet summary is carried as a string: the report prints it with escaped quotes and not as
  // a nested object.
  r.prescan.packet_summary_json = "{\"shotCount\":12}";
  const std::string text = to_pretty_json_text(r);
  // The expected summary comes from its own serializer, so this test pins where the summary sits
  // in the report, not which members it has.
  const std::string summary_text = json::dump(records::to_json_value(summary), 2);
  std::string indented;
  // The summary sits one level deep, so every line after its first needs two more spaces. Adding
  // them after each newline is enough because JSON escapes newlines inside strings, leaving only
  // layout ones.
  for (char c : summary_text) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  const std::string expected = "{\n  \"videoPath\": \"/v.mp4\",\n  \"appDataDir\": \"/d\",\n  \"videoId\": \"id\",\n"
                               "  \"mode\": \"cold\",\n  \"elapsedMs\": 0,\n  \"ingestionPerformance\": " +
                               indented +
                               ",\n  \"phaseTimings\": [\n    {\n      \"id\": \"decode\",\n      \"durationMs\": 7\n"
                               "    }\n  ],\n  \"prefilterDurationMs\": 3,\n  \"denseRefinementRan\": true,\n"
                               "  \"prescan\": {\n    \"status\": \"provisional_ready\",\n    \"packetCount\": 9,\n"
                               "    \"cutCount\": 2,\n    \"candidateCount\": 5,\n    \"shotCountPacketSummary\": 12,\n"
                               "    \"shotCountCandidates\": 0,\n    \"packetSummaryJson\": \"{\\\"shotCount\\\":12}\"\n"
                               "  },\n  \"siglipRowCounts\": [],\n  \"queryReports\": []\n}";
  EXPECT_EQ(text, expected);
}

TEST(BenchReportTest, ReportFileReplacesOnlyOnSuccess) {
  testing::TempDir dir("bench-report");
  const auto path = dir / "out" / "nested" / "report.json";
  // Neither "out" nor "nested" exists yet: the writer creates the missing parents.
  ASSERT_TRUE(write_report_file(path, "{\n  \"a\": 1\n}"));
  EXPECT_EQ(testing::read_file(path), "{\n  \"a\": 1\n}");
  // The second text is shorter than the first, so any leftover of the old report would show up in
  // the read below.
  ASSERT_TRUE(write_report_file(path, "{}"));
  EXPECT_EQ(testing::read_file(path), "{}");
  // The parent is a file: nothing can be created there.
  auto blocked = write_report_file(path / "x.json", "{}");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("Failed to create output directory for " + (path / "x.json").string() + ": "))
      << blocked.error().message();
  // A failed write (a directory sits at the target) leaves the folder as it was.
  std::filesystem::create_directories(dir / "out" / "taken.json" / "inner");
  auto failed = write_report_file(dir / "out" / "taken.json", "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to write benchmark output JSON ")) << failed.error().message();
  EXPECT_EQ(testing::read_file(path), "{}");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "out")) ++entries;
  // The two entries are "nested" and "taken.json".
  EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// The result has two layers: the outer one says whether loading worked, the inner one whether
// there are overrides. Passing no path is a success with nothing inside, so callers must check
// both before reading a value.
TEST(BenchReportTest, OverridesFromCandidateFile) {
  testing::TempDir dir("bench-overrides");
  auto none = load_overrides(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Whitespace after the object is accepted, while the stray "x" in the bad file below makes
  // parsing fail.
  testing::write_file(dir / "good.json", "{\"siglipBatchSize\": 16}  \n");
  auto good = load_overrides((dir / "good.json").string());
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->siglip_batch_size, 16u);
  testing::write_file(dir / "bad.json", "{} x");
  auto bad = load_overrides((dir / "bad.json").string());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse candidate JSON " + (dir / "bad.json").string() + ": "));
  auto missing = load_overrides((dir / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to read candidate JSON " + (dir / "missing.json").string() + ": "));
}

// A device that never ends and a FIFO nobody writes are refused at once.
TEST(BenchReportTest, CandidateFileThatIsNotARegularFileIsRefused) {
  testing::TempDir dir("bench-overrides-special");
  const std::string fifo = (dir / "candidate.fifo").string();
  // The owner may read and write the FIFO, so the refusal comes from the file's type and not from
  // its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reports
  // an end. If the type check were lost, this test would tend to hang or exhaust memory rather
  // than fail an expectation.
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    auto loaded = load_overrides(path);
    ASSERT_FALSE(loaded) << path;
    EXPECT_EQ(loaded.error().message(), "Failed to read candidate JSON " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace zarvo::engine
