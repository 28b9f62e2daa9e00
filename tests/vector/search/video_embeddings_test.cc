/*
 * Checks how the stored embeddings of one video are read back, both through the loader that picks
 * the tables itself and through the one that is given their names. The fixture keeps a small
 * database with one video recorded in March 2024 beside a scratch vector store. The first loader
 * gets that database and is expected to read the base table and the table of the recording month.
 * Tests fill the store through the normal save function, or column by column where a layout is
 * needed that saving does not produce here.
 */
#include "vector/search/video_embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector/embedding_writes.h"
#include "vector/search/search_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using store::Field;
using testing::expect_ok;
using testing::row;
using testing::ScratchDir;
using testing::write_table;

class VideoEmbeddingsTest : public ::testing::Test {
 protected:
  // The doubled quote in the SQL stores the id o'brien. The recording time is what ties this video
  // to the table ending in ym_2024_03.
  void SetUp() override {
    pool_.emplace(expect_ok(db::DbPool::create(dir_ / "library.db", {}, {})));
    testing::expect_ok(pool_->execute_script(
        "CREATE TABLE videos (id TEXT PRIMARY KEY, source_id TEXT, recorded_at TEXT, created_at TEXT);"
        "INSERT INTO videos VALUES ('o''brien', NULL, '2024-03-09 10:00:00', NULL);"));
  }
  std::filesystem::path store_dir() const { return dir_ / "lancedb"; }
  ScratchDir dir_;
  // Declared after dir_, so it is destroyed first and the pool is closed before the scratch
  // directory goes. It is optional because the pool comes from a factory that can fail and is only
  // available in SetUp.
  std::optional<db::DbPool> pool_;
};

// Five rows are expected from two tables, merged by time: z at 3, then three rows at 12.5, then x
// at 40. Each row carries the name of its table, which is how the two rows with text "a" are told
// apart.
TEST_F(VideoEmbeddingsTest, RowsComeBackInTimeOrderWithTheirTableAndTier) {
  // The apostrophe would end a quoted literal early if the id went into a query or filter without
  // escaping.
  const std::string video = "o'brien";
  auto canonical = row("b", 12.5, {1, 0, 0});
  // Only this row sets the extra metadata. The other two rows saved with it leave it unset, so one
  // table holds both filled and unfilled values.
  canonical.coverage_tier = VisualSearchCoverageTier::kCanonical;
  canonical.anchor_kind = VisualSearchAnchorKind::kCanonicalMoment;
  canonical.embedding_generation = "g1";
  testing::expect_ok(save_embeddings_partitioned(
      store_dir(), video, "video_embeddings_siglip__ym_2024_03",
      {canonical, row("a", 12.5, {0, 1, 0}), row("z", 3, {0, 0, 1})}));
  // An older four-column table of the family, whose rows have no tier.
  testing::expect_ok(save_embeddings_partitioned(store_dir(), video, "video_embeddings_siglip",
                                                 {row("a", 12.5, {1, 1, 0}), row("x", 40, {1, 0, 0})}));
  // Another month and another video are not read.
  testing::expect_ok(save_embeddings_partitioned(store_dir(), video,
                                                 "video_embeddings_siglip__ym_2024_04",
                                                 {row("other month", 1, {1, 0, 0})}));
  // This row sits in a table that is read, so it must be kept out by its video id. The row before
  // it is kept out because its table is not chosen.
  testing::expect_ok(save_embeddings_partitioned(store_dir(), "someone", "video_embeddings_siglip",
                                                 {row("other video", 1, {1, 0, 0})}));

  auto rows = expect_ok(
      load_visual_embedding_rows_for_video(store_dir(), kSiglipEmbeddingsBase, *pool_, video));
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.table_name + ":" + r.text);
  // Equal times order by text; equal time and text keep table order.
  EXPECT_THAT(order, ElementsAre("video_embeddings_siglip__ym_2024_03:z",
                                 "video_embeddings_siglip:a", "video_embeddings_siglip__ym_2024_03:a",
                                 "video_embeddings_siglip__ym_2024_03:b", "video_embeddings_siglip:x"));
  EXPECT_EQ(rows[1].coverage_tier, std::optional<std::string>("dense"));  // image-text default
  EXPECT_EQ(rows[1].embedding_generation, std::nullopt);                  // four-column table
  EXPECT_EQ(rows[3].coverage_tier, std::optional<std::string>("canonical"));
  EXPECT_EQ(rows[3].anchor_kind, std::optional<std::string>("canonical_moment"));
  EXPECT_EQ(rows[3].embedding_generation, std::optional<std::string>("g1"));
  EXPECT_EQ(rows[3].dimension, 3u);
  // Saved without a generation, but into a table that has the column, so it reads as an empty
  // string. Row 1 comes from a table without the column and has no value.
  EXPECT_EQ(rows[2].embedding_generation, std::optional<std::string>(""));
}

