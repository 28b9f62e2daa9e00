/*
 * Checks how thumbnail records are read, merged and handed to scenes and faces, and how a subtitle
 * file is written. Records parsed from a row's JSON form a list without repeated paths, and scenes
 * and faces without an image of their own then pick from such a list by time. A scene accepts only
 * a close record while a face accepts one at whatever distance. update_scenes_with_thumbnails
 * applies both rules to a run's outputs, and the subtitle test works on a temporary directory.
 */
#include "ingestion/jobs/thumbnail_fixup.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/shell/recording_event_sink.h"
#include "support/files.h"

namespace zarvo::ingestion::jobs {
namespace {

using records::CandidateThumbnail;

std::vector<std::string> paths(const std::vector<CandidateThumbnail>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.path);
  return out;
}

// Text that is no JSON array, or an array of numbers, gives an empty list and no error, so a
// damaged row does not stop the caller.
TEST(ThumbnailFixupTest, CandidateThumbnailsFromTheRow) {
  for (const char* text : {"[]", "   ", "not json", "[1, 2]", "{\"path\":\"a.jpg\"}"}) {
    EXPECT_TRUE(parse_candidate_thumbnails_json(std::string(text)).empty()) << text;
  }
  EXPECT_TRUE(parse_candidate_thumbnails_json(std::nullopt).empty());
  // Plain strings carry no time and get 0.0, and the blank entry is dropped.
  const auto strings = parse_candidate_thumbnails_json(std::string(R"(["a.jpg", " ", "b.jpg"])"));
  EXPECT_EQ(strings, (std::vector<CandidateThumbnail>{{"a.jpg", 0.0}, {"b.jpg", 0.0}}));
  // A blank path drops its whole entry, but a kept path is not trimmed: " y.jpg" comes back with
  // its leading space.
  const auto objects = parse_candidate_thumbnails_json(std::string(
      R"([{"path":"x.jpg","timestamp":2.5},{"path":"  ","timestamp":3},{"path":" y.jpg","timestamp":4}])"));
  EXPECT_EQ(objects, (std::vector<CandidateThumbnail>{{"x.jpg", 2.5}, {" y.jpg", 4.0}}));
}

TEST(ThumbnailFixupTest, PushKeepsTheFirstEntryOfAPath) {
  std::vector<CandidateThumbnail> list = {{"a.jpg", 1.0}};
  push_candidate_thumbnail_if_missing(list, {"a.jpg", 9.0});
  push_candidate_thumbnail_if_missing(list, {" ", 9.0});
  push_candidate_thumbnail_if_missing(list, {"./a.jpg", 2.0});
  push_candidate_thumbnail_if_missing(list, {"A.jpg", 3.0});
  EXPECT_EQ(paths(list), (std::vector<std::string>{"a.jpg", "./a.jpg", "A.jpg"}));
  EXPECT_EQ(list[0].timestamp, 1.0);
}

TEST(ThumbnailFixupTest, SceneTakesANearRecordOnly) {
  struct Case {
    std::vector<CandidateThumbnail> records;
    std::optional<std::string> existing;
    std::optional<std::string> expected;
  };
  // With the scene at 10.0, records 0.20 s away on either side are refused and one 0.18 s away is
  // taken. At equal distance, 10.1 and 9.9, the first in the list wins. A path the scene already
  // has is kept.
  const std::vector<Case> cases = {
      {{{"early.jpg", 9.80}, {"late.jpg", 10.20}}, std::nullopt, std::nullopt},
      {{{"near.jpg", 10.18}}, std::nullopt, "near.jpg"},
      {{{"first.jpg", 10.1}, {"second.jpg", 9.9}}, std::nullopt, "first.jpg"},
      {{{"near.jpg", 10.0}}, "kept.jpg", "kept.jpg"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    records::Scene scene;
    scene.start_time = 10.0;
    scene.thumbnail_path = c.existing;
    assign_scene_thumbnail_if_missing(scene, c.records);
    EXPECT_EQ(scene.thumbnail_path, c.expected);
  }
  // The scene takes over the record's own time, 10.18, and not its start time of 10.0.
  records::Scene scene;
  scene.start_time = 10.0;
  assign_scene_thumbnail_if_missing(scene, {{"near.jpg", 10.18}});
  EXPECT_EQ(scene.thumbnail_timestamp, 10.18);
}

// There is no distance limit: a face at 3 s takes a record at 500 s. A blank path counts as
// missing and is filled, while "own.jpg" stays.
TEST(ThumbnailFixupTest, FacesTakeTheNearestRecordWithoutLimit) {
  std::vector<records::FaceAppearance> faces(3);
  faces[0].timestamp = 3;
  faces[1].timestamp = 3;
  faces[1].source_frame_path = "own.jpg";
  faces[2].timestamp = 3;
  faces[2].source_frame_path = "  ";
  map_face_source_frame_paths({{"far.jpg", 500}}, faces);
  EXPECT_EQ(faces[0].source_frame_path, "far.jpg");
  EXPECT_EQ(faces[1].source_frame_path, "own.jpg");
  EXPECT_EQ(faces[2].source_frame_path, "far.jpg");
  std::vector<records::FaceAppearance> two(1);
  two[0].timestamp = 5;
  // Records at 4 and 6 are equally far from the face at 5, and the earlier one in the list is
  // used.
  map_face_source_frame_paths({{"a.jpg", 4}, {"b.jpg", 6}, {"c.jpg", 100}}, two);
  EXPECT_EQ(two[0].source_frame_path, "a.jpg");
}

// The first call finds no scenes and returns success without touching the faces, even though a
// thumbnail is there. Once a scene starts at 1.1, within reach of the thumbnail at 1.0, the same
// call fills both the scene and the face.
TEST(ThumbnailFixupTest, UpdateLeavesFacesAloneWithoutScenes) {
  scheduler::IngestionContext context;
  context.outputs->chapter_thumbnails.replace({{"t.jpg", 1.0}});
  context.outputs->face_appearances.replace(std::vector<records::FaceAppearance>(1));
  ASSERT_TRUE(update_scenes_with_thumbnails(context));
  EXPECT_EQ(context.outputs->face_appearances.snapshot()[0].source_frame_path, "");
  records::Scene scene;
  scene.start_time = 1.1;
  context.outputs->scenes.replace({scene});
  ASSERT_TRUE(update_scenes_with_thumbnails(context));
  EXPECT_EQ(context.outputs->scenes.snapshot()[0].thumbnail_path, "t.jpg");
  EXPECT_EQ(context.outputs->face_appearances.snapshot()[0].source_frame_path, "t.jpg");
}

TEST(ThumbnailFixupTest, SubtitleFileIsReplacedInPlace) {
  zarvo::testing::TempDir dir;
  auto app = platform::shell::AppHandle::for_test(
      {.app_data = dir.path()}, std::make_shared<platform::shell::RecordingEventSink>());
  // The slash and the space both become underscores, so an id cannot add a directory level to the
  // path. An empty id still gets a usable name.
  EXPECT_EQ(subtitle_file_stem("a/b c"), "a_b_c");
  EXPECT_EQ(subtitle_file_stem(""), "transcription");
  auto first = write_transcription_srt_artifact(app, "a/b c", "one");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->filename(), "a_b_c.srt");
  EXPECT_EQ(first->parent_path().filename(), "subtitles");
  auto second = write_transcription_srt_artifact(app, "a/b c", "two");
  ASSERT_TRUE(second);
  std::ifstream in(*second);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "two");
  // Both writes use the same id, so a single file must remain. A second name or a leftover
  // temporary file would raise the count.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(second->parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace zarvo::ingestion::jobs
