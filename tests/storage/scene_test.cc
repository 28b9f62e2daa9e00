/*
 * Checks how one scene is turned into JSON text and back, and how a stored tag list is parsed. The
 * writer puts out all keys in a fixed order, while the reader accepts missing optional keys,
 * unknown keys and a positional array. The round-trip tests rely on this pair agreeing, and on
 * absent and empty values staying apart. Scene errors are returned with a message, but the tag
 * parser answers bad input with an empty list.
 */
#include "storage/scene.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::storage {
namespace {

using ::testing::HasSubstr;

// These four keys are the required ones. The end time is given as the integer 3 and written back
// as 3.0, since times are doubles.
constexpr const char* kMinimal = R"({"id":"s1","videoId":"v1","startTime":1.5,"endTime":3})";
constexpr const char* kMinimalWritten =
    R"({"id":"s1","videoId":"v1","startTime":1.5,"endTime":3.0,"summary":null,"title":null,)"
    R"("visionDescription":null,"thumbnailPath":null,"thumbnailTimestamp":null,"tags":null,)"
    R"("rating":null,"startFrame":null,"endFrame":null,"createdAt":null,"sourceSegmentId":null,)"
    R"("people":[]})";

// A missing people key reads as an empty list and is written as [], whereas the other absent
// fields are written as null.
TEST(SceneJsonTest, MinimalObjectReadsAndWritesAllSixteenKeys) {
  auto scene = scene_from_json(kMinimal);
  ASSERT_TRUE(scene) << scene.error().message();
  EXPECT_EQ(scene->id, "s1");
  EXPECT_EQ(scene->end_time, 3.0);
  EXPECT_EQ(scene->summary, std::nullopt);
  EXPECT_TRUE(scene->people.empty());
  EXPECT_EQ(scene_to_json(*scene), kMinimalWritten);
}

TEST(SceneJsonTest, FullSceneRoundTrips) {
  Scene s;
  s.id = "s";
  s.video_id = "v";
  s.start_time = 0.1;
  // The end lies before the start here, and the reader still accepts it: it does not check the
  // order of the times.
  s.end_time = 1e-7;
  s.summary = "a \"quoted\"\nline";
  s.title = "Tïtle";
  s.vision_description = "";
  s.thumbnail_path = "/t/x.jpg";
  s.thumbnail_timestamp = 12.0;
  s.tags = std::vector<std::string>{};
  s.rating = -5;
  // This value, 9223372036854775807, is beyond what a double holds exactly, so it survives only if
  // frames are handled as integers throughout.
  s.start_frame = std::numeric_limits<int64_t>::max();
  s.end_frame = 0;
  s.created_at = "2024-01-01 00:00:00";
  s.source_segment_id = "seg";
  // Between them the two people cover each optional field once with a value and once without.
  s.people = {{"p1", "Ann", std::nullopt, "auto", 0.75, std::nullopt},
              {"p2", std::nullopt, "/t/p.jpg", "manual", std::nullopt, "now"}};
  auto back = scene_from_json(scene_to_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(SceneJsonTest, TagsNullAndEmptyStayDistinct) {
  auto null_tags = scene_from_json(R"({"id":"s","videoId":"v","startTime":0,"endTime":1,"tags":null})");
  auto empty_tags = scene_from_json(R"({"id":"s","videoId":"v","startTime":0,"endTime":1,"tags":[]})");
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(null_tags && empty_tags);
  EXPECT_EQ(null_tags->tags, std::nullopt);
  EXPECT_EQ(empty_tags->tags, std::vector<std::string>{});
  EXPECT_EQ(scene_from_json(scene_to_json(*null_tags))->tags, std::nullopt);
  EXPECT_EQ(scene_from_json(scene_to_json(*empty_tags))->tags, std::vector<std::string>{});
}

// Null and missing are not the same for people: the key may be left out, but an explicit null is
// refused. Numbers convert one way only, so an integer is accepted as a time but 2.5 is refused as
// a rating.
TEST(SceneJsonTest, ReaderRefusals) {
  struct Case {
    const char* label;
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {"missing startTime", R"({"id":"s","videoId":"v","endTime":1})", "missing field `startTime`"},
      {"title twice", R"({"id":"s","videoId":"v","startTime":0,"endTime":1,"title":"a","title":"b"})",
       "duplicate field `title`"},
      {"people null", R"({"id":"s","videoId":"v","startTime":0,"endTime":1,"people":null})",
       "invalid type: null"},
      {"person without source",
       R"({"id":"s","videoId":"v","startTime":0,"endTime":1,"people":[{"id":"p"}]})",
       "missing field `source`"},
      {"string time", R"({"id":"s","videoId":"v","startTime":"0","endTime":1})",
       "invalid type: string \"0\", expected f64"},
      {"fractional rating", R"({"id":"s","videoId":"v","startTime":0,"endTime":1,"rating":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {"not an object", R"("scene")", "expected struct Scene"},
      {"null start time", R"({"id":"s","videoId":"v","startTime":null,"endTime":1})",
       "invalid type: null, expected f64"},
      {"thirteen elements", R"(["s","v",0,1,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected struct Scene with 16 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto scene = scene_from_json(c.json);
    ASSERT_FALSE(scene);
    EXPECT_THAT(scene.error().message(), HasSubstr(c.error_part));
  }
}

TEST(SceneJsonTest, UnknownKeysAndArrayForm) {
  auto extra = scene_from_json(
      R"({"zzz":{"deep":[1,2]},"id":"s1","videoId":"v1","startTime":1.5,"endTime":3})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, *scene_from_json(kMinimal));
  // The elements follow the order of the written keys. These fourteen end at createdAt, so
  // sourceSegmentId and people may be left off the end; with thirteen, createdAt is missing too
  // and the array is refused.
  auto array = scene_from_json(
      R"(["s1","v1",1.5,3,null,null,null,null,null,null,null,null,null,null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, *scene_from_json(kMinimal));
}

// JSON has no notation for NaN or infinity, so the writer falls back to null and does not report
// it. Callers that store scenes need their own check, as CompressedSceneList::compress() has.
TEST(SceneJsonTest, NonFiniteTimesAreWrittenAsNullAndCannotBeReadBack) {
  Scene s;
  s.id = "s";
  s.video_id = "v";
  s.start_time = std::nan("");
  s.end_time = std::numeric_limits<double>::infinity();
  const std::string text = scene_to_json(s);
  EXPECT_THAT(text, HasSubstr(R"("startTime":null,"endTime":null)"));
  EXPECT_FALSE(scene_from_json(text));
}

// One element that is not a string, or text after the array, discards the whole list. In a valid
// list, tags are trimmed first, then empty ones and repeats are dropped: " beach " becomes
// "beach", so the second "beach" goes, while "Beach" stays because case counts. Trimming includes
// the wide space U+3000, and the order of first appearance is kept.
TEST(SceneTagsTest, ParseStringArrayJson) {
  using V = std::vector<std::string>;
  const std::pair<std::optional<std::string>, V> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"beach, sunset", {}},
      {"[\"a\", 1]", {}},
      {"[\"a\"] x", {}},
      {R"([" beach ","beach","","Beach","\u3000sea\t"])", {"beach", "Beach", "sea"}},
      {"[]", {}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.value_or("<none>"));
    EXPECT_EQ(parse_string_array_json(input), expected);
  }
}

}  // namespace
}  // namespace zarvo::storage
