// The scene group: stored list, tag cleaning and links, kept scenes, and
// what a bad stored list does.
#include "ingestion/persist/scene_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import_test_support.h"
#include "ingestion/persist/readback.h"
#include "storage/scene_storage.h"

namespace zarvo::ingestion::persist::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

records::IngestionOptions scenes_only() {
  records::IngestionOptions options;
  options.scene_detection = true;
  return options;
}

class SceneRowsTest : public ImportFixture {
 protected:
  // Decodes the blob of v1 straight from its table, so tests see the ids, people, tags and version
  // exactly as stored. A blob that does not decode is recorded as a failure and gives an empty
  // list, which then fails the callers' size checks.
  storage::CompressedSceneList stored_list() {
    auto row = library_.pool().fetch_one("SELECT compressed_scenes FROM video_scene_data WHERE video_id = 'v1'");
    EXPECT_TRUE(row.has_value());
    auto list = storage::CompressedSceneList::decompress(*row->get<db::sqlite::Blob>(std::size_t{0}));
    EXPECT_TRUE(list.has_value());
    return list ? *list : storage::CompressedSceneList{};
  }
};

TEST_F(SceneRowsTest, TagsAreCleanedAndLinkedOncePerAttribute) {
  outputs_->scenes.replace(
      {make_scene(0, 5, "s", std::vector<std::string>{" dog ", "dog", "", "cat", "Tag: dog"})});
  ZARVO_ASSERT_OK(import(scenes_only()));
  auto list = stored_list();
  ASSERT_EQ(list.scenes.size(), 1u);
  // The blank around " dog " is trimmed, which makes the second "dog" a duplicate, and the empty
  // tag is dropped. "Tag: dog" stays as written because it differs as text, so three stored tags
  // lead to only two attribute links.
  EXPECT_EQ(list.scenes[0].tags, (std::vector<std::string>{"dog", "cat", "Tag: dog"}));
  EXPECT_EQ(list.version, 1);
  // "dog" and "Tag: dog" are the same attribute.
  EXPECT_THAT(texts("SELECT a.key || '=' || a.value FROM scene_attributes sa JOIN attributes a ON "
                    "a.id = sa.attribute_id ORDER BY a.value"),
              ElementsAre("tag=cat", "tag=dog"));
  EXPECT_EQ(text("SELECT scene_count FROM video_scene_data"), "1");
  // Both attributes share the key "tag", which must be registered once and not once per value.
  EXPECT_EQ(text("SELECT COUNT(*) FROM metadata_fields WHERE key = 'tag'"), "1");
}

TEST_F(SceneRowsTest, KeptScenesKeepTheirIdsPeopleAndTagsAndGetTheirLinksBack) {
  // The second import covers 10 to 20. The scene at 0 to 5 lies outside that window and survives,
  // while the one at 11 to 19 lies inside it and is replaced.
  outputs_->scenes.replace({make_scene(0, 5, "kept", std::vector<std::string>{"dog"}),
                            make_scene(11, 19, "dropped", std::vector<std::string>{"cat"})});
  ZARVO_ASSERT_OK(import(scenes_only()));
  library_.run("INSERT INTO faces (id) VALUES ('p1')");
  auto list = stored_list();
  const std::string kept_id = list.scenes[0].id;
  // The person is added to the compressed list alone, and no scene_cast row is written by hand.
  // The link found after the second import must therefore have been rebuilt from the list.
  list.scenes[0].people.push_back({"p1", "Ann", std::nullopt, "manual", 0.5, std::nullopt});
  ZARVO_ASSERT_OK(library_.pool().execute("UPDATE video_scene_data SET compressed_scenes = ?",
                                          *list.compress()));

  reset_outputs();
  // "also new" starts at 0, outside the window, and is stored all the same: the range selects
  // which old scenes go, not which new ones are accepted. It also ties with the kept scene's start
  // to exercise the ordering.
  outputs_->scenes.replace({make_scene(12, 14, "new", std::vector<std::string>{"bird"}),
                            make_scene(0, 2, "also new")});
  auto options = scenes_only();
  options.time_range = records::TimeRange{10, 20};
  ZARVO_ASSERT_OK(import(options));

  auto after = stored_list();
  ASSERT_EQ(after.scenes.size(), 3u);
  // Equal starts: the kept scene first.
  EXPECT_EQ(after.scenes[0].id, kept_id);
  EXPECT_EQ(after.scenes[0].people.size(), 1u);
  EXPECT_EQ(after.scenes[1].summary, "also new");
  EXPECT_EQ(after.scenes[2].summary, "new");
  EXPECT_THAT(texts(fmt::format("SELECT person_id FROM scene_cast WHERE scene_id = '{}'", kept_id)),
              ElementsAre("p1"));
  // "dog" is linked again for the kept scene, and the link to "cat" went away with the dropped
  // one.
  EXPECT_THAT(texts("SELECT a.value FROM scene_attributes sa JOIN attributes a ON a.id = sa.attribute_id "
                    "ORDER BY a.value"),
              ElementsAre("bird", "dog"));
  // The query breaks the tie at start 0 by summary, so "also new" precedes "kept" here although
  // the stored list has them the other way round.
  EXPECT_THAT(texts("SELECT summary FROM scenes_fts ORDER BY start_time, summary"),
              ElementsAre("also new", "kept", "new"));
}

