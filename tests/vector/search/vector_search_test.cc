/*
 * Checks the search over stored vector tables by writing small tables into a scratch store and
 * reading the hits back, after a first test of the thread runner alone. The fixture writes tables
 * of two-value vectors and builds requests for them, and each search test passes such a request to
 * the search entry point and compares the hits, the log or the error. No store directory exists
 * until a test writes a table, which the test of a missing store relies on. Log captures are set
 * up before the search they observe.
 */
#include "vector/search/vector_search.h"

#include <pthread.h>

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "concurrency/thread.h"
#include "vector/search/dedicated_runner.h"
#include "vector/search/search_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::HasSubstr;
using store::Field;
using testing::axis;
using testing::expect_ok;
using testing::ScratchDir;
using testing::write_table;

// Three outcomes of a task are covered: a value, an error it returns, and an exception it throws.
// A returned error reaches the caller unchanged, while an exception ends up in the log and the
// caller gets an error that names the thread.
TEST(DedicatedRunnerTest, RunsOnANamedThreadAndReportsAnAbortedTask) {
  auto names = run_search_task_with_dedicated_stack<std::pair<std::string, std::string>>(
      kSearchLoadVideoEmbeddingsThreadName, [] {
        // The names are read inside the task, since both calls report on the thread that makes
        // them. pthread_getname_np needs room for at least 16 bytes, the 15 that are kept plus the
        // terminating zero.
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        return Result<std::pair<std::string, std::string>>(
            std::pair{concurrency::current_thread_name(), std::string(os_name)});
      });
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->first, "zarvo-search-load-video-embeddings");
  EXPECT_EQ(names->second, "zarvo-search-lo");  // the kernel keeps 15 bytes

  auto failed = run_search_task_with_dedicated_stack<int>(
      kSearchQueryThreadName, []() -> Result<int> { return make_error("boom"); });
  EXPECT_EQ(failed.error().message(), "boom");

  // The capture has to exist before the task starts, because the text of the exception is only
  // expected in the log. The error handed back below does not contain "task died".
  base::ScopedLogCapture log;
  auto aborted = run_search_task_with_dedicated_stack<int>(
      kSearchQueryThreadName, []() -> Result<int> { throw std::runtime_error("task died"); });
  EXPECT_TRUE(log.sink().contains("thread 'zarvo-search-query' failed: task died"));
  EXPECT_EQ(aborted.error().message(), "Dedicated search thread 'zarvo-search-query' closed unexpectedly");
}

// Tables of dimension 2 with the columns the hits are read from.
class VectorSearchTest : public ::testing::Test {
 protected:
  // This only names a path below the scratch directory. The first write_table call opens a store
  // there and so creates it.
  std::filesystem::path store_dir() const { return dir_ / "lancedb"; }

  // Expects one tier per id and two values per id, row after row. A tier of nullopt is stored as a
  // null.
  void write_siglip_like(const std::string& name, std::vector<std::string> ids,
                         std::vector<float> values, std::vector<std::optional<std::string>> tiers) {
    // The count comes from the ids and sizes the constant columns too, so ids, tiers and values
    // must agree with it or the batch is refused.
    const std::size_t n = ids.size();
    store::Utf8Column texts;
    store::Float64Column starts;
    for (std::size_t i = 0; i < n; ++i) {
      // The text carries table name and row number, such as "a#0", so a hit shows where it came
      // from even when two tables hold the same video id.
      texts.push_back(name + "#" + std::to_string(i));
      starts.push_back(static_cast<double>(i) + 0.5);
    }
    write_table(store_dir(), name,
                {Field::utf8("video_id", false), Field::utf8("text", false),
                 Field::float64("start_time", false), Field::float32_list("vector", 2, false),
                 Field::utf8("coverage_tier", true), Field::utf8("anchor_kind", true),
                 Field::utf8("embedding_generation", true)},
                {store::Utf8Column(ids.begin(), ids.end()), texts, starts,
                 store::Float32ListColumn{2, std::move(values), {}}, store::Utf8Column(tiers),
                 store::Utf8Column(n, std::string("sparse_cadence")),
                 store::Utf8Column(n, std::nullopt)});
  }

