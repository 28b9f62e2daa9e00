// The reset before a rerun: object rows of the enrichment source, whole or
// within the time range; scenes and faces left to the import.
#include "ingestion/persist/clear_analysis_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import_test_support.h"

namespace zarvo::ingestion::persist::test {
namespace {

using ::testing::ElementsAreArray;

class ClearAnalysisResultsTest : public ImportFixture {
 protected:
  void SetUp() override {
    // The base class sets up the library that the next line writes to, so it has to run first.
    ImportFixture::SetUp();
    library_.add_video("v2");
  }

  // Clears its tables before filling them, because the test calls it once for each case on the
  // same library and the fixed ids would otherwise pile up or clash. Both object tables get the
  // same five ids, so one list of expected ids serves both.
  void seed() {
    library_.run("DELETE FROM video_object_detections");
    library_.run("DELETE FROM video_object_tracks");
    library_.run("DELETE FROM face_appearances");
    for (const char* table : {"video_object_detections", "video_object_tracks"}) {
      library_.run(fmt::format(
          "INSERT INTO {} (id, video_id, label, confidence, start_time, end_time, source) VALUES "
          "('early', 'v1', 'dog', 1, 1, 4, 'zarvo_object_enrichment'), "
          "('inside', 'v1', 'dog', 1, 11, 15, 'zarvo_object_enrichment'), "
          "('across', 'v1', 'dog', 1, 18, 25, 'zarvo_object_enrichment'), "
          "('other_source', 'v1', 'dog', 1, 11, 15, 'object_detector'), "
          "('other_video', 'v2', 'dog', 1, 11, 15, 'zarvo_object_enrichment')",
          table));
    }
    library_.run("INSERT INTO face_appearances (id, video_id, timestamp) VALUES ('face', 'v1', 12)");
  }
};

TEST_F(ClearAnalysisResultsTest, RemovesTheEnrichmentObjectsOfTheRangeOnly) {
  struct Case {
    const char* name;
    bool scene_description;
    std::optional<records::TimeRange> range;
    std::vector<std::string> left;
  };
  // A row goes only if it lies wholly within the range. For 10 to 20, the row from 11 to 15 is
  // removed and the one from 18 to 25 stays, as it ends too late. Without an end, from 10 onwards,
  // that second row goes as well. With scene description off nothing is removed.
  const Case cases[] = {
      {"off", false, std::nullopt, {"across", "early", "inside", "other_source", "other_video"}},
      {"whole", true, std::nullopt, {"other_source", "other_video"}},
      {"range", true, records::TimeRange{10, 20}, {"across", "early", "other_source", "other_video"}},
      {"start only", true, records::TimeRange{10, std::nullopt}, {"early", "other_source", "other_video"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    records::IngestionOptions options = analysis_options();
    // Face detection is on in each case, yet the face at 12 s must survive, even where it lies in
    // the range.
    options.face_detection = true;
    options.scene_description = c.scene_description;
    options.time_range = c.range;
    ZARVO_ASSERT_OK(clear_analysis_results(library_.pool(), "v1", options));
    for (const char* table : {"video_object_detections", "video_object_tracks"}) {
      // The query sorts by id, so each expected list has to be in alphabetical order.
      EXPECT_THAT(texts(fmt::format("SELECT id FROM {} ORDER BY id", table)), ElementsAreArray(c.left)) << table;
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM face_appearances"), "1");
  }
}

}  // namespace
}  // namespace zarvo::ingestion::persist::test
