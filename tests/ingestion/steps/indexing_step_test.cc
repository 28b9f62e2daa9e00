/*
 * Runs the indexing step against scripted services and checks the vectors, events, console lines
 * and status it leaves behind. A test fills the context's outputs and the fake's answers first,
 * then run() builds a step from both and processes the context once. Text groups are embedded
 * within fixed bands of one progress scale, the visual vectors are saved, and 100 is reported at
 * the end. Events and recorded calls pile up in the rig and the fake, so each run gets a fresh
 * pair.
 */
#include "ingestion/steps/indexing_step.h"

#include <gtest/gtest.h>

#include "indexing_step_test_support.h"
#include "ingestion/steps/indexing_text_embeddings.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::FakeIndexingServices;
using testing::has_event;
using testing::percentages;
using testing::processing_events;
using testing::scene_at;
using testing::StepRig;
using testing::vector_for;

// Scene i spans second i to i + 1 and is described as "scene i", so a test can work out the
// expected vector from the index alone.
std::vector<records::Scene> described_scenes(std::size_t n) {
  std::vector<records::Scene> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(scene_at(i, i + 1.0, "scene " + std::to_string(i)));
  return out;
}

// With n = 0 this still stores a transcription result, just one with no segments. The step treats
// that differently from having no result at all.
void set_segments(scheduler::IngestionContext& context, std::size_t n) {
  records::TranscriptionResult result;
  for (std::size_t i = 0; i < n; ++i) result.segments.push_back({"segment " + std::to_string(i), {}, 1.0 * i, i + 1.0});
  context.outputs->transcription.set(std::move(result));
}

// The service callbacks point back into fake, so it has to outlive the step. The package is null,
// which leaves the outputs already in the context as the input.
Status run(StepRig& rig, FakeIndexingServices& fake, bool enabled = true) {
  return IndexingStep(fake.services(), nullptr, enabled).process(*rig.context);
}

TEST(IndexingTextEmbeddings, ProgressBandsReportEveryNthItemAndTheLast) {
  StepRig rig;
  FakeIndexingServices fake;
  rig.context->outputs->scenes.replace(described_scenes(25));
  std::vector<records::Scene> chapters;
  // The description is left out and only the title is set, to exercise the fallback to the title.
  for (int i = 0; i < 7; ++i) chapters.push_back(scene_at(i, i + 1, std::nullopt, "chapter " + std::to_string(i)));
  rig.context->outputs->chapters.replace(chapters);
  set_segments(*rig.context, 120);
  rig.context->outputs->summary.set("the whole video");
  ASSERT_TRUE(run(rig, fake));

  // Scenes fill 0 to 30 and report every tenth item plus the last. With 25 scenes, index 10 gives
  // 10 * 30 / 25 = 12, index 20 gives 24, and the last, index 24, gives 28.8, cut to 28.
  EXPECT_EQ(percentages(rig, "Embedding scenes..."), (std::vector<int>{0, 12, 24, 28}));
  // Chapters start at 30, span another 30 and report every fifth item plus the last. Of 7
  // chapters, index 5 gives 30 + 21.4, cut to 51, and index 6 gives 55.
  EXPECT_EQ(percentages(rig, "Embedding chapters..."), (std::vector<int>{30, 51, 55}));
  // Segments start at 60, span 40 and report every fiftieth item plus the last. Index 50 of 120
  // gives 76, index 100 gives 93, and index 119 gives 99, so 100 is left for the completion event.
  EXPECT_EQ(percentages(rig, "Embedding transcript..."), (std::vector<int>{60, 76, 93, 99}));
  EXPECT_TRUE(has_event(rig, "indexing|Generating embeddings for 120 transcript segments..."));
  EXPECT_TRUE(has_event(rig, "indexing|Global summary embedding generated."));
  EXPECT_EQ(rig.context->outputs->summary_embedding.get(), vector_for("the whole video"));
  auto transcript = rig.context->outputs->transcription.get();
  EXPECT_EQ(transcript->segments[119].embedding, vector_for("segment 119"));
  // A chapter with only a title embeds the title.
  EXPECT_EQ(rig.context->outputs->chapters.snapshot()[3].embedding, vector_for("chapter 3"));
  EXPECT_EQ(percentages(rig, "Indexing complete"), (std::vector<int>{100}));
}

