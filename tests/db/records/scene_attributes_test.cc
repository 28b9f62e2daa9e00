// Attribute resolution, link replacement and the one-time backfill on a
// migrated library database.
#include "base/console.h"
#include "db/records/scene_attributes.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/conformance/migrated_library.h"
#include "db/runtime.h"
#include "db/test_support.h"
#include "storage/scene_storage.h"

namespace zarvo::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The pool has one connection, so a test must end its transaction before it uses the pool again;
// otherwise the call waits up to five seconds and fails.
DbPool open_test_pool(const std::filesystem::path& path) {
  PoolOptions options;
  options.acquire_timeout = std::chrono::seconds(5);
  return testing::open_pool(path, 1, options);
}

class SceneAttributesTest : public ::testing::Test {
 protected:
  SceneAttributesTest() : pool_(open_test_pool(library_.path())) {
    // Opening a library runs the backfill once; these tests start from a
    // database that predates it.
    run("DELETE FROM app_settings WHERE key = 'scene_attributes_backfill_v1'");
    run("INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/a.mp4', 'a.mp4'), "
        "('v2', '/b.mp4', 'b.mp4')");
  }
  void run(const std::string& sql) {
    auto done = pool_.execute_script(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Returns the first column of each row. A value that cannot be read as text becomes "?", so it
  // shows up in a mismatch. A failed query is reported here, because the empty list it returns
  // could otherwise pass for an expected empty result.
  std::vector<std::string> strings(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = pool_.fetch_all(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& row : rows.value_or(std::vector<sqlite::Row>{})) {
      out.push_back(row.get<std::string>(std::size_t{0}).value_or("?"));
    }
    return out;
  }
  // Gives each link as key=value@video, sorted. The video comes from the link row and not from the
  // scene, so tests can see which video the link was stored under.
  std::vector<std::string> links(const std::string& scene) {
    return strings("SELECT a.key || '=' || a.value || '@' || sa.video_id FROM scene_attributes sa "
                   "JOIN attributes a ON a.id = sa.attribute_id WHERE sa.scene_id = '" + scene +
                   "' ORDER BY 1");
  }
  // Stores the scenes as one compressed list under the given video. The scenes keep their own
  // video_id, which may differ from it.
  void store_list(const std::string& video, std::vector<storage::Scene> scenes) {
    storage::CompressedSceneList list{std::move(scenes)};
    auto blob = list.compress();
    ASSERT_TRUE(blob) << blob.error().message();
    auto done = pool_.execute(
        "INSERT INTO video_scene_data (video_id, compressed_scenes, scene_count) VALUES (?, ?, ?)",
        video, *blob, list.scenes.size());
    ASSERT_TRUE(done) << done.error().message();
  }

  // The library comes first because the constructor opens the pool on its path.
  conformance::MigratedLibrary library_;
  DbPool pool_;
};

TEST_F(SceneAttributesTest, ResolverReturnsEachIdOnceAndOffersEveryKey) {
  // Both vectors live outside the block so that they can be compared after the transaction has
  // ended.
  std::vector<std::string> ids, again;
  {
    // The pool's one connection stays with the transaction until it ends.
    ZARVO_ASSERT_OK_AND_ASSIGN(auto tx, pool_.begin());
    std::vector<AttributePair> pairs{{"tag", "sea"}, {"mood", "calm"}, {"tag", "sea"}};
    ZARVO_ASSERT_OK_AND_ASSIGN(ids, resolve_attribute_ids_for_pairs_with_tx(tx, pairs));
    // The second call runs in the same transaction, so it must find rows that are not committed
    // yet.
    ZARVO_ASSERT_OK_AND_ASSIGN(again, resolve_attribute_ids_for_pairs_with_tx(tx, pairs));
    ZARVO_EXPECT_OK(tx.commit());
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids, again) << "existing attributes are found, not made again";
  EXPECT_EQ(ids[0].size(), 36u);
  // The five flags are joined without spaces, in the order they are selected: 11101 means video,
  // scene and source are 1, required is 0 and is_auto_created is 1.
  EXPECT_THAT(strings("SELECT key || ' ' || label || ' ' || value_type || applies_to_video || "
                      "applies_to_scene || applies_to_source || required || is_auto_created "
                      "FROM metadata_fields ORDER BY key"),
              ElementsAre("mood mood text11101", "tag tag text11101"));
}

TEST_F(SceneAttributesTest, BackfillLinksRowsThenListsOnceAndMarksDone) {
  // The rows cover three cases: s1 has a readable JSON array, s2 has plain text that is not JSON
  // plus an old link, and shared has a tag that the list stored below will replace.
  run("INSERT INTO scenes (id, video_id, start_time, end_time, tags) VALUES "
      "('s1', 'v1', 0, 1, '[\"Sunset\", \"place: Oslo\"]'),"
      "('s2', 'v1', 1, 2, 'sunset, beach'),"
      "('shared', 'v1', 2, 3, '[\"from-row\"]');"
      "INSERT INTO attributes (id, key, value) VALUES ('old', 'tag', 'stale');"
      "INSERT INTO scene_attributes (scene_id, video_id, attribute_id) VALUES ('s2', 'v1', 'old')");
  storage::Scene listed;
  listed.id = "shared";
  // This video differs from v2, under which the list is stored. The expected link ends in @v2, so
  // the video holding the list decides, not the scene's own field.
  listed.video_id = "elsewhere";
  listed.tags = std::vector<std::string>{"from-list"};
  storage::Scene untagged;
  untagged.id = "only-listed";
  untagged.video_id = "v2";
  store_list("v2", {listed, untagged});

  base::ScopedConsoleCapture console;
  ZARVO_EXPECT_OK(run_scene_attributes_backfill(pool_));
  EXPECT_EQ(console.out(), "[DB] Scene attributes backfill complete\n");

  // "place: Oslo" splits into key and value, while "Sunset" has no colon and gets the key tag. The
  // case of both values is kept.
  EXPECT_THAT(links("s1"), ElementsAre("place=Oslo@v1", "tag=Sunset@v1"));
  EXPECT_THAT(links("s2"), ElementsAre()) << "unreadable tags clear the old links";
  EXPECT_THAT(links("shared"), ElementsAre("tag=from-list@v2")) << "the list pass wins";
  // The condition on created_at also requires the marker to carry a time; a row with NULL or 0
  // there would not be found.
  EXPECT_THAT(strings("SELECT value FROM app_settings WHERE key = "
                      "'scene_attributes_backfill_v1' AND created_at > 1600000000"),
              ElementsAre("done"));

  // Marked: a second run changes nothing and prints nothing.
  run("DELETE FROM scene_attributes");
  base::ScopedConsoleCapture console_2;
  ZARVO_EXPECT_OK(run_scene_attributes_backfill(pool_));
  EXPECT_EQ(console_2.out(), "");
  // The links were deleted by hand, so a run that did the work again would have brought those of
  // s1 back.
  EXPECT_THAT(links("s1"), ElementsAre());
}

TEST_F(SceneAttributesTest, MarkerOtherThanDoneRunsTheBackfillAgain) {
  // The stored marker has a trailing space. It does not count as done, so the comparison is exact.
  run("INSERT INTO app_settings (key, value) VALUES ('scene_attributes_backfill_v1', 'done ');"
      "INSERT INTO scenes (id, video_id, start_time, end_time, tags) VALUES "
      "('s1', 'v1', 0, 1, '[\"x\"]')");
  base::ScopedConsoleCapture console_3;
  ZARVO_EXPECT_OK(run_scene_attributes_backfill(pool_));
  EXPECT_THAT(links("s1"), ElementsAre("tag=x@v1"));
  // A single result shows that the old marker was overwritten and no second one added.
  EXPECT_THAT(strings("SELECT value FROM app_settings WHERE key = 'scene_attributes_backfill_v1'"),
              ElementsAre("done"));
}

TEST_F(SceneAttributesTest, UndecodableListRollsEverythingBackAndIsReported) {
  // The tags of s1 are readable, but the two-byte list of v2 is not. Rows are handled before
  // lists, so the failure comes when there is already work to undo.
  run("INSERT INTO scenes (id, video_id, start_time, end_time, tags) VALUES "
      "('s1', 'v1', 0, 1, '[\"x\"]');"
      "INSERT INTO video_scene_data (video_id, compressed_scenes, scene_count) "
      "VALUES ('v2', X'0102', 1)");
  auto failed = run_scene_attributes_backfill(pool_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith(
                  "failed to decompress scene blob: Failed to decompress/deserialize scenes"));
  EXPECT_THAT(links("s1"), ElementsAre());
  EXPECT_THAT(strings("SELECT key FROM attributes UNION ALL SELECT key FROM metadata_fields"),
              ElementsAre());
  // With no marker left behind, the next run tries the backfill again.
  EXPECT_THAT(strings("SELECT value FROM app_settings WHERE key = 'scene_attributes_backfill_v1'"),
              ElementsAre());

  base::ScopedConsoleCapture console_4;
  // This wrapper meets the same error but returns success and writes the error to stderr, so a bad
  // list does not stop a library from opening.
  ZARVO_EXPECT_OK(backfill_scene_attributes_if_needed(pool_));
  EXPECT_THAT(console_4.err(),
              HasSubstr("[DB] scene attributes backfill failed; continuing startup with runtime "
                        "fallback: failed to decompress scene blob: "));
}

TEST(SceneAttributesBackfillHookTest, RunsOnceThroughTheRuntimeOpening) {
  testing::ScratchDir dir;
  // Each call opens the same file and closes the runtime on return, so the second call starts from
  // what the first one stored, including the marker. The capture is created before the opening
  // because the backfill prints during it.
  auto open = [&] {
    base::ScopedConsoleCapture console_5;
    DbInitOptions options;
    options.backfill_scene_attributes = backfill_scene_attributes_if_needed;
    auto runtime = init_db_runtime_from_path(dir / "zarvo.db", std::move(options));
    EXPECT_TRUE(runtime) << runtime.error().message();
    return console_5.out();
  };
  EXPECT_THAT(open(), HasSubstr("[DB] Scene attributes backfill complete\n"));
  EXPECT_THAT(open(), ::testing::Not(HasSubstr("backfill complete")));
}

}  // namespace
}  // namespace zarvo::db
