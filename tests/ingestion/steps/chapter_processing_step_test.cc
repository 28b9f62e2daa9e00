/*
 * Runs the chapter step on a job context with scripted engines and a frame extractor that notes
 * the times it is asked for, then checks the outputs, events, console lines and metrics. The
 * fixture numbers chapters and transcript alike, so a prompt's text tells which chapter it belongs
 * to and an answer can differ by chapter. Text and frames go through the engines and come back as
 * chapter summaries, descriptions, thumbnail candidates and progress events. Tasks of one batch
 * may reach an engine in any order, so call order is checked only between batches.
 */
#include "ingestion/steps/chapter_processing_step.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "chapter_test_fakes.h"
#include "image/image.h"
#include "image/jpeg.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::scene_at;
using testing::segment;
using testing::ScriptedText;
using testing::ScriptedVisionEngine;
using testing::StepRig;

std::string small_jpeg() {
  image::Image picture(64, 48, image::PixelFormat::kRgb8);
  auto pixels = picture.mutable_data();
  // The cast keeps the low eight bits, so values wrap: i = 37 gives 259, stored as 3. The picture
  // gets texture instead of one flat colour.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto bytes = image::encode_jpeg(picture, 90);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return std::string(bytes->begin(), bytes->end());
}

// The chapter number a chapter prompt is about ("Transcript Segment: cN").
int chapter_of(const std::string& prompt) {
  // The searched text is 21 characters long, so `at + 21` is the first digit. std::stoi stops at
  // the "<" of the token after the number. A prompt without a numbered segment gives -1.
  const std::size_t at = prompt.find("Transcript Segment: c");
  return at == std::string::npos ? -1 : std::stoi(prompt.substr(at + 21));
}

// The step reaches the fixture's engines and time log only through services(). The extractor
// callback captures `this`, so a step must not run after its fixture is gone.
class ChapterProcessingTest : public ::testing::Test {
 protected:
  // Chapter i runs from 100i to 100i + 100 and holds one segment "ci" well inside it, so no
  // segment counts for two chapters. Its middle is 100i + 50, for example 150 for chapter 1. The
  // "old i" summary shows afterwards whether the step replaced it.
  void add_chapters(int count) {
    std::vector<records::Scene> chapters;
    std::vector<records::TranscriptionSegment> segments;
    for (int i = 0; i < count; ++i) {
      records::Scene chapter = scene_at(i * 100.0, i * 100.0 + 100.0);
      chapter.summary = "old " + std::to_string(i);
      chapters.push_back(chapter);
      segments.push_back(segment("c" + std::to_string(i), i * 100.0 + 10, i * 100.0 + 20));
    }
    rig_.context->outputs->chapters.replace(chapters);
    records::TranscriptionResult transcript;
    transcript.segments = segments;
    rig_.context->outputs->transcription.set(transcript);
  }
  ChapterProcessingServices services() {
    ChapterProcessingServices s;
    s.text = text_;
    s.vision = vision_;
    s.extract_frame = [this](std::string_view path, double at) -> Result<std::string> {
      // The time is noted before the failure check below, so failed attempts are listed too. The
      // vector has no lock, so calls to this callback must not overlap.
      extracted_.push_back(at);
      EXPECT_EQ(path, rig_.context->video_path);
      // Chapters from add_chapters stay below this limit, nine of them ending at 900. A test gets
      // a failing extraction by moving a chapter past 1000.
      if (at > 1000) return make_error("FFmpeg produced no frame");
      return small_jpeg();
    };
    return s;
  }
  std::vector<std::optional<std::string>> summaries() {
    std::vector<std::optional<std::string>> out;
    for (const auto& c : rig_.context->outputs->chapters.snapshot()) out.push_back(c.summary);
    return out;
  }

  StepRig rig_;
  std::shared_ptr<ScriptedText> text_ = std::make_shared<ScriptedText>();
  std::shared_ptr<ScriptedVisionEngine> vision_ = std::make_shared<ScriptedVisionEngine>();
  std::vector<double> extracted_;
};

TEST(ChapterTexts, OnlyStrictOverlapsCount) {
  const std::vector<records::TranscriptionSegment> segments = {
      segment("before", 0, 10),   // ends at the chapter start: out
      segment("inside", 12, 15),
      segment("across", 18, 25),  // overlaps the end: in
      segment("after", 20, 30),   // starts at the chapter end: out
  };
  // An overlapping segment is taken whole, not cut at the chapter's end, and the texts are joined
  // with one space.
  EXPECT_EQ(chapter_transcript_text(segments, 10, 20), "inside across");
  const std::vector<records::Scene> scenes = {scene_at(0, 10, std::nullopt, "Edge"),
                                            scene_at(9, 12, std::nullopt, "Intro"),
                                            scene_at(12, 15), scene_at(15, 21, std::nullopt, "Demo"),
                                            scene_at(20, 25, std::nullopt, "Late")};
  // "Edge" and "Late" only touch the chapter at 10 and 20. The scene from 12 to 15 overlaps but
  // has no title, and it must not leave an empty entry between the commas.
  EXPECT_EQ(chapter_scene_titles(scenes, 10, 20), "Intro, Demo");
  EXPECT_EQ(chapter_scene_titles(scenes, 30, 40), "");
}

