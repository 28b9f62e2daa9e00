/*
 * Runs the per-chapter text and vision task against scripted engines and checks exact prompts,
 * request options, results and the count of vision uses. Each test builds a fresh Rig, scripts the
 * engines' `answer` functions, hands the input to the task and then reads back what the engines
 * recorded. The summary has to come first, because its trimmed text becomes the context of the
 * frame prompt. Without a summary the frame prompt falls back to the concise wording.
 */
#include "ingestion/steps/chapter_describe.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "chapter_test_fakes.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::ScriptedText;
using testing::ScriptedVisionEngine;

// The input's vision-use callback captures `this`, so a Rig must outlive the task that runs on its
// input. The engines are shared pointers, so their recorded calls can still be read after the
// input was moved away.
struct Rig {
  std::shared_ptr<ScriptedText> text = std::make_shared<ScriptedText>();
  std::shared_ptr<ScriptedVisionEngine> vision = std::make_shared<ScriptedVisionEngine>();
  std::atomic<int> vision_uses{0};

  // Both switches start on; a test that wants one off changes the returned value. `frame = false`
  // leaves the frame pointer null, which is how a chapter without a picture is passed in.
  ChapterTaskInput input(std::string transcript, std::string titles, bool frame = true) {
    ChapterTaskInput in;
    in.transcript_text = std::move(transcript);
    in.scene_titles = std::move(titles);
    in.text_engine = text;
    in.vision_engine = vision;
    in.record_vision_use = [this] { ++vision_uses; };
    // Not a decodable picture: the fake only stores the bytes, and a test compares them to show
    // that the task hands them on unchanged.
    if (frame) in.frame = std::make_shared<const std::string>("JPEGBYTES");
    in.chapter_index = 7;
    in.summarize = true;
    in.describe_frames = true;
    return in;
  }
};

TEST(ChapterPrompts, AreExact) {
  // The whole string is compared, so a changed space, newline or header token fails here. Titles
  // go into the system turn, the transcript into the user turn, and the text ends with an open
  // assistant header for the model to continue.
  EXPECT_EQ(chapter_summary_prompt("Intro, Demo", "We talk."),
            "<|start_header_id|>system<|end_header_id|>\n\nYou are a professional video editor. "
            "Summarize the following chapter content into one concise and factual sentence. The "
            "content consists of a transcript segment and titles of visual scenes identified within "
            "this chapter.\n\nScene Titles: Intro, Demo\n\nDo not include any preamble, introduction, "
            "or 'Summary:' marker. Just provide the description. /no_think<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nTranscript Segment: We talk.<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
  EXPECT_EQ(chapter_frame_prompt(std::nullopt),
            "Describe this image concisely. Focus on the main subjects and the setting.");
  EXPECT_EQ(chapter_frame_prompt("A chef cooks."),
            "Describe this image. Focus on the visual details. Context: A chef cooks.");
  const llm::VisionRequestOptions options = chapter_frame_request_options();
  EXPECT_EQ(options.max_tokens, 128u);
  // Compared without tolerance, so the f suffix is needed: 0.1f and 0.1 are different values.
  EXPECT_EQ(options.temperature, 0.1f);
  EXPECT_EQ(options.top_p, 0.9f);
  EXPECT_EQ(options.max_image_side, 224u);
}

TEST(ChapterTask, SummaryFromTitlesAndDescriptionWithContext) {
  Rig rig;
  rig.text->answer = [](const std::string&) { return Result<std::string>("  A demo of the app. "); };
  // Two texts for one image: only the first may become the description.
  rig.vision->answer = [](const std::string&, std::size_t) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"first text", "second text"});
  };
  // A transcript of nothing but whitespace counts as missing. The titles then stand in for it as
  // "Visual content: Intro, Demo" and still appear in the system turn.
  ChapterTaskResult result = summarize_and_describe_chapter(rig.input("  \n", "Intro, Demo"));
  EXPECT_EQ(result, (ChapterTaskResult{7, "A demo of the app.", "first text"}));

  ASSERT_EQ(rig.text->calls().size(), 1u);
  EXPECT_EQ(rig.text->calls()[0].input, chapter_summary_prompt("Intro, Demo", "Visual content: Intro, Demo"));
  EXPECT_EQ(rig.text->calls()[0].max_tokens, 128u);
  auto requests = rig.vision->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].prompt, "Describe this image. Focus on the visual details. Context: A demo of the app.");
  ASSERT_EQ(requests[0].images.size(), 1u);
  EXPECT_EQ(std::string(requests[0].images[0].begin(), requests[0].images[0].end()), "JPEGBYTES");
  EXPECT_EQ(requests[0].options.max_tokens, 128u);
  EXPECT_EQ(requests[0].options.temperature, 0.1f);
  EXPECT_EQ(requests[0].options.top_p, 0.9f);
  EXPECT_EQ(requests[0].options.max_image_side, 224u);
  EXPECT_EQ(rig.vision_uses.load(), 1);
}