TEST_F(SceneRowsTest, AWholeRunWithoutScenesLeavesNoList) {
  // The first import puts a list in place, so the empty tables checked below show a removal and
  // not just that nothing was written.
  outputs_->scenes.replace({make_scene(0, 5)});
  ZARVO_ASSERT_OK(import(scenes_only()));
  reset_outputs();
  ZARVO_ASSERT_OK(import(scenes_only()));
  EXPECT_THAT(texts("SELECT video_id FROM video_scene_data"), IsEmpty());
  EXPECT_THAT(texts("SELECT video_id FROM scenes_fts"), IsEmpty());
  EXPECT_THAT(printed_, HasSubstr("[save_results] Inserted 0 scenes (compressed + FTS)\n"));
}

TEST_F(SceneRowsTest, AnUndecodableStoredListFailsTheImportAndChangesNothing) {
  library_.run("INSERT INTO video_scene_data (video_id, compressed_scenes, scene_count) VALUES ('v1', x'00', 1)");
  outputs_->scenes.replace({make_scene(0, 5)});
  // Taken after the bad row is inserted, so the comparison at the end also requires that row to
  // survive untouched.
  const std::string before = dump();
  // No time range is set, yet the old list is still decoded, and its error stops the import even
  // though new scenes are ready to store.
  Status status = import(scenes_only());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(),
              ::testing::StartsWith("Failed to decompress scenes: Failed to decompress/deserialize scenes"));
  EXPECT_EQ(dump(), before);
}

// A scene is replaced only when it lies wholly inside the window, bounds included. The scene here
// runs from 5 to 12: a window of 4 to 20 replaces it, 10 to 20 keeps it because it starts earlier,
// and 4 to 11 keeps it because it ends later. A missing bound leaves that side open, and an empty
// scope replaces everything. A segment scope replaces the scenes that carry its id.
TEST(SceneScopeTest, RetentionFollowsTheScope) {
  storage::Scene scene;
  scene.start_time = 5;
  scene.end_time = 12;
  scene.source_segment_id = "S";
  struct Case {
    ImportScope scope;
    bool kept;
  };
  const Case cases[] = {
      {{}, false},
      {{10.0, 20.0, std::nullopt}, true},
      {{4.0, 20.0, std::nullopt}, false},
      {{4.0, 11.0, std::nullopt}, true},
      {{4.0, std::nullopt, std::nullopt}, false},
      {{6.0, std::nullopt, std::nullopt}, true},
      {{std::nullopt, 12.0, std::nullopt}, false},
      {{std::nullopt, std::nullopt, "S"}, false},
      {{std::nullopt, std::nullopt, "T"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scene_kept_by_scope(scene, c.scope), c.kept)
        << c.scope.window_start.value_or(-1) << " " << c.scope.window_end.value_or(-1);
  }
  // Comparisons with NaN are false, so a scene without a usable start never counts as inside a
  // window and is kept.
  scene.start_time = std::nan("");
  EXPECT_TRUE(scene_kept_by_scope(scene, {0.0, 100.0, std::nullopt}));
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