TEST(IndexingTextEmbeddings, UndescribedSceneLosesItsOldVectorAndFailuresKeepNone) {
  StepRig rig;
  FakeIndexingServices fake;
  auto scenes = described_scenes(11);
  // Scene 1 has nothing to embed and scene 2 will fail to embed. Both begin with an old vector, so
  // the checks can tell a cleared vector from one that was never set.
  scenes[1].vision_description.reset();
  scenes[1].embedding = std::vector<float>{9, 9};
  scenes[2].embedding = std::vector<float>{8, 8};
  fake.failing_texts = {"scene 2", "old summary"};
  rig.context->outputs->scenes.replace(scenes);
  rig.context->outputs->summary.set("old summary");
  rig.context->outputs->summary_embedding.set({7, 7});
  ASSERT_TRUE(run(rig, fake));

  // Index 10 of 11 is both a tenth item and the last, and is reported once: 10 * 30 / 11 = 27.3,
  // cut to 27.
  EXPECT_EQ(percentages(rig, "Embedding scenes..."), (std::vector<int>{0, 27}));
  auto after = rig.context->outputs->scenes.snapshot();
  EXPECT_FALSE(after[1].embedding.has_value());
  // A failed scene drops its old vector, unlike the summary below.
  EXPECT_FALSE(after[2].embedding.has_value());
  EXPECT_EQ(after[10].embedding, vector_for("scene 10"));
  // A failed summary embedding keeps the earlier vector, without a message.
  EXPECT_EQ(rig.context->outputs->summary_embedding.get(), (std::vector<float>{7, 7}));
  EXPECT_FALSE(has_event(rig, "indexing|Global summary embedding generated."));
}

TEST(IndexingTextEmbeddings, EmptyGroupsReportTheirBandStart) {
  struct Case {
    std::optional<std::size_t> segments;  // none: no transcription result
    bool transcript_messages;
    std::vector<int> transcript_reports;
  };
  // Scenes and chapters are empty in all three cases and still report 0 and 30. An empty
  // transcript sends its messages but no percentage, and a single segment is both first and last,
  // so 60 appears once.
  for (const Case& c : {Case{std::nullopt, false, {}}, Case{0, true, {}}, Case{1, true, {60}}}) {
    StepRig rig;
    FakeIndexingServices fake;
    if (c.segments) set_segments(*rig.context, *c.segments);
    ASSERT_TRUE(run(rig, fake));
    EXPECT_EQ(percentages(rig, "Embedding scenes..."), (std::vector<int>{0}));
    EXPECT_EQ(percentages(rig, "Embedding chapters..."), (std::vector<int>{30}));
    EXPECT_TRUE(has_event(rig, "indexing|Scene embeddings generated."));
    EXPECT_TRUE(has_event(rig, "indexing|Chapter embeddings generated."));
    EXPECT_EQ(has_event(rig, "indexing|Transcript embeddings generated."), c.transcript_messages);
    EXPECT_EQ(percentages(rig, "Embedding transcript..."), c.transcript_reports);
  }
}

TEST(IndexingTextEmbeddings, BandPercentageSaturates) {
  // A total of zero gives 0 rather than a division by zero.
  EXPECT_EQ(band_percentage(0, 0, 30), 0);
  EXPECT_EQ(band_percentage(24, 25, 30), 28);
  // 5 / 1 * 1e12 is far beyond 32 bits, so the result stops at the largest value instead of
  // overflowing.
  EXPECT_EQ(band_percentage(5, 1, 1e12), std::numeric_limits<std::int32_t>::max());
}

TEST(IndexingStep, DisabledDoesNothing) {
  StepRig rig;
  FakeIndexingServices fake;
  ASSERT_TRUE(run(rig, fake, false));
  EXPECT_TRUE(rig.events->events_named("processing-progress").empty());
  EXPECT_TRUE(rig.console_lines().empty());
}

// The text model can fail at three points: its files are unavailable, loading returns an error, or
// loading succeeds but reports not ready. Each case runs twice, with and without the transcription
// option, because that option decides between an error and a warning.
TEST(IndexingStep, TextModelFailuresFailSearchableRunsAndOnlyWarnOthers) {
  struct Case {
    Status available;
    Result<bool> ready;
    std::string error;       // with the searchable flag
    std::string error_line;  // without it
  };
  const std::vector<Case> cases = {
      {make_error("no files"), true, "embedding model unavailable for searchable ingest: no files",
       "[Indexing] ERROR: Failed to ensure embedding model available: no files. Skipping text embedding generation."},
      {ok(), make_error("Failed to load embedding model: bad"),
       "failed to load embedding model for searchable ingest: Failed to load embedding model: bad",
       "[Indexing] ERROR: Failed to load embedding model: Failed to load embedding model: bad. Skipping text "
       "embedding generation."},
      {ok(), false, "embedding model is not ready for searchable ingest",
       "[Indexing] ERROR: Embedding model is not ready. Skipping text embedding generation."},
  };
  for (const Case& c : cases) {
    {
      StepRig rig;
      FakeIndexingServices fake;
      fake.available = c.available;
      fake.ready = c.ready;
      // This option makes the run searchable, so the step must stop with the error before it sends
      // any progress event.
      rig.context->options.transcription = true;
      auto status = run(rig, fake);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_TRUE(processing_events(rig).empty());
    }
    {
      StepRig rig;
      FakeIndexingServices fake;
      fake.available = c.available;
      fake.ready = c.ready;
      // Transcription stays off here, and one visual vector is present to show that the save still
      // happens after text embedding is skipped.
      rig.context->outputs->siglip_embeddings.push_back({"frame", {1, 0}, "g", 1.0, std::nullopt, std::nullopt});
      ASSERT_TRUE(run(rig, fake));
      EXPECT_EQ(rig.console.console().err(), c.error_line + "\n");
      EXPECT_TRUE(has_event(rig, "indexing|Text embedding model unavailable; skipping text embedding generation."));
      EXPECT_EQ(fake.persisted.size(), 1u);
      // No text band was entered, so the progress handed to the save is still 0.
      EXPECT_EQ(fake.persisted_progress, (std::vector<std::int32_t>{0}));
      EXPECT_TRUE(has_event(rig, "indexing|Indexing complete@100"));
      EXPECT_EQ(rig.metrics->counts(), (std::vector<std::string>{"indexing:completedx1"}));
    }
  }
}

