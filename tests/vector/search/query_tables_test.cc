/*
 * Creates tables by name in a scratch store and checks which of them a search would read. The
 * choice rests on the family's base name, on the video's row in the library database (its source
 * and month) and on the year filters. The fixture holds that database; each test first creates its
 * tables, then resolves against the same store folder. Results are compared in order, so the
 * sorting of the names is checked as well.
 */
#include "vector/search/query_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector/search/search_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using store::Field;
using testing::expect_ok;
using testing::ScratchDir;

class QueryTablesTest : public ::testing::Test {
 protected:
  // The four videos cover the ways a row can narrow the tables: month only, source only, both, and
  // a date that gives no month. The source 'Cam A' appears in table names as src_cam_a.
  void SetUp() override {
    pool_.emplace(expect_ok(db::DbPool::create(dir_ / "library.db", {}, {})));
    testing::expect_ok(pool_->execute_script(
        "CREATE TABLE videos (id TEXT PRIMARY KEY, source_id TEXT, recorded_at TEXT, created_at TEXT);"
        "INSERT INTO videos VALUES ('march', NULL, '2024-03-09 10:00:00', NULL);"
        "INSERT INTO videos VALUES ('cam', 'Cam A', NULL, NULL);"
        "INSERT INTO videos VALUES ('cam_march', 'Cam A', '2024-03-01 00:00:00', NULL);"
        "INSERT INTO videos VALUES ('bad_month', NULL, 'not a date', NULL);"));
  }

  // The tables stay empty, since only their names are compared. The store is opened for this call
  // alone and released before a test resolves anything.
  void make_tables(const std::vector<std::string>& names) {
    auto store = expect_ok(store::Store::open(store_dir()));
    store::Schema schema({Field::utf8("video_id", false), Field::float32_list("vector", 2, false)});
    for (const auto& name : names) expect_ok(store->create_table(name, schema));
  }

  // Unwraps the result, so it suits only calls that should succeed; a test of a failure calls the
  // resolver directly.
  std::vector<std::string> resolve(std::optional<std::string> video, std::string_view base,
                                   SearchFilters filters = {}) {
    return expect_ok(
        resolve_embedding_query_tables_for_search(video, store_dir(), base, *pool_, filters));
  }

  std::filesystem::path store_dir() const { return dir_ / "lancedb"; }
  ScratchDir dir_;
  // Filled in SetUp, hence the optional. Declared after `dir_`, it is destroyed first, so the
  // database pool goes before the folder object that holds its file.
  std::optional<db::DbPool> pool_;
};

TEST_F(QueryTablesTest, ImageTextFamiliesAreKeptApart) {
  // One image-text base name is a prefix of the other, so matching by prefix alone would mix the
  // families. The plain text and clap tables must not show up for either.
  make_tables({"video_embeddings_siglip", "video_embeddings_siglip__ym_2024_03",
               "video_embeddings_siglip_hf_resize", "video_embeddings_siglip_hf_resize_v2__ym_2024_03",
               "video_embeddings", "video_embeddings_clap"});
  // Discovery lists both image-text families for either base.
  EXPECT_EQ(expect_ok(discover_embedding_tables_from_normalized_path(store_dir(),
                                                                     kSiglipEmbeddingsBase))
                .size(),
            4u);
  EXPECT_THAT(resolve(std::nullopt, kSiglipEmbeddingsBase),
              ElementsAre("video_embeddings_siglip", "video_embeddings_siglip__ym_2024_03"));
  EXPECT_THAT(resolve(std::nullopt, kSiglipHfResizeEmbeddingsBase),
              ElementsAre("video_embeddings_siglip_hf_resize",
                          "video_embeddings_siglip_hf_resize_v2__ym_2024_03"));
  EXPECT_THAT(resolve(std::nullopt, kClapEmbeddingsBase), ElementsAre("video_embeddings_clap"));
}

TEST_F(QueryTablesTest, PruningByBucketAndSource) {
  // Created out of name order on purpose of comparison: the expected lists are sorted, with the
  // src names ahead of the ym ones.
  make_tables({"video_embeddings", "video_embeddings__ym_2021_01", "video_embeddings__ym_2023_12",
               "video_embeddings__ym_2024_02", "video_embeddings__ym_2024_03",
               "video_embeddings__src_cam_a__ym_2024_03", "video_embeddings__src_cam_b__ym_2024_03",
               "video_embeddings__src_cam_b__ym_2021_05"});
  // A name part that is absent excludes nothing, so the bare table is in each list and tables
  // without a source stay when a source is known. For `cam` from 2024, cam_b goes by source and
  // 2023_12 by year, while 2024_02 stays because that video has no month. For `march`, which has
  // no source, the 2024_03 tables of both cameras stay.
  struct Case {
    const char* what;
    std::optional<std::string> video;
    SearchFilters filters;
    std::vector<std::string> want;
  } cases[] = {
      {"no video, no years: everything", std::nullopt, {},
       {"video_embeddings", "video_embeddings__src_cam_a__ym_2024_03",
        "video_embeddings__src_cam_b__ym_2021_05", "video_embeddings__src_cam_b__ym_2024_03",
        "video_embeddings__ym_2021_01", "video_embeddings__ym_2023_12",
        "video_embeddings__ym_2024_02", "video_embeddings__ym_2024_03"}},
      {"video bucket 2024_03", "march", {},
       {"video_embeddings", "video_embeddings__src_cam_a__ym_2024_03",
        "video_embeddings__src_cam_b__ym_2024_03", "video_embeddings__ym_2024_03"}},
      {"years 2023..2021 (reversed)", std::nullopt, {2023, 2021},
       {"video_embeddings", "video_embeddings__src_cam_b__ym_2021_05",
        "video_embeddings__ym_2021_01", "video_embeddings__ym_2023_12"}},
      {"year_to alone prunes nothing", std::nullopt, {std::nullopt, 2021},
       {"video_embeddings", "video_embeddings__src_cam_a__ym_2024_03",
        "video_embeddings__src_cam_b__ym_2021_05", "video_embeddings__src_cam_b__ym_2024_03",
        "video_embeddings__ym_2021_01", "video_embeddings__ym_2023_12",
        "video_embeddings__ym_2024_02", "video_embeddings__ym_2024_03"}},
      {"source without bucket, years still prune", "cam", {2024, std::nullopt},
       {"video_embeddings", "video_embeddings__src_cam_a__ym_2024_03",
        "video_embeddings__ym_2024_02", "video_embeddings__ym_2024_03"}},
      {"source and bucket", "cam_march", {},
       {"video_embeddings", "video_embeddings__src_cam_a__ym_2024_03",
        "video_embeddings__ym_2024_03"}},
      {"unparsable bucket keeps the years", "bad_month", {2021, 2021},
       {"video_embeddings", "video_embeddings__src_cam_b__ym_2021_05",
        "video_embeddings__ym_2021_01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(resolve(c.video, kTextEmbeddingsBase, c.filters), ElementsAreArray(c.want));
  }
}

TEST_F(QueryTablesTest, NoTablesGiveAnEmptyListAndARelativePathFails) {
  make_tables({"video_embeddings_clap"});
  // The store exists but holds no table of this family: that is an empty answer, not an error.
  EXPECT_TRUE(resolve("march", kSiglipEmbeddingsBase).empty());
  auto relative = resolve_embedding_query_tables_for_search(std::nullopt, "lancedb",
                                                            kTextEmbeddingsBase, *pool_, {});
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error().message(), ::testing::HasSubstr("must be absolute"));
}

}  // namespace
}  // namespace zarvo::vector
