// Writes two videos' image-text rows, builds the table's index, resolves the
// family's tables and searches: the nearer video comes first with the
// calibrated narrow-band scores.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "vector/embedding_writes.h"
#include "vector/partitioning.h"
#include "vector/search/query_tables.h"
#include "vector/search/score.h"
#include "vector/search/vector_search.h"
#include "vector/search/search_test_support.h"
#include "vector/vector_index.h"

namespace zarvo::vector {
namespace {

using testing::expect_ok;
using testing::ScratchDir;

constexpr int kDim = 32;

// The squared length is summed in full before the first component is divided, so all of them are
// scaled by the same number. A zero vector would divide 0 by 0 and come back as NaN, so callers
// must pass one with a non-zero component.
std::vector<float> unit(std::vector<float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

// `count` unit vectors scattered around `centre`.
std::vector<VectorData> rows_near(const std::vector<float>& centre, int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Over 32 components a deviation of 0.05 adds noise about 0.05 * sqrt(32) = 0.28 long to a unit
  // centre. After rescaling, a row's similarity to its centre is near 1 / sqrt(1 + 0.08) = 0.96.
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<VectorData> rows;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v = centre;
    for (float& x : v) x += noise(rng);
    // Start times step by 2 seconds, so 150 rows run from 0 to 298 and no two rows of a video
    // share a time.
    VectorData r = testing::row("frame " + std::to_string(i), i * 2.0, unit(v));
    r.coverage_tier = VisualSearchCoverageTier::kDense;
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(SearchEndToEndTest, TwoVideosIndexedThenQueriedByVector) {
  ScratchDir dir;
  const auto store_dir = dir / "lancedb";
  auto pool = expect_ok(db::DbPool::create(dir / "library.db", {}, {}));
  testing::expect_ok(pool.execute_script(
      "CREATE TABLE videos (id TEXT PRIMARY KEY, source_id TEXT, recorded_at TEXT, created_at TEXT);"
      "INSERT INTO videos VALUES ('beach', NULL, '2024-07-01 09:00:00', NULL);"
      "INSERT INTO videos VALUES ('forest', NULL, '2024-07-20 18:00:00', NULL);"));

  const auto beach_centre = unit(testing::axis(kDim, 0));
  const auto forest_centre = unit(testing::axis(kDim, 1));
  std::string table;
  for (const char* video : {"beach", "forest"}) {
    const auto context = resolve_video_partition_context(pool, video);
    // Both recordings fall in July 2024 and neither has a source, so each pass resolves the same
    // name and `table` still holds for both videos after the loop.
    table = resolve_embedding_write_table_name(kSiglipEmbeddingsBase,
                                               load_search_partition_strategy(pool), context);
    const auto& centre = std::string(video) == "beach" ? beach_centre : forest_centre;
    testing::expect_ok(save_siglip_embeddings_partitioned(store_dir, video, table,
                                                          rows_near(centre, 150, video[0]),
                                                          SiglipWholeVideo{}));
  }
  EXPECT_EQ(table, "video_embeddings_siglip__ym_2024_07");
  // Built once, after both writes, so the 300 rows of the two videos are there to be indexed.
  auto policy = expect_ok(ensure_lancedb_vector_index(store_dir, table, "vector",
                                                      SearchVectorKind::DotNarrow,
                                                      EmbeddingIndexType::ScalarQuantization));
  EXPECT_EQ(policy, IndexBuildPolicy::Build);

  auto tables = expect_ok(resolve_embedding_query_tables_for_search(
      std::string("beach"), store_dir, kSiglipEmbeddingsBase, pool, SearchFilters{}));
  ASSERT_EQ(tables, std::vector<std::string>{table});

  VectorSearchRequest request;
  request.lancedb_path = store_dir;
  request.tables = tables;
  request.query_vector = beach_centre;
  request.limit = 5;
  request.nprobes = 20;
  request.refine_factor = 10;
  request.kind = SearchVectorKind::DotNarrow;
  auto hits = expect_ok(execute_query_search_tables_on_dedicated_stack(request));
  ASSERT_FALSE(hits.empty());
  // One table may return more than `limit`: the bound is 6 * ceil(1.5 * 5 / 1) = 48 rows, not 5.
  EXPECT_LE(hits.size(), per_table_limit(5, 1, nullptr));
  // Ordered here so that the front hit is the best one. Plain `>` is a valid order because
  // DotNarrow scores a NaN distance as 0.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  EXPECT_EQ(hits.front().video_id, "beach");
  for (const auto& hit : hits) {
    EXPECT_FLOAT_EQ(hit.score, score_from_distance(SearchVectorKind::DotNarrow, hit.distance));
    if (hit.video_id == "beach") {
      // A narrow-band score of 0.9 stands for similarity 0.56, well under the 0.96 or so of a
      // beach row.
      EXPECT_GT(hit.score, 0.9f);  // similarity near 1
    } else {
      // A score of 0.8 stands for similarity 0.12; a forest row has only noise along the beach
      // axis.
      EXPECT_LT(hit.score, 0.8f);  // near-orthogonal
    }
  }

  // The other fields carry over from the first search; only the allowed videos and the query
  // vector change.
  request.allowed_video_ids = std::unordered_set<std::string>{"forest"};
  request.query_vector = forest_centre;
  auto forest = expect_ok(execute_query_search_tables_on_dedicated_stack(request));
  ASSERT_FALSE(forest.empty());
  for (const auto& hit : forest) EXPECT_EQ(hit.video_id, "forest");
  EXPECT_GT(forest.front().score, 0.9f);
}

}  // namespace
}  // namespace zarvo::vector
