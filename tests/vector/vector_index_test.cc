/*
 * These tests run vector index creation against real stores on disk and check both the returned
 * policy and the index that ends up in the table. In most of them make_table writes a store in a
 * scratch folder, ensure asks for an index on its vector column, and index_of reopens the store to
 * read what was built. The code under test remembers finished builds for the life of the process,
 * keyed by store path and table, so the tests share that state. A fresh scratch folder per case
 * keeps them apart even though many reuse the table name "t".
 */
#include "vector/vector_index.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/log.h"
#include "vector_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::HasSubstr;
using testing::expect_ok;
using testing::ScratchDir;

// A store at <scratch>/lancedb with table `name` of `rows` rows of `dim`.
std::filesystem::path make_table(const ScratchDir& dir, const std::string& name, std::size_t rows,
                                 int dim) {
  // The folder name is fixed, so a second call with the same scratch folder adds another table to
  // the same store and returns the same path.
  const auto path = dir / "lancedb";
  auto store = expect_ok(store::Store::open(path));
  auto schema = testing::id_vector_schema(dim);
  auto table = expect_ok(store->create_table(name, *schema));
  std::vector<std::string> ids(rows);
  for (std::size_t i = 0; i < rows; ++i) ids[i] = std::to_string(i);
  // The seed is fixed, so equal row counts and dimensions give equal vectors. With zero rows the
  // table is still created, just left empty.
  if (rows > 0) expect_ok(table.add(testing::id_vector_batch(schema, ids, testing::random_vectors(rows, dim, 3))));
  return path;
}

// Opens the store anew instead of reusing a handle, so the answer comes from what the build left
// on disk. An empty optional means the column has no index, while a missing table aborts through
// expect_ok.
std::optional<store::IndexInfo> index_of(const std::filesystem::path& path, const std::string& name) {
  auto store = expect_ok(store::Store::open(path));
  return expect_ok(expect_ok(store->open_table(name)).index_info("vector"));
}

// Hands back the Result unopened so that tests can check errors as well as policies. The default
// level, Medium, stands for 32 sub-vectors.
Result<IndexBuildPolicy> ensure(const std::filesystem::path& path, const std::string& table,
                                SearchVectorKind kind, EmbeddingIndexType type,
                                CompressionLevel level = CompressionLevel::Medium) {
  return ensure_lancedb_vector_index_with_compression(path, table, "vector", kind, type, level);
}

TEST(VectorIndexTest, MissingStoreIsSkippedWithoutCreatingIt) {
  ScratchDir dir;
  EXPECT_EQ(expect_ok(ensure(dir / "lancedb", "t", SearchVectorKind::DotNarrow,
                             EmbeddingIndexType::ProductQuantization)),
            IndexBuildPolicy::SkipNoData);
  // A lookup must not leave an empty store behind, so the absent path has to be noticed before
  // anything is written there.
  EXPECT_FALSE(std::filesystem::exists(dir / "lancedb"));
}

