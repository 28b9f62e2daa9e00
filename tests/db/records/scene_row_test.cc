// The stored scene record read from `scenes` rows, and its JSON form after.
#include "db/records/scene_row.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/conformance/migrated_library.h"
#include "db/sqlite/row.h"
#include "storage/scene.h"

namespace zarvo::db {
namespace {

using ::testing::ElementsAre;

// Each test gets its own migrated library holding one video, one scene and one cast link. With a
// single row in scenes, the queries need no WHERE clause to be sure which scene they read.
class SceneRowTest : public ::testing::Test {
 protected:
  SceneRowTest() {
    auto done = library_.db().execute_script(
        "INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/a.mp4', 'a.mp4');"
        "INSERT INTO scenes (id, video_id, start_time, end_time, summary, title, "
        "vision_description, thumbnail_path, thumbnail_timestamp, tags, rating, start_frame, "
        "end_frame, created_at) VALUES ('s1', 'v1', 1.5, 4, 'sum', 'Title', 'sea', "
        "'zarvo://thumbnail/t1', 2.25, '[\" b \", \"a\", \"b\", \"\", \"A\"]', 4, 36, 96, "
        "'2024-01-02 03:04:05');"
        "INSERT INTO faces (id) VALUES ('p');"
        "INSERT INTO scene_cast (scene_id, person_id, source) VALUES ('s1', 'p', 'auto')");
    EXPECT_TRUE(done) << done.error().message();
  }
  // A failed query and a failed conversion both come back through the same Result, so a test can
  // check either error in the same way.
  Result<storage::Scene> read(const std::string& sql) {
    auto row = library_.db().fetch_one(sql);
    if (!row) return std::unexpected(row.error());
    return scene_from_row(*row);
  }

  conformance::MigratedLibrary library_;
};

TEST_F(SceneRowTest, ReadsEveryColumnByNameAndRoundTripsThroughJson) {
  auto scene = read("SELECT * FROM scenes");
  ASSERT_TRUE(scene) << scene.error().message();
  // end_time is inserted as the integer 4 and must come out as the double 4.0. The people list
  // stays empty although scene_cast links 'p' to this scene, because the conversion sees only the
  // scenes row.
  EXPECT_EQ(storage::scene_to_json(*scene),
            R"({"id":"s1","videoId":"v1","startTime":1.5,"endTime":4.0,"summary":"sum",)"
            R"("title":"Title","visionDescription":"sea","thumbnailPath":"zarvo://thumbnail/t1",)"
            R"("thumbnailTimestamp":2.25,"tags":["b","a","A"],"rating":4,"startFrame":36,)"
            R"("endFrame":96,"createdAt":"2024-01-02 03:04:05","sourceSegmentId":null,)"
            R"("people":[]})");
  auto back = storage::scene_from_json(storage::scene_to_json(*scene));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *scene);
}

// tags_sql carries its own trailing comma, so an empty string removes the tags column from the
// query altogether and still leaves valid SQL.
struct TagsCase {
  const char* tags_sql;
  std::vector<std::string> tags;
};

class SceneRowTagsTest : public SceneRowTest, public ::testing::WithParamInterface<TagsCase> {};

TEST_P(SceneRowTagsTest, TagsAreAlwaysAList) {
  auto scene = read(std::string("SELECT id, video_id, start_time, end_time, summary, title, "
                                "vision_description, thumbnail_path, thumbnail_timestamp, ") +
                    GetParam().tags_sql +
                    " rating, start_frame, end_frame, created_at FROM scenes");
  ASSERT_TRUE(scene) << scene.error().message();
  ASSERT_TRUE(scene->tags.has_value());
  EXPECT_EQ(*scene->tags, GetParam().tags);
  EXPECT_FALSE(scene->source_segment_id.has_value());
  EXPECT_TRUE(scene->people.empty());
}

// NULL, empty text, text that is not JSON, a number and an absent column each give an empty list,
// not an error. The stored array [" b ", "a", "b", "", "A"] is trimmed to b, a, b, blank, A; the
// second b and the blank then drop out, which leaves b, a, A in first-seen order with case kept.
INSTANTIATE_TEST_SUITE_P(Tags, SceneRowTagsTest,
                         ::testing::Values(TagsCase{"NULL AS tags,", {}},
                                           TagsCase{"'' AS tags,", {}},
                                           TagsCase{"'a, b' AS tags,", {}},
                                           TagsCase{"7 AS tags,", {}},
                                           TagsCase{"", {}},
                                           TagsCase{"tags,", {"b", "a", "A"}}));

TEST_F(SceneRowTest, OtherColumnsFailTheRowByName) {
  // Unlike tags, title is required: leaving it out of the query fails the whole row.
  auto no_title = read("SELECT id, video_id, start_time, end_time, summary FROM scenes");
  ASSERT_FALSE(no_title);
  EXPECT_THAT(no_title.error().message(), ::testing::HasSubstr("title"));
  // This query lacks summary and title as well, yet the message has to name start_time, whose text
  // value is no number.
  auto bad_time = read("SELECT id, video_id, 'soon' AS start_time, end_time FROM scenes");
  ASSERT_FALSE(bad_time);
  EXPECT_THAT(bad_time.error().message(), ::testing::HasSubstr("start_time"));
}

TEST_F(SceneRowTest, ReadsTheSourceSegmentWhenSelected) {
  // The scenes row has no such value of its own, so the alias supplies it.
  auto scene = read("SELECT id, video_id, start_time, end_time, summary, title, "
                    "vision_description, thumbnail_path, thumbnail_timestamp, rating, "
                    "start_frame, end_frame, created_at, 'seg' AS source_segment_id FROM scenes");
  ASSERT_TRUE(scene) << scene.error().message();
  EXPECT_EQ(scene->source_segment_id, "seg");
}

}  // namespace
}  // namespace zarvo::db