  VectorSearchRequest request(std::vector<std::string> tables, SearchVectorKind kind) const {
    VectorSearchRequest r;
    r.lancedb_path = store_dir();
    r.tables = std::move(tables);
    // With the query along the first axis, the dot product of a row is simply its first value:
    // {0.07, 0.99} gives 0.07.
    r.query_vector = {1.0f, 0.0f};
    // No table here has more than three rows, so the limit never cuts a result short.
    r.limit = 10;
    r.kind = kind;
    return r;
  }

  ScratchDir dir_;
};

// Two tables are searched in one request, and the hits of "a" come before those of "b" although
// b#0 scores 0.8 and a#1 only 0.4. The hits are thus not merged by score across tables.
TEST_F(VectorSearchTest, HitsComeInTableOrderWithCalibratedScoresAndRowMetadata) {
  write_siglip_like("a", {"v1", "v2"}, {1, 0, 0.07f, 0.99f}, {"canonical", "Dense"});
  write_siglip_like("b", {"v1"}, {0.12f, 0.5f}, {std::nullopt});
  auto hits = expect_ok(execute_query_search_tables_on_dedicated_stack(
      request({"a", "b"}, SearchVectorKind::DotNarrow)));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].video_id, "v1");
  EXPECT_EQ(hits[0].text, "a#0");
  // The first row equals the query, so its dot product is 1, which gives distance 0 and the top
  // score.
  EXPECT_NEAR(hits[0].distance, 0.0f, 1e-6f);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6f);
  EXPECT_EQ(hits[0].coverage_tier, VisualSearchCoverageTier::kCanonical);
  EXPECT_EQ(hits[0].anchor_kind, VisualSearchAnchorKind::kSparseCadence);
  // The column exists but holds a null, which is reported as an empty string. A table without the
  // column gives nullopt instead, as the test of the fallbacks expects.
  EXPECT_EQ(hits[0].embedding_generation, std::optional<std::string>(""));
  EXPECT_DOUBLE_EQ(hits[0].start_time, 0.5);
  EXPECT_EQ(hits[1].video_id, "v2");
  EXPECT_NEAR(hits[1].score, 0.4f, 1e-4f);  // dot 0.07
  // "Dense" is not a tier text: the narrow kind's default applies.
  EXPECT_EQ(hits[1].coverage_tier, VisualSearchCoverageTier::kDense);
  EXPECT_EQ(hits[2].video_id, "v1");
  EXPECT_EQ(hits[2].text, "b#0");
  EXPECT_NEAR(hits[2].score, 0.8f, 1e-4f);  // dot 0.12

  // The same stored rows are searched with another kind, to show that the default tier depends on
  // the kind and not on the table. Row 1 with its unknown text "Dense" now has no tier at all.
  auto linear = expect_ok(execute_query_search_tables_on_dedicated_stack(
      request({"a"}, SearchVectorKind::L2Linear)));
  ASSERT_EQ(linear.size(), 2u);
  EXPECT_EQ(linear[1].coverage_tier, std::nullopt);
}

// The third row belongs to "v1" and has a dot product of 0 with the query, yet it is still a hit:
// rows are dropped by video id here, not by a poor score.
TEST_F(VectorSearchTest, AllowedIdsFilterRowsAndAnEmptySetYieldsNothing) {
  write_siglip_like("a", {"v1", "v2", "v1"}, {1, 0, 1, 0, 0, 1}, {"dense", "dense", "dense"});
  auto req = request({"a"}, SearchVectorKind::DotNarrow);
  req.allowed_video_ids = std::unordered_set<std::string>{"v1"};
  auto hits = expect_ok(execute_query_search_tables_on_dedicated_stack(req));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].video_id, "v1");
  EXPECT_EQ(hits[1].video_id, "v1");
  // A set that is present but empty allows no video. That differs from leaving the optional unset,
  // as the other tests do, which puts no restriction on the rows.
  req.allowed_video_ids = std::unordered_set<std::string>{};
  EXPECT_TRUE(expect_ok(execute_query_search_tables_on_dedicated_stack(req)).empty());
}