// Checks both sides of the row minimum: 255 rows are refused and 256 are enough.
TEST(VectorIndexTest, QuantizedIndexesWaitFor256Rows) {
  ScratchDir dir;
  const auto path = make_table(dir, "t255", 255, 32);
  make_table(dir, "t256", 256, 32);
  // Starts after the tables are made, so only messages from the ensure calls are captured.
  base::ScopedLogCapture capture;
  EXPECT_EQ(expect_ok(ensure(path, "t255", SearchVectorKind::DotNarrow, EmbeddingIndexType::ProductQuantization)),
            IndexBuildPolicy::SkipTooFewRows);
  EXPECT_TRUE(capture.sink().contains("[VectorIndex] Table 't255' has only 255 rows, skipping quantization index"));
  EXPECT_FALSE(index_of(path, "t255"));
  // The skip released the guard: a later call tries again.
  EXPECT_EQ(expect_ok(ensure(path, "t255", SearchVectorKind::DotNarrow, EmbeddingIndexType::ProductQuantization)),
            IndexBuildPolicy::SkipTooFewRows);

  EXPECT_EQ(expect_ok(ensure(path, "t256", SearchVectorKind::DotNarrow, EmbeddingIndexType::ProductQuantization)),
            IndexBuildPolicy::Build);
  auto info = index_of(path, "t256");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, store::IndexKind::kIvfPq);
  // The partition count is the square root of the row count: 256 rows give 16.
  EXPECT_EQ(info->num_partitions, 16u);
  // Medium asks for 32 sub-vectors, and with 32 dimensions each one covers a single value.
  EXPECT_EQ(info->num_sub_vectors, 32u);
  EXPECT_EQ(info->distance, store::DistanceType::kDot);
  // A superset match ignores order and tolerates extra messages, which is needed because the calls
  // for t255 logged into the same sink.
  EXPECT_THAT(capture.sink().messages(),
              ::testing::IsSupersetOf({
                  "[VectorIndex] Ensuring ANN index for LanceDB table 't256' (vector column 'vector')",
                  "[VectorIndex] Creating Product Quantization index for table 't256', column 'vector'",
                  "[VectorIndex] Creating Product Quantization index",
              }));
  // Built once per process: later calls skip, even after more rows arrive.
  EXPECT_EQ(expect_ok(ensure(path, "t256", SearchVectorKind::DotNarrow, EmbeddingIndexType::ProductQuantization)),
            IndexBuildPolicy::SkipNoData);
}

// Flat reports Build and logs its messages but leaves no index in the table. Three rows suffice,
// so the 256-row minimum does not apply to this type.
TEST(VectorIndexTest, FlatBuildsNothing) {
  ScratchDir dir;
  const auto path = make_table(dir, "t", 3, 4);
  base::ScopedLogCapture capture;
  EXPECT_EQ(expect_ok(ensure(path, "t", SearchVectorKind::L2Linear, EmbeddingIndexType::Flat)), IndexBuildPolicy::Build);
  EXPECT_TRUE(capture.sink().contains("[VectorIndex] Creating flat index"));
  EXPECT_TRUE(capture.sink().contains("[VectorIndex] Creating Flat index for table 't', column 'vector'"));
  EXPECT_FALSE(index_of(path, "t"));
}

TEST(VectorIndexTest, ScalarQuantizationUsesTheKindsDistance) {
  ScratchDir dir;
  const auto path = make_table(dir, "t", 300, 8);
  EXPECT_EQ(expect_ok(ensure(path, "t", SearchVectorKind::L2Linear, EmbeddingIndexType::ScalarQuantization)),
            IndexBuildPolicy::Build);
  auto info = index_of(path, "t");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, store::IndexKind::kIvfSq);
  EXPECT_EQ(info->distance, store::DistanceType::kL2);
  // The square root is cut down to a whole number: 300 rows give about 17.3, hence 17.
  EXPECT_EQ(info->num_partitions, 17u);
}

// The 64 dimensions divide evenly by 16, 32 and 64, leaving 4, 2 and 1 values per sub-vector, so
// each level can build.
TEST(VectorIndexTest, CompressionPicksTheSubVectorCountAndL2LinearStaysEuclidean) {
  struct Case {
    CompressionLevel level;
    std::uint32_t sub_vectors;
  } cases[] = {{CompressionLevel::Low, 16}, {CompressionLevel::Medium, 32}, {CompressionLevel::High, 64}};
  for (const auto& c : cases) {
    // Each level needs its own store path. In a shared store the guard from the first build would
    // turn the next call into SkipNoData.
    ScratchDir dir;
    const auto path = make_table(dir, "t", 256, 64);
    EXPECT_EQ(expect_ok(ensure(path, "t", SearchVectorKind::L2Linear, EmbeddingIndexType::ProductQuantization, c.level)),
              IndexBuildPolicy::Build);
    auto info = index_of(path, "t");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->num_sub_vectors, c.sub_vectors);
    EXPECT_EQ(info->distance, store::DistanceType::kL2);
  }
}

