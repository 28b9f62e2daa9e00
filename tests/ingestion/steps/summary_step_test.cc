/*
 * Runs the summary step on a rigged context with a scripted text engine in place of a model, then
 * checks the stored summary, progress events, metric counts and console lines. A transcript has to
 * be planted in the context's outputs before process is called, because the step takes its input
 * from there. The tests cover a usable answer, answers that leave no summary, and the cases where
 * the step must touch nothing.
 */
#include "ingestion/steps/summary_step.h"

#include <gtest/gtest.h>

#include "chapter_test_fakes.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::segment;
using testing::ScriptedText;
using testing::StepRig;

// The whole text differs from the segments on purpose: a step that read it instead of joining the
// segments would fail the check of the engine's input.
void set_transcript(scheduler::IngestionContext& context, std::vector<records::TranscriptionSegment> segments) {
  records::TranscriptionResult result;
  result.text = "ignored whole text";
  result.segments = std::move(segments);
  context.outputs->transcription.set(std::move(result));
}

TEST(SummaryStep, SummarisesTheJoinedSegments) {
  StepRig rig;
  set_transcript(*rig.context, {segment("Hello there.", 0, 1), segment("We cook pasta.", 1, 2)});
  auto engine = std::make_shared<ScriptedText>();
  // The answer comes wrapped in quotation marks and the expected summary has none, so this also
  // pins their removal.
  engine->answer = [](const std::string&) { return Result<std::string>("\"A cooking show about pasta.\""); };
  ASSERT_TRUE(SummaryStep(engine, true).process(*rig.context));
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0].kind, "summarize");
  EXPECT_EQ(engine->calls()[0].input, "Hello there. We cook pasta.");
  EXPECT_EQ(rig.context->outputs->summary.get(), "A cooking show about pasta.");
  EXPECT_EQ(rig.progress(), (std::vector<std::string>{"analysis|Starting summary generation...@0",
                                                      "analysis|Summary complete@100"}));
  EXPECT_EQ(rig.metrics->counts(), (std::vector<std::string>{"summary:completedx1"}));
  ASSERT_EQ(rig.console_lines().size(), 1u);
  EXPECT_TRUE(rig.console_lines()[0].starts_with("[Summary] Step completed in "));
}

TEST(SummaryStep, FailuresClearTheSummaryAndStillComplete) {
  // The first pass leaves the engine without a scripted answer; the second returns nothing but
  // reasoning text, which must not be stored as a summary.
  for (bool reasoning_only : {false, true}) {
    StepRig rig;
    set_transcript(*rig.context, {segment("words", 0, 1)});
    // An earlier value is needed here, since without it an empty result could not tell clearing
    // from never writing.
    rig.context->outputs->summary.set("old summary");
    auto engine = std::make_shared<ScriptedText>();
    if (reasoning_only) {
      engine->answer = [](const std::string&) { return Result<std::string>("Analysis: the user wants one sentence."); };
    }
    ASSERT_TRUE(SummaryStep(engine, true).process(*rig.context));
    EXPECT_EQ(rig.context->outputs->summary.get(), std::nullopt) << reasoning_only;
    EXPECT_EQ(rig.progress(), (std::vector<std::string>{"analysis|Starting summary generation...@0",
                                                        "analysis|Summary complete@100"}));
    EXPECT_EQ(rig.metrics->counts(), (std::vector<std::string>{"summary:completedx1"}));
  }
}

TEST(SummaryStep, NoTranscriptOrSwitchedOffChangesNothing) {
  auto engine = std::make_shared<ScriptedText>();
  // Variant 0 has no transcript, variant 1 a transcript with no segments, and variant 2 usable
  // segments with the step switched off. Only variant 2 prints a skip line.
  for (int variant = 0; variant < 3; ++variant) {
    StepRig rig;
    rig.context->outputs->summary.set("kept");
    if (variant == 1) set_transcript(*rig.context, {});
    if (variant == 2) set_transcript(*rig.context, {segment("words", 0, 1)});
    ASSERT_TRUE(SummaryStep(engine, variant != 2).process(*rig.context));
    EXPECT_EQ(rig.context->outputs->summary.get(), "kept");
    EXPECT_TRUE(rig.events->events().empty());
    EXPECT_TRUE(rig.metrics->counts().empty());
    EXPECT_EQ(rig.console_lines(),
              variant == 2 ? std::vector<std::string>{"Skipping Summary (flag disabled)"}
                           : std::vector<std::string>{});
  }
  // One engine serves all three variants, so this single check covers them together.
  EXPECT_TRUE(engine->calls().empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