TEST_F(ChapterProcessingTest, NineChaptersInBatchesOfFourWithAFailingTask) {
  add_chapters(9);
  text_->answer = [](const std::string& prompt) -> Result<std::string> {
    const int chapter = chapter_of(prompt);
    // An exception, not an error result: the step must confine it to this chapter, which keeps
    // "old 2", while the others are updated and process() still succeeds.
    if (chapter == 2) throw std::runtime_error("engine crashed");
    return "Summary " + std::to_string(chapter) + ".";
  };
  ChapterProcessingStep step({.describe_frames = false, .summarize_chapters = true, .emit_thumbnails = false},
                             services());
  ASSERT_TRUE(step.process(*rig_.context));

  EXPECT_EQ(summaries(),
            (std::vector<std::optional<std::string>>{"Summary 0.", "Summary 1.", "old 2", "Summary 3.",
                                                     "Summary 4.", "Summary 5.", "Summary 6.", "Summary 7.",
                                                     "Summary 8."}));
  // A batch starts only after the one before it was awaited.
  std::vector<int> order;
  for (const auto& call : text_->calls()) order.push_back(chapter_of(call.input));
  // The fixed offsets below need nine entries. The throwing chapter is among them, because the
  // fake records a call before it answers.
  ASSERT_EQ(order.size(), 9u);
  // Nine chapters split into 4 + 4 + 1, so the last call must be chapter 8. For the full batches
  // only the range is fixed: calls 0 to 3 are chapters below 4, calls 4 to 7 are chapters 4 to 7.
  EXPECT_EQ(std::vector<int>(order.begin() + 8, order.end()), std::vector<int>{8});
  EXPECT_LT(*std::max_element(order.begin(), order.begin() + 4), 4);
  EXPECT_LT(*std::max_element(order.begin() + 4, order.begin() + 8), 8);
  EXPECT_GE(*std::min_element(order.begin() + 4, order.begin() + 8), 4);

  // The percentage is cut, not rounded: 8 of 9 is 88.9 and reads 88. The failed chapter counts as
  // processed.
  EXPECT_EQ(rig_.progress(), (std::vector<std::string>{"chapters|Processed chapters up to 4@44",
                                                       "chapters|Processed chapters up to 8@88",
                                                       "chapters|Processed chapters up to 9@100"}));
  // The pipeline's switches take no frame, send no preview, add no candidate.
  EXPECT_TRUE(extracted_.empty());
  EXPECT_TRUE(vision_->requests().empty());
  EXPECT_EQ(rig_.context->frame_cache.size(), 0u);
  EXPECT_TRUE(rig_.context->outputs->candidate_thumbnails.snapshot().empty());
  EXPECT_TRUE(rig_.logs().empty());
  const auto console = rig_.console_lines();
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0], "[ChapterProcessing] Step started (9 chapters)");
  EXPECT_TRUE(console[1].starts_with("[ChapterProcessing] Step completed in "));
  EXPECT_EQ(rig_.metrics->counts(), (std::vector<std::string>{"chapter_processing:completedx1"}));
}