TEST(VectorIndexTest, FailuresCarryTheirStepAndReleaseTheGuard) {
  ScratchDir dir;
  // The unrelated empty table makes the store exist. Without it the call would return SkipNoData
  // and never reach the step that opens the table.
  const auto path = make_table(dir, "other", 0, 4);
  auto missing = ensure(path, "t", SearchVectorKind::DotWide, EmbeddingIndexType::ProductQuantization);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to create vector index: Failed to open table: Table 't' was not found");
  make_table(dir, "t", 300, 20);  // 20 values do not split into 32 sub-vectors
  // Getting an error here also proves that the first failure released the guard, since a held
  // guard would have produced the successful result SkipNoData. The 300 rows clear the minimum, so
  // the failure comes from the build itself.
  auto bad = ensure(path, "t", SearchVectorKind::DotWide, EmbeddingIndexType::ProductQuantization);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("Failed to create vector index: Failed to create PQ index: "));
  EXPECT_FALSE(index_of(path, "t"));
}

// Both stores hold a table named "t". If the guard looked at the table name alone, the second call
// would skip.
TEST(VectorIndexTest, GuardKeysAreStorePathAndTable) {
  ScratchDir a, b;
  const auto pa = make_table(a, "t", 256, 16);
  const auto pb = make_table(b, "t", 256, 16);
  EXPECT_EQ(expect_ok(ensure(pa, "t", SearchVectorKind::L2Linear, EmbeddingIndexType::ScalarQuantization)), IndexBuildPolicy::Build);
  EXPECT_EQ(expect_ok(ensure(pb, "t", SearchVectorKind::L2Linear, EmbeddingIndexType::ScalarQuantization)), IndexBuildPolicy::Build);
}

TEST(VectorIndexTest, ConcurrentCallsForOneTableBuildOnce) {
  ScratchDir dir;
  const auto path = make_table(dir, "t", 256, 16);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<IndexBuildPolicy> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread may still be
    // running.
    threads.emplace_back([&, i] {
      // An error becomes RetryDeferred, which matches neither expected result, so a failed call
      // still fails the test.
      results[i] = ensure(path, "t", SearchVectorKind::L2Linear, EmbeddingIndexType::ScalarQuantization)
                       .value_or(IndexBuildPolicy::RetryDeferred);
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win the guard, so the order is left open. The loser gets SkipNoData, the
  // same policy as for a missing store.
  EXPECT_THAT(results, ::testing::UnorderedElementsAre(IndexBuildPolicy::Build, IndexBuildPolicy::SkipNoData));
}

TEST(VectorIndexTest, NamesAndJsonOfTheEnumerations) {
  EXPECT_EQ(display_name(EmbeddingIndexType::ScalarQuantization), "Scalar Quantization");
  EXPECT_EQ(debug_text(IndexBuildPolicy::SkipTooFewRows), "SkipTooFewRows");
  // Rounds down: 31 squared is 961 and 32 squared is 1024, so 1000 rows give 31.
  EXPECT_EQ(pq_partition_count(1000), 31u);
  EXPECT_EQ(pq_partition_count(256), 16u);
  EXPECT_EQ(expect_ok(json::from_str<CompressionLevel>("\"high\"")), CompressionLevel::High);
  // A variant may also be written as an object with its name as the key and null as the value.
  EXPECT_EQ(expect_ok(json::from_str<CompressionLevel>("{\"low\": null}")), CompressionLevel::Low);
  auto bad = json::from_str<CompressionLevel>("\"max\"");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("unknown variant `max`, expected one of `low`, `medium`, `high`"));
}

}  // namespace
}  // namespace zarvo::vector