TEST_F(VectorSearchTest, AFailingTableIsSkippedWithTheWarning) {
  write_siglip_like("good", {"v1"}, {1, 0}, {"dense"});
  // video_id stored as a number: the table cannot give hits.
  write_table(store_dir(), "bad_ids",
              {Field::float64("video_id", false), Field::float32_list("vector", 2, false)},
              {store::Float64Column{1.0}, store::Float32ListColumn{2, {1, 0}, {}}});
  // Started after the tables are written, so the count of exactly two messages covers the search
  // alone.
  base::ScopedLogCapture capture;
  // The failing tables are named first, so the hit from "good" shows that the search goes on after
  // a failure. The warnings follow the order of the request.
  auto hits = expect_ok(execute_query_search_tables_on_dedicated_stack(
      request({"missing", "bad_ids", "good"}, SearchVectorKind::DotNarrow)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "good#0");
  auto warnings = capture.sink().messages();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("[Search] Skipping vector table missing: "));
  EXPECT_EQ(warnings[1], "[Search] Skipping vector table bad_ids: video_id column is not String");
}

// The store does hold a good table, but the request does not name it, so only requested tables
// decide whether the search as a whole fails.
TEST_F(VectorSearchTest, EveryTableFailingFailsTheSearchNamingEachFailure) {
  write_siglip_like("good", {"v1"}, {1, 0}, {"dense"});
  write_table(store_dir(), "bad_ids",
              {Field::float64("video_id", false), Field::float32_list("vector", 2, false)},
              {store::Float64Column{1.0}, store::Float32ListColumn{2, {1, 0}, {}}});
  base::ScopedLogCapture capture;
  // The same table is named twice to show that failures are listed per request entry and not
  // merged, joined by "; ".
  auto result = execute_query_search_tables_on_dedicated_stack(
      request({"bad_ids", "bad_ids"}, SearchVectorKind::DotNarrow));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "All vector search tables failed: bad_ids: video_id column is not String; "
            "bad_ids: video_id column is not String");
}

// The first table has the fallback columns and the second has neither pair, which gives an empty
// text and time 0. The time 2.5 has an exact 32-bit form, so widening it to double keeps the
// comparison exact.
TEST_F(VectorSearchTest, TextAndTimeFallBackToContentTypeAndTimestamp) {
  write_table(store_dir(), "legacy",
              {Field::utf8("video_id", false), Field::utf8("content_type", true),
               Field::float32("timestamp", true), Field::float32_list("vector", 2, false)},
              {store::Utf8Column{"v1"}, store::Utf8Column{"caption"}, store::Float32Column{2.5f},
               store::Float32ListColumn{2, {1, 0}, {}}});
  write_table(store_dir(), "bare",
              {Field::utf8("video_id", false), Field::float32_list("vector", 2, false)},
              {store::Utf8Column{"v1"}, store::Float32ListColumn{2, {1, 0}, {}}});
  auto hits = expect_ok(execute_query_search_tables_on_dedicated_stack(
      request({"legacy", "bare"}, SearchVectorKind::DotWide)));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, "caption");
  EXPECT_DOUBLE_EQ(hits[0].start_time, 2.5);
  EXPECT_EQ(hits[0].embedding_generation, std::nullopt);
  EXPECT_EQ(hits[0].coverage_tier, std::nullopt);  // only the narrow kind defaults
  EXPECT_EQ(hits[1].text, "");
  EXPECT_DOUBLE_EQ(hits[1].start_time, 0.0);
}

TEST_F(VectorSearchTest, NoTablesOrNoStoreGiveNothingAndARelativePathFails) {
  EXPECT_TRUE(expect_ok(execute_query_search_tables_on_dedicated_stack(
                            request({}, SearchVectorKind::DotNarrow)))
                  .empty());
  // The request names a table, but nothing has been written yet, so the store directory itself is
  // absent. This must come before the write below.
  auto req = request({"a"}, SearchVectorKind::DotNarrow);
  EXPECT_TRUE(expect_ok(execute_query_search_tables_on_dedicated_stack(req)).empty());
  EXPECT_FALSE(std::filesystem::exists(store_dir()));  // nothing created

  write_siglip_like("a", {"v1"}, {1, 0}, {"dense"});
  std::filesystem::path cwd = std::filesystem::current_path();
  // From here the relative path would lead to the store just written, so a failure can only come
  // from the path being relative and not from a missing directory.
  std::filesystem::current_path(dir_.path());
  req.lancedb_path = "lancedb";
  auto relative = execute_query_search_tables_on_dedicated_stack(req);
  // The working directory belongs to the whole process, so it is put back before the expectation
  // and later tests start from where they did.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(relative);
}

}  // namespace
}  // namespace zarvo::vector