TEST_F(ChapterProcessingTest, FramesPreviewsCandidatesAndDescriptions) {
  add_chapters(3);
  // Chapter 1's middle frame is cached; chapter 2's middle cannot be taken.
  rig_.context->frame_cache.insert(150.0, small_jpeg());
  {
    // The inner block releases the lock on the chapter list before the step needs it.
    auto chapters = rig_.context->outputs->chapters.lock();
    // The middle moves to 2050, where extraction fails, and no transcript segment lies in 2000 to
    // 2100. The chapter thus has neither a frame nor anything to summarise.
    chapters.value[2] = scene_at(2000, 2100);
    chapters.value[2].summary = "old 2";
  }
  text_->answer = [](const std::string&) { return Result<std::string>("Short."); };
  // The long text is returned only if the new summary reached the frame prompt, so the description
  // checks below also prove that the summary came first.
  vision_->answer = [](const std::string& prompt, std::size_t) {
    return Result<std::vector<std::string>>(std::vector<std::string>{
        prompt.find("Context: Short.") != std::string::npos
            ? "A long description of a kitchen with many shiny pans on the wall"
            : "tiny"});
  };
  ChapterProcessingStep step({.describe_frames = true, .summarize_chapters = true, .emit_thumbnails = true},
                             services());
  ASSERT_TRUE(step.process(*rig_.context));

  // 150 is absent because that frame came from the cache, and 2050 is present because the attempt
  // was made. The frame extracted at 50 is put into the cache.
  EXPECT_EQ(extracted_, (std::vector<double>{50.0, 2050.0}));
  EXPECT_TRUE(rig_.context->frame_cache.contains(50.0));
  EXPECT_EQ(vision_->requests().size(), 2u);  // chapter 2 has no frame

  const auto chapters = rig_.context->outputs->chapters.snapshot();
  EXPECT_EQ(chapters[0].vision_description, "A long description of a kitchen with many shiny pans on the wall");
  EXPECT_EQ(chapters[2].vision_description, std::nullopt);
  EXPECT_EQ(chapters[2].summary, "old 2");  // nothing inside it to summarise
  // Log lines number chapters from 1 and cut the description after 40 characters, here in the
  // middle of "many", before adding the dots.
  EXPECT_EQ(rig_.logs(),
            (std::vector<std::string>{"chapters|Chapter 1: A long description of a kitchen with man...",
                                      "chapters|Chapter 2: A long description of a kitchen with man..."}));

  auto candidates = rig_.context->outputs->candidate_thumbnails.snapshot();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].timestamp, 50.0);
  EXPECT_EQ(candidates[1].timestamp, 150.0);
  EXPECT_TRUE(candidates[0].path.starts_with("data:image/jpeg;base64,"));

  std::vector<platform::shell::RecordedEvent> previews;
  for (const auto& e : rig_.events->events_named("processing-progress")) {
    // Log lines use the same event name, so previews are picked out by their thumbnail field.
    if (e.payload.contains("processingThumbnail")) previews.push_back(e);
  }
  ASSERT_EQ(previews.size(), 2u);
  // The size check catches an extra field, which the five lookups below would miss.
  EXPECT_EQ(previews[1].payload.size(), 5u);
  EXPECT_EQ(previews[1].payload["videoId"], "video-1");
  EXPECT_EQ(previews[1].payload["phase"], "chapters");
  EXPECT_EQ(previews[1].payload["message"], "Processing chapter 2/3");
  EXPECT_EQ(previews[1].payload["processingThumbnail"], candidates[1].path);
  EXPECT_EQ(previews[1].payload["processingThumbnailTimestamp"], 150.0);
}

TEST_F(ChapterProcessingTest, ShortDescriptionsStandWholeAndEmptyInputsKeepSummaries) {
  add_chapters(1);
  rig_.context->outputs->transcription.set(std::nullopt);  // no text, no titles
  vision_->answer = [](const std::string&, std::size_t) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"tiny"});
  };
  ChapterProcessingStep step({.describe_frames = true, .summarize_chapters = true, .emit_thumbnails = false},
                             services());
  ASSERT_TRUE(step.process(*rig_.context));
  EXPECT_EQ(summaries(), (std::vector<std::optional<std::string>>{"old 0"}));
  EXPECT_TRUE(text_->calls().empty());
  // The dots are added even though nothing was cut.
  EXPECT_EQ(rig_.logs(), (std::vector<std::string>{"chapters|Chapter 1: tiny..."}));
  // A frame was taken, so a candidate exists even without previews.
  EXPECT_EQ(rig_.context->outputs->candidate_thumbnails.snapshot().size(), 1u);
  for (const auto& e : rig_.events->events_named("processing-progress")) {
    EXPECT_FALSE(e.payload.contains("processingThumbnail"));
  }
}

TEST_F(ChapterProcessingTest, NothingToDo) {
  // Two ways to have no work: chapters with an empty config, then all switches on with no
  // chapters. Both succeed without a console line, event or metric, so neither shows up as a
  // started step.
  ChapterProcessingStep off({}, services());
  add_chapters(2);
  ASSERT_TRUE(off.process(*rig_.context));
  rig_.context->outputs->chapters.replace({});
  ChapterProcessingStep on({.describe_frames = true, .summarize_chapters = true, .emit_thumbnails = true},
                           services());
  ASSERT_TRUE(on.process(*rig_.context));
  EXPECT_TRUE(rig_.console_lines().empty());
  EXPECT_TRUE(rig_.events->events().empty());
  EXPECT_TRUE(text_->calls().empty());
  EXPECT_TRUE(rig_.metrics->counts().empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