TEST(ChapterTask, TranscriptWinsAndNoTitlesReadNone) {
  Rig rig;
  rig.text->answer = [](const std::string&) { return Result<std::string>("Fine."); };
  (void)summarize_and_describe_chapter(rig.input(" We talk. ", "", false));
  ASSERT_EQ(rig.text->calls().size(), 1u);
  // The transcript keeps its outer spaces in the prompt, since whitespace matters only when
  // deciding whether there is any text. Empty titles are written as the word None.
  EXPECT_EQ(rig.text->calls()[0].input, chapter_summary_prompt("None", " We talk. "));
  EXPECT_TRUE(rig.vision->requests().empty());
  EXPECT_EQ(rig.vision_uses.load(), 0);
}

TEST(ChapterTask, FailingEngineKeepsTheFirstHundredCharacters) {
  Rig rig;
  std::string transcript;
  // Characters of 2, 1 and 3 bytes alternate, so the first 100 characters take 68 + 33 + 99 = 200
  // bytes. A cut at 100 bytes would land inside a "€", which the character count and the prefix
  // check would both show.
  for (int i = 0; i < 300; ++i) transcript += (i % 3 == 0) ? "ñ" : (i % 3 == 1 ? "a" : "€");
  ASSERT_EQ(base::char_count(transcript), 300u);
  // The first pass uses the fake's default answer, an error. The second gets a successful answer
  // that reads as reasoning instead of a summary. Both must end in the same fallback.
  for (bool unusable : {false, true}) {
    if (unusable) rig.text->answer = [](const std::string&) { return Result<std::string>("Reasoning: first I read it."); };
    ChapterTaskResult result = summarize_and_describe_chapter(rig.input(transcript, "", false));
    ASSERT_TRUE(result.summary);
    EXPECT_EQ(base::char_count(*result.summary), 100u);
    EXPECT_EQ(*result.summary, std::string(base::prefix_chars(transcript, 100)));
    EXPECT_TRUE(transcript.starts_with(*result.summary));
  }
}

TEST(ChapterTask, SwitchesAndMissingInputs) {
  {
    Rig rig;  // nothing to summarise: no text call, the concise frame prompt
    ChapterTaskResult result = summarize_and_describe_chapter(rig.input("", ""));
    EXPECT_EQ(result.summary, std::nullopt);
    EXPECT_TRUE(rig.text->calls().empty());
    ASSERT_EQ(rig.vision->requests().size(), 1u);
    EXPECT_EQ(rig.vision->requests()[0].prompt, std::string(kChapterFramePromptConcise));
  }
  {
    Rig rig;  // summaries off, descriptions on
    ChapterTaskInput in = rig.input("We talk.", "Intro");
    in.summarize = false;
    ChapterTaskResult result = summarize_and_describe_chapter(std::move(in));
    // "a frame" is the vision fake's default answer. The unused transcript does not become context
    // for the picture; only a summary does.
    EXPECT_EQ(result, (ChapterTaskResult{7, std::nullopt, "a frame"}));
    EXPECT_TRUE(rig.text->calls().empty());
    EXPECT_EQ(rig.vision->requests()[0].prompt, std::string(kChapterFramePromptConcise));
  }
  {
    Rig rig;  // no frame: no vision call, the clock untouched
    ChapterTaskResult result = summarize_and_describe_chapter(rig.input("", "", false));
    EXPECT_EQ(result.description, std::nullopt);
    EXPECT_TRUE(rig.vision->requests().empty());
    EXPECT_EQ(rig.vision_uses.load(), 0);
  }
  {
    Rig rig;  // a vision error gives no description and leaves the clock
    rig.vision->answer = [](const std::string&, std::size_t) {
      return Result<std::vector<std::string>>(make_error("Vision server is unavailable."));
    };
    ChapterTaskResult result = summarize_and_describe_chapter(rig.input("", ""));
    EXPECT_EQ(result.description, std::nullopt);
    EXPECT_EQ(rig.vision_uses.load(), 0);
  }
  {
    Rig rig;  // an empty answer list: the clock is stamped, no description
    rig.vision->answer = [](const std::string&, std::size_t) {
      return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    ChapterTaskResult result = summarize_and_describe_chapter(rig.input("", ""));
    EXPECT_EQ(result.description, std::nullopt);
    // The callback depends on the call succeeding, not on a description coming out of it: the
    // error above leaves the count at 0, the empty list raises it to 1.
    EXPECT_EQ(rig.vision_uses.load(), 1);
  }
}

}  // namespace
}  // namespace zarvo::ingestion::steps
