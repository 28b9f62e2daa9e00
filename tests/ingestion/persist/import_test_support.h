// A migrated library with one video and a run's outputs, for tests of the
// result-bundle import and its groups.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "ingestion/persist/import_result_bundle.h"
#include "records/outputs.h"
#include "support/scratch_library.h"
#include "support/table_dump.h"

namespace zarvo::ingestion::persist::test {

// Frame numbers come from the times at 25 frames a second and are cut down to whole frames: a
// scene from 0 to 5 covers frames 0 to 125, and a time of 0.99 gives 24.75, stored as 24. Without
// a summary or tags those fields stay unset rather than empty.
inline records::Scene make_scene(double start, double end, std::optional<std::string> summary = {},
                               std::optional<std::vector<std::string>> tags = {}) {
  records::Scene scene;
  scene.start_time = start;
  scene.end_time = end;
  scene.summary = std::move(summary);
  scene.tags = std::move(tags);
  scene.start_frame = static_cast<std::int64_t>(start * 25);
  scene.end_frame = static_cast<std::int64_t>(end * 25);
  return scene;
}

inline records::TranscriptionSegment make_segment(double start, double end, std::string text = "words") {
  records::TranscriptionSegment segment;
  segment.text = std::move(text);
  segment.start = start;
  segment.end = end;
  return segment;
}

inline records::IngestionOptions analysis_options() {
  records::IngestionOptions options;
  options.transcription = true;
  options.scene_detection = true;
  options.chapters = true;
  return options;
}

// Gives each test its own library holding the video "v1" and an empty collector. A test fills
// outputs_, calls import(), then reads the tables back through text(), texts() or dump().
class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ok());
    library_.add_video("v1");
    outputs_ = records::IngestionOutputs::create();
  }

  // Takes outputs_ as it is at the time of the call, so call reset_outputs() before building the
  // request for a second run.
  ImportRequest request(const records::IngestionOptions& options) {
    ImportRequest request;
    request.video_id = "v1";
    request.video_path = "/videos/v1.mp4";
    request.pool = library_.pool();
    request.outputs = outputs_;
    request.options = options;
    return request;
  }

  // Runs the import directly on the pool, keeping what it printed.
  Status import(const records::IngestionOptions& options) { return import(request(options)); }
  // The captured text has to be read while the capture is still in scope. printed_ holds the
  // latest run alone, and it is filled for failed imports too.
  Status import(const ImportRequest& request) {
    base::ScopedConsoleCapture capture;
    Status status = save_results_once(request);
    printed_ = capture.out();
    return status;
  }

  // A fresh collector for the next run.
  void reset_outputs() { outputs_ = records::IngestionOutputs::create(); }

  // Returns the first column of each row as text, so tests can compare integers, doubles and
  // strings alike: the integer 3 becomes "3". A value of none of these three types becomes "NULL".
  std::vector<std::string> texts(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = library_.pool().fetch_all(sql);
    // The message is built only when the check fails, so error() is not called on a good result.
    // The check does not stop the function, which is why the early return follows.
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().message();
    if (!rows) return out;
    for (const auto& row : *rows) {
      const auto& value = row.value(0);
      if (auto* s = std::get_if<std::string>(&value)) out.push_back(*s);
      else if (auto* i = std::get_if<std::int64_t>(&value)) out.push_back(std::to_string(*i));
      else if (auto* d = std::get_if<double>(&value)) out.push_back(fmt::format("{}", *d));
      else out.push_back("NULL");
    }
    return out;
  }
  // For queries that should give exactly one row. Any other count fails the test but still returns
  // something: an empty string for no rows, the first row for several.
  std::string text(std::string_view sql) {
    auto all = texts(sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    return all.empty() ? "" : all.front();
  }
  std::string dump() { return zarvo::testing::dump_all_tables(library_.pool()); }

  zarvo::testing::ScratchLibrary library_{"zarvo-import"};
  std::shared_ptr<records::IngestionOutputs> outputs_;
  std::string printed_;
};

}  // namespace zarvo::ingestion::persist::test