TEST_F(VideoEmbeddingsTest, RowDecodingDefaultsAndSkips) {
  // A 32-bit start column, a NaN time (the store keeps it as no value), a null
  // vector, and no tier column in a table that is not image-text.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four rows go in and two come out: "nan" has no usable time and "no vector" has no vector. The
  // rest are stored late before early, so the expected order also shows the sort by time.
  write_table(store_dir(), "video_embeddings",
              {Field::utf8("video_id", false), Field::utf8("text", false),
               Field::float32("start_time", true), Field::float32_list("vector", 2, true)},
              {store::Utf8Column{"v", "v", "v", "v"}, store::Utf8Column{"late", "nan", "early", "no vector"},
               store::Float32Column{7.25f, nan, 0.5f, 1.0f},
               store::Float32ListColumn{2, {1, 0, 1, 0, 1, 0, 0, 0}, {true, true, true, false}}});
  auto rows = expect_ok(load_embedding_rows_for_video_with_tables(store_dir(), {"video_embeddings"}, "v"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second.text, "early");
  EXPECT_EQ(rows[1].second.text, "late");
  // 7.25 is exact in 32 bits, so it equals the double after widening.
  EXPECT_DOUBLE_EQ(rows[1].second.start_time, 7.25);
  EXPECT_EQ(rows[0].second.coverage_tier, std::nullopt);
}

// The first table exists and holds a row of the video, yet nothing of it is returned once the
// second cannot be opened. The vector search differs here: it skips a failing table with a
// warning.
TEST_F(VideoEmbeddingsTest, OneUnreadableTableFailsTheWholeReadBack) {
  testing::expect_ok(save_embeddings_partitioned(store_dir(), "v", "video_embeddings",
                                                 {row("a", 1, {1, 0})}));
  auto result = load_embedding_rows_for_video_with_tables(
      store_dir(), {"video_embeddings", "video_embeddings_v2"}, "v");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("Failed to open table 'video_embeddings_v2': "));
}

TEST_F(VideoEmbeddingsTest, NoStoreOrNoTableGivesAnEmptyList) {
  EXPECT_TRUE(expect_ok(load_visual_embedding_rows_for_video(store_dir(), kSiglipEmbeddingsBase,
                                                             *pool_, "o'brien"))
                  .empty());
  // Reading must not create the store as a side effect. This has to be checked before the save
  // below, which does create it.
  EXPECT_FALSE(std::filesystem::exists(store_dir()));
  // A store now exists, but with a table of another month only. Neither the base table nor the one
  // for March 2024 is there, and for the loader that picks its own tables this is an empty result,
  // not an error.
  testing::expect_ok(save_embeddings_partitioned(store_dir(), "o'brien",
                                                 "video_embeddings_siglip__ym_2023_01",
                                                 {row("a", 1, {1, 0})}));
  EXPECT_TRUE(expect_ok(load_visual_embedding_rows_for_video(store_dir(), kSiglipEmbeddingsBase,
                                                             *pool_, "o'brien"))
                  .empty());
}

}  // namespace
}  // namespace zarvo::vector
