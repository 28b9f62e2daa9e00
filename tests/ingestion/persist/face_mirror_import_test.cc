// The face, visual-moment and long-video groups plugged into the whole
// result-bundle import.
#include <gtest/gtest.h>

#include "db/records/library_reads.h"
#include "ingestion/persist/import_test_support.h"
#include "vector/faces/face_embeddings.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::persist::test {
namespace {

using GroupsInImportTest = ImportFixture;

// The default hooks carry these groups.
TEST_F(GroupsInImportTest, FacesVisualMomentsAndLongVideoEventsLand) {
  records::IngestionOptions options;
  options.scene_detection = true;
  options.scene_description = true;
  options.face_detection = true;
  options.long_video_enrichment = true;

  // Two scenes that meet at 30 s cover the whole minute and give the long-video group material for
  // its single chunk.
  outputs_->scenes.replace({make_scene(0, 30, std::string("Arrival")), make_scene(30, 60, std::string("Beach"))});
  records::FaceAppearance face;
  face.id = "fa1";
  face.face_id = "f1";
  face.timestamp = 12;
  // These floats must be stored as their short text, 0.1 and not 0.10000000149, which the
  // bounding_box check below compares exactly.
  face.bounding_box = {0.1f, 0.2f, 0.3f, 0.4f};
  face.embedding.assign(512, 0.5f);
  outputs_->face_appearances.replace({face});
  records::VisualMomentCandidate candidate;
  candidate.id = "c1";
  candidate.video_id = "v1";
  candidate.candidate_kind = "keeper";
  candidate.metadata_json = "{}";
  candidate.start_time = 1;
  candidate.end_time = 4;
  candidate.keeper_score = 0.9;
  outputs_->visual_moment_candidates.replace({candidate});

  ZARVO_ASSERT_OK(import(request(options)));
  EXPECT_NE(printed_.find("[save_results] Inserted 1 face appearances"), std::string::npos) << printed_;
  EXPECT_EQ(text("SELECT bounding_box FROM face_appearances WHERE id = 'fa1'"), "[0.1,0.2,0.3,0.4]");
  // A face vector sync that failed would have left its job here, so zero means that the work after
  // the commit went through.
  EXPECT_EQ(text("SELECT COUNT(*) FROM repair_jobs"), "0");
  // The id joins a fixed prefix to the candidate's own id, c1, and the kind "keeper" lands in the
  // bucket "highlights".
  EXPECT_EQ(text("SELECT bucket FROM video_canonical_moments WHERE id = 'cm:visual:c1'"), "highlights");
  // No vision engine: every chunk gets the recovery reply and its events are stored.
  EXPECT_EQ(text("SELECT COUNT(*) FROM video_events WHERE video_id = 'v1'"), "1");
  EXPECT_EQ(outputs_->long_video_chunk_summaries.snapshot().size(), 1u);

  // The vectors live outside the SQL tables, so finding the face row there does not prove that its
  // vector arrived. It is looked up in the vector store itself.
  const auto lancedb = db::resolve_lancedb_path_from_db(library_.pool());
  ASSERT_TRUE(lancedb);
  auto stored = vector::get_embeddings_for_appearance_ids(*lancedb, {"fa1"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
