// The shared read helpers on a migrated library database.
#include "db/records/library_reads.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/conformance/migrated_library.h"
#include "db/test_support.h"
#include "storage/scene_storage.h"

namespace zarvo::db {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Fixture with one migrated library and a pool of a single connection. Holding that connection
// makes other pool calls time out after 20 ms, which keeps the retry test short.
class LibraryReadsTest : public ::testing::Test {
 protected:
  LibraryReadsTest() : pool_(open(library_.path())) {}
  static DbPool open(const std::filesystem::path& path) {
    PoolOptions options;
    options.acquire_timeout = 20ms;
    return testing::open_pool(path, 1, options);
  }
  // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
  // goes on.
  void run(const std::string& sql) {
    auto done = pool_.execute_script(sql);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The library must be declared before the pool: members are built in this order, and the pool
  // opens the library's path.
  conformance::MigratedLibrary library_;
  DbPool pool_;
};

TEST_F(LibraryReadsTest, TableExistsRetriesPoolTimeOutsTwiceWithDoublingWaits) {
  std::vector<std::chrono::milliseconds> waits;
  // The callback notes each wait and returns at once, so it adds no delay of its own.
  auto record = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
  EXPECT_EQ(sqlite_table_exists(pool_, "scenes", record), Result<bool>(true));
  EXPECT_EQ(sqlite_table_exists(pool_, "videos_unified", record), Result<bool>(false))
      << "a view is not a table";
  EXPECT_TRUE(waits.empty());

  auto held = pool_.acquire();  // the pool's only connection
  ASSERT_TRUE(held);
  auto failed = sqlite_table_exists(pool_, "scenes", record);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pool timed out while waiting for an open connection");
  // Two waits mean three attempts: the first try, one after 100 ms and one after 200 ms. The third
  // failure is returned without another wait.
  EXPECT_THAT(waits, ElementsAre(100ms, 200ms));
}

TEST_F(LibraryReadsTest, ReadTableFollowsTheView) {
  EXPECT_EQ(resolve_videos_read_query(pool_, "SELECT 1 FROM {videos} JOIN {videos}"),
            "SELECT 1 FROM videos_unified JOIN videos_unified");
  // The same pool answered with the view a moment ago, so the new answer shows that the name is
  // looked up again after the schema changes.
  run("DROP VIEW videos_unified");
  EXPECT_EQ(resolve_videos_read_table(pool_), "videos");
  EXPECT_EQ(resolve_videos_read_query(pool_, "SELECT 1"), "SELECT 1");
  EXPECT_EQ(resolve_lancedb_path_from_db(pool_),
            Result<std::filesystem::path>(library_.path().parent_path() / "lancedb"));
}

TEST_F(LibraryReadsTest, ThumbnailsAndColumns) {
  run("INSERT INTO thumbnails (id, data) VALUES ('t1', X'FFD8')");
  EXPECT_EQ(get_thumbnail(pool_, "t1"), Result<std::vector<std::uint8_t>>({0xFF, 0xD8}));
  auto missing = get_thumbnail(pool_, "t2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Thumbnail not found");
  EXPECT_EQ(table_has_column(pool_, "videos", "proxy_path"), Result<bool>(true));
  // The column name is compared with its case, although SQL itself ignores case in column names.
  EXPECT_EQ(table_has_column(pool_, "videos", "Proxy_Path"), Result<bool>(false));
  // A table name that carries SQL matches no table and gives false, not an error. The check after
  // it shows that the videos table is still there.
  EXPECT_EQ(table_has_column(pool_, "videos); DROP TABLE videos; --", "id"), Result<bool>(false));
  EXPECT_EQ(table_has_column(pool_, "videos", "id"), Result<bool>(true));
}

TEST(ExtractZarvoThumbnailIdTest, TakesTheSegmentAfterTheScheme) {
  EXPECT_EQ(extract_zarvo_thumbnail_id("zarvo://thumbnail/abc/large"), "abc");
  EXPECT_EQ(extract_zarvo_thumbnail_id("zarvo://thumbnail/abc"), "abc");
  // These are an empty segment, an empty segment before a slash, a scheme in capitals, a plain
  // path and a cut-off prefix. None of them gives an id.
  for (std::string_view none : {"zarvo://thumbnail/", "zarvo://thumbnail//x", "ZARVO://thumbnail/a",
                                "/tmp/a.jpg", "zarvo://thumb"}) {
    EXPECT_EQ(extract_zarvo_thumbnail_id(none), std::nullopt) << none;
  }
}

TEST_F(LibraryReadsTest, ScenesComeFromTheCompressedListThenFromRows) {
  // The later scene r2 is inserted first, so reading r1 before r2 shows that the rows are sorted
  // and not returned in insertion order.
  run("INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/a', 'a'), ('v2', '/b', 'b');"
      "INSERT INTO scenes (id, video_id, start_time, end_time, source_segment_id, tags) VALUES "
      "('r2', 'v1', 5, 6, NULL, NULL), ('r1', 'v1', 1, 2, NULL, '[\"x\"]')");
  // The lambda returns a value, so it cannot use ASSERT. On failure it records the error and
  // yields an empty list.
  auto ids = [&](std::string_view video) {
    std::vector<std::string> out;
    auto scenes = load_video_scenes_prefer_compressed(pool_, video);
    EXPECT_TRUE(scenes) << scenes.error().message();
    for (const auto& s : scenes.value_or(std::vector<storage::Scene>{})) out.push_back(s.id);
    return out;
  };
  EXPECT_THAT(ids("v1"), ElementsAre("r1", "r2"));

  storage::CompressedSceneList list;
  // The latest scene goes in first, and a and b share the start time 3.0, so the result shows both
  // the sorting and that ties keep their stored order.
  for (auto [id, start] : {std::pair{"late", 9.0}, {"a", 3.0}, {"b", 3.0}}) {
    storage::Scene scene;
    scene.id = id;
    scene.video_id = "v1";
    scene.start_time = start;
    list.scenes.push_back(scene);
  }
  auto blob = list.compress();
  ASSERT_TRUE(blob);
  ASSERT_TRUE(pool_.execute("INSERT INTO video_scene_data (video_id, compressed_scenes, "
                            "scene_count) VALUES ('v1', ?, 3), ('v2', X'00', 1)",
                            *blob));
  // v1 now has both rows and a list; the absence of r1 and r2 shows that the list replaces the
  // rows and is not merged with them.
  EXPECT_THAT(ids("v1"), ElementsAre("a", "b", "late")) << "stable by start time";
  EXPECT_THAT(ids("v2"), ElementsAre()) << "a corrupt list falls back to the (empty) rows";
}

}  // namespace
}  // namespace zarvo::db