TEST(IndexingStep, VisualVectorsAreSavedWithTheRangeAndReachedProgress) {
  StepRig rig;
  FakeIndexingServices fake;
  rig.context->options.time_range = records::TimeRange{10, 20};
  rig.context->outputs->chapters.replace({scene_at(0, 5, "c")});
  rig.context->outputs->siglip_embeddings.replace({{"a", {1, 0}, "g", 11, std::nullopt, std::nullopt},
                                                   {"b", {0, 1}, "g", 12, std::nullopt, std::nullopt}});
  ASSERT_TRUE(run(rig, fake));
  ASSERT_EQ(fake.persisted.size(), 1u);
  EXPECT_EQ(fake.persisted[0].size(), 2u);
  // The chapter band starts at 30, so the mark has reached at least that by the time of the save.
  EXPECT_GE(fake.persisted_progress[0], 30);
  ASSERT_TRUE(fake.persisted_ranges[0].has_value());
  EXPECT_EQ(fake.persisted_ranges[0]->start, 10);
  auto events = processing_events(rig);
  // A line that is not found yields events.size(). The strict comparisons below therefore prove
  // that the lines are present as well as in order, with the last one checked against the size
  // itself.
  auto at = [&](const std::string& line) { return std::find(events.begin(), events.end(), line) - events.begin(); };
  EXPECT_LT(at("indexing|Persisting 2 visual search embeddings..."), at("indexing|Visual search embeddings saved."));
  EXPECT_LT(at("indexing|Visual search embeddings saved."), at("indexing|Indexing complete@100"));
  EXPECT_LT(at("indexing|Indexing complete@100"), static_cast<long>(events.size()));
  // The elapsed time varies from run to run, so only the start of the line is compared.
  EXPECT_TRUE(rig.console_lines().back().starts_with("[Indexing] Step completed in "));
}

TEST(IndexingStep, NoVisualVectorsSkipsTheSave) {
  StepRig rig;
  FakeIndexingServices fake;
  ASSERT_TRUE(run(rig, fake));
  EXPECT_TRUE(fake.persisted.empty());
  for (const auto& e : processing_events(rig)) EXPECT_FALSE(e.starts_with("indexing|Persisting"));
}

TEST(IndexingStep, WithoutAppHandleNothingIsSentAndTheSaveIsSkipped) {
  StepRig rig;
  rig.context->app_handle.reset();
  FakeIndexingServices fake;
  // A vector is waiting to be saved, so the empty record below comes from the missing handle and
  // not from a lack of data.
  rig.context->outputs->siglip_embeddings.push_back({"frame", {1, 0}, "g", 1.0, std::nullopt, std::nullopt});
  ASSERT_TRUE(run(rig, fake));
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_TRUE(fake.persisted.empty());
  auto out = rig.console.out();
  EXPECT_NE(out.find("[Indexing] Skipping LanceDB save (no app handle)\n"), std::string::npos);
}

TEST(IndexingStep, FailingVisualSaveFailsTheStepBeforeCompletion) {
  StepRig rig;
  FakeIndexingServices fake;
  // The save is still called, but its answer is an error. The same cause must then show up in the
  // returned status, in an event and on stderr, each with its own wording.
  fake.persist_answer = make_error("table locked");
  rig.context->outputs->siglip_embeddings.push_back({"frame", {1, 0}, "g", 1.0, std::nullopt, std::nullopt});
  auto status = run(rig, fake);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to persist visual search embeddings: table locked");
  EXPECT_TRUE(has_event(rig, "indexing|Error saving visual embeddings: table locked"));
  EXPECT_FALSE(has_event(rig, "indexing|Indexing complete@100"));
  EXPECT_EQ(rig.console.console().err(), "[Indexing] Failed to save SigLIP embeddings: table locked\n");
  // The completion count belongs to a successful run, so a failed save must leave it out.
  EXPECT_TRUE(rig.metrics->counts().empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
