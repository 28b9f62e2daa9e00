// Stored faces and scenes read back into the pipeline's records.
#include "ingestion/persist/readback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/scene_storage.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::persist {
namespace {

using ::testing::IsEmpty;

class ReadbackTest : public ::testing::Test {
 protected:
  // Two videos exist so that a test can store rows under v2 and prove that a read for v1 leaves
  // them out. A failed assertion here also keeps the test body from running on an unusable
  // library.
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    library_.add_video("v2");
  }
  zarvo::testing::ScratchLibrary library_{"zarvo-readback"};
};

TEST_F(ReadbackTest, FacesComeBackInTimeOrderWithWhatTheRowsHold) {
  // A video without any stored faces reads back as an empty list, not as an error.
  ZARVO_ASSERT_OK_AND_ASSIGN(auto none, get_all_faces(library_.pool(), "v1"));
  EXPECT_THAT(none, IsEmpty());

  library_.run("INSERT INTO faces (id) VALUES ('f1')");
  // The rows go in out of time order, 9.5 before 2.0, so the order checked below has to come from
  // the read. Row c has the earliest time of all and would come first if the video filter were
  // lost.
  library_.run("INSERT INTO face_appearances (id, video_id, face_id, timestamp, confidence, image_path, "
               "bounding_box) VALUES ('b', 'v1', NULL, 9.5, 0.25, NULL, '[1,2,3,4]'), "
               "('a', 'v1', 'f1', 2.0, 0.5, '/faces/a.jpg', '[1,2,3,4]'), "
               "('c', 'v2', NULL, 1.0, 0.5, NULL, NULL)");
  ZARVO_ASSERT_OK_AND_ASSIGN(auto faces, get_all_faces(library_.pool(), "v1"));
  ASSERT_EQ(faces.size(), 2u);
  // A NULL image_path comes back as an empty string, while a NULL face_id stays nullopt. The
  // confidences 0.5 and 0.25 are exact in binary, so comparing whole records is reliable.
  records::FaceAppearance a{"a", {}, {}, "/faces/a.jpg", "", "f1", 2.0, 0.5f};
  records::FaceAppearance b{"b", {}, {}, "", "", std::nullopt, 9.5, 0.25f};
  EXPECT_EQ(faces[0], a);
  EXPECT_EQ(faces[1], b);
}

TEST_F(ReadbackTest, ScenesComeFromTheCompressedListWithFrameNumbersMadeSafe) {
  storage::Scene stored;
  stored.id = "s1";
  stored.video_id = "v1";
  stored.start_time = 1;
  stored.end_time = 2;
  stored.summary = "sum";
  stored.tags = std::vector<std::string>{"x"};
  stored.thumbnail_timestamp = 1.5;
  // A negative frame number has to read back as 0. The end frame is left unset on this scene and
  // must also become 0.
  stored.start_frame = -3;
  stored.rating = 5;
  stored.people.push_back({"p", std::nullopt, std::nullopt, "manual", std::nullopt, std::nullopt});
  storage::Scene second = stored;
  second.id = "s2";
  second.start_time = 3;
  second.start_frame = 75;
  // An explicit 0 here, against the unset end frame of the first scene: both give 0 in the
  // records, so a reader of them cannot tell the two apart.
  second.end_frame = 0;
  auto bytes = storage::CompressedSceneList{{stored, second}, 1}.compress();
  ASSERT_TRUE(bytes.has_value());
  ZARVO_ASSERT_OK(library_.pool().execute(
      "INSERT INTO video_scene_data (video_id, compressed_scenes, scene_count) VALUES ('v1', ?, 2)", *bytes));

  ZARVO_ASSERT_OK_AND_ASSIGN(auto scenes, get_all_scenes(library_.pool(), "v1"));
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(scenes[0].start_frame, 0);
  EXPECT_EQ(scenes[0].end_frame, 0);
  EXPECT_EQ(scenes[0].summary, "sum");
  EXPECT_EQ(scenes[0].tags, std::vector<std::string>{"x"});
  EXPECT_EQ(scenes[0].thumbnail_timestamp, 1.5);
  EXPECT_FALSE(scenes[0].embedding.has_value());
  EXPECT_EQ(scenes[1].start_frame, 75);
  EXPECT_EQ(scenes[1].end_frame, 0);

  // Without a list the legacy rows answer.
  library_.run("INSERT INTO scenes (id, video_id, start_time, end_time, title) VALUES ('r', 'v2', 4, 5, 't')");
  ZARVO_ASSERT_OK_AND_ASSIGN(auto legacy, get_all_scenes(library_.pool(), "v2"));
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].title, "t");
  EXPECT_EQ(legacy[0].start_time, 4);
}

}  // namespace
}  // namespace zarvo::ingestion::persist
