/*
 * Checks how the chapter step turns changes in embedding similarity into chapter spans, and how
 * titles and summaries come from transcript text. Tests give texts fixed vectors, so the
 * similarity of each neighbouring pair is known in advance, then run the step and compare start
 * and end times. Transcript segments are tried first; scenes are embedded only when the transcript
 * yields no boundary. The vector for a text must be registered before the run, as a text without
 * one counts as a failed embedding.
 */
#include "ingestion/steps/smart_chapters_step.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "chapter_test_fakes.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::scene_at;
using testing::segment;
using testing::ScriptedEmbedding;
using testing::StepRig;

using Span = std::pair<double, double>;

// Two perpendicular unit vectors: equal ones have cosine 1 and never cut, a kX next to a kY has
// cosine 0 and is always a change of topic.
const std::vector<float> kX = {1, 0};
const std::vector<float> kY = {0, 1};

// Holds one rig and one embedding for tests with a single setup; the table tests build their own
// for each case.
class SmartChaptersTest : public ::testing::Test {
 protected:
  void set_duration(double seconds) {
    records::VideoMetadata metadata;
    metadata.duration = seconds;
    rig_.context->outputs->metadata.set(metadata);
  }
  void set_transcript(std::vector<records::TranscriptionSegment> segments) {
    records::TranscriptionResult result;
    result.segments = std::move(segments);
    rig_.context->outputs->transcription.set(result);
  }
  // Scenes ending at `ends`, described "d0", "d1", ... with the given vectors.
  void set_scenes(const std::vector<double>& ends, const std::vector<std::vector<float>>& vectors) {
    std::vector<records::Scene> scenes;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::string text = "d" + std::to_string(i);
      // Each scene starts where the one before it ends, the first at 0.
      scenes.push_back(scene_at(i == 0 ? 0 : ends[i - 1], ends[i], text));
      // With fewer vectors than scenes, the remaining scenes get none and their embedding fails.
      if (i < vectors.size()) embedding_->vectors[text] = vectors[i];
    }
    rig_.context->outputs->scenes.replace(scenes);
  }
  // Runs the enabled step and returns the chapters as start and end pairs. It uses EXPECT_TRUE
  // because ASSERT_TRUE returns without a value and would not compile in this function.
  std::vector<Span> run() {
    SmartChapterGenerationStep step(embedding_, true);
    EXPECT_TRUE(step.process(*rig_.context));
    std::vector<Span> spans;
    for (const auto& c : rig_.context->outputs->chapters.snapshot()) spans.emplace_back(c.start_time, c.end_time);
    return spans;
  }

  StepRig rig_;
  std::shared_ptr<ScriptedEmbedding> embedding_ = std::make_shared<ScriptedEmbedding>();
};

TEST(Cosine, ThirtyTwoBitCosine) {
  // The dot product is 3 and the lengths are 1 and sqrt(9 + 4 + 1 + 1 + 1) = 4, so the result is
  // exactly 0.75. The same pair sits on the transcript threshold further down.
  EXPECT_EQ(cosine_similarity(std::vector<float>{1, 0, 0, 0, 0}, std::vector<float>{3, 2, 1, 1, 1}), 0.75f);
  EXPECT_EQ(cosine_similarity(kX, std::vector<float>{4, 3}), 0.8f);
  // An empty or all-zero vector has length 0; the result is 0 instead of a division by zero.
  EXPECT_EQ(cosine_similarity({}, kX), 0.0f);
  EXPECT_EQ(cosine_similarity(kX, std::vector<float>{0, 0}), 0.0f);
  // The dot product covers the shorter list; the norms every element.
  EXPECT_EQ(cosine_similarity(std::vector<float>{3, 4}, std::vector<float>{3, 4, 0}), 1.0f);
  // The dot product is 1 and the lengths are 1 and sqrt(2). The result is not exact in a float,
  // hence the tolerant comparison.
  EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{1}, std::vector<float>{1, 1}), 1.0f / std::sqrt(2.0f));
  EXPECT_EQ(cosine_similarity(std::vector<float>{-2}, std::vector<float>{5}), -1.0f);
}

// The title is the first sentence up to a line break, at most 50 characters. The summary joins the
// first three non-empty sentences, ending each in a period whatever mark it had.
TEST(ChapterMetadataRules, TitlesAndSummaries) {
  const std::string fifty(50, 'x');
  // The first 47 characters end inside "jjjj", so the title is cut back to the space after "iiii"
  // and then gets its dots.
  const std::string fifty_one = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk";  // 54 bytes
  struct Case {
    std::string text;
    std::optional<std::string> title;
    std::optional<std::string> summary;
  };
  // In ". Rest" the first sentence is empty, so there is no title, but the summary skips it and
  // goes on. Fifty characters fit as they are; one more gives 47 plus "...", which is 50 again.
  const std::vector<Case> cases = {
      {" Hello world. Second part", "Hello world", "Hello world. Second part."},
      {". Rest", std::nullopt, "Rest."},
      {"One. Two! Three? Four.", "One", "One. Two. Three."},
      {fifty + ". tail", fifty, fifty + ". tail."},
      {fifty + "y", fifty.substr(0, 47) + "...", fifty + "y."},
      {fifty_one, "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii...", fifty_one + "."},
      {"First line\nsame sentence. Next", "First line", "First line\nsame sentence. Next."},
      {"   ", std::nullopt, std::nullopt},
      {"...!?", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ChapterMetadata got = generate_chapter_metadata({segment(c.text, 0, 10)}, 0, 10);
    EXPECT_EQ(got.title, c.title) << c.text;
    EXPECT_EQ(got.summary, c.summary) << c.text;
  }
  // A 51-byte sentence of one word is cut at 47 characters.
  EXPECT_EQ(generate_chapter_metadata({segment(std::string(51, 'z'), 0, 1)}, 0, 1).title,
            std::string(47, 'z') + "...");
  // Long summaries: 197 characters cut back to a space, then "..." only.
  std::string words;
  while (words.size() < 260) words += "word ";
  // 197 characters hold 39 words of five characters and a stray "wo". Cutting back to the last
  // space leaves 194, and the dots make 197, within the limit of 200.
  const auto summary = *generate_chapter_metadata({segment(words, 0, 1)}, 0, 1).summary;
  EXPECT_TRUE(summary.ends_with("word..."));
  EXPECT_LE(summary.size(), 200u);
  // Character, not byte, cuts on non-ASCII text.
  std::string accents;
  // Each letter takes two bytes in UTF-8, so a cut after 47 bytes would split one in half. There
  // is no space to fall back to, so the cut falls right after 47 characters.
  for (int i = 0; i < 60; ++i) accents += "é";
  EXPECT_EQ(generate_chapter_metadata({segment(accents, 0, 1)}, 0, 1).title,
            std::string(base::prefix_chars(accents, 47)) + "...");
  // Only segments wholly inside the range count.
  EXPECT_EQ(generate_chapter_metadata({segment("Partly.", 5, 15), segment("Inside.", 10, 20)}, 10, 20),
            (ChapterMetadata{"Inside", "Inside."}));
  // With no segment wholly inside the range, both fields stay unset.
  EXPECT_EQ(generate_chapter_metadata({segment("Partly.", 5, 15)}, 10, 20), ChapterMetadata{});
}

// Changes are found at 45, 130 and 150 s. The first is too close to the start and the last only 20
// s after the cut at 130, so one cut remains.
TEST_F(SmartChaptersTest, TranscriptBoundariesCutChapters) {
  set_duration(400);
  set_transcript({segment("Alpha one. Alpha two.", 0, 45), segment("Beta.", 100, 130),
                  segment("Gamma spans.", 120, 150), segment("Delta text here.", 160, 400)});
  embedding_->vectors = {{"Alpha one. Alpha two.", kX}, {"Beta.", kY}, {"Gamma spans.", kX},
                         {"Delta text here.", kY}};
  set_scenes({100, 200}, {kX, kY});  // not looked at: the transcript gave boundaries

  EXPECT_EQ(run(), (std::vector<Span>{{0, 130}, {130, 400}}));
  const auto chapters = rig_.context->outputs->chapters.snapshot();
  EXPECT_EQ(chapters[0].title, "Alpha one");
  EXPECT_EQ(chapters[0].summary, "Alpha one. Alpha two. Beta.");
  // "Gamma spans." runs from 120 to 150 s across the cut at 130, so it lies wholly inside neither
  // chapter.
  EXPECT_EQ(chapters[1].title, "Delta text here");  // the spanning segment counts nowhere
  EXPECT_EQ(chapters[1].vision_description, std::nullopt);
  EXPECT_EQ(chapters[1].start_frame, 0);

  // Four texts are the four segments; the scene descriptions were never embedded.
  EXPECT_EQ(embedding_->texts().size(), 4u);
  // The transcript takes the first half of the progress range: segment i of 4 reports i / 4 of 50,
  // cut to a whole number, so 12.5 shows as 12.
  EXPECT_EQ(rig_.progress(), (std::vector<std::string>{
                                 "chapters|Analyzing content structure...@0",
                                 "chapters|Analyzing transcript...@0", "chapters|Analyzing transcript...@12",
                                 "chapters|Analyzing transcript...@25", "chapters|Analyzing transcript...@37"}));
  const auto console = rig_.console_lines();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_TRUE(console[0].starts_with("[SmartChapters] Step completed in "));
  EXPECT_EQ(rig_.metrics->counts(), (std::vector<std::string>{"smart_chapters:completedx1"}));
  EXPECT_EQ(rig_.metrics->durations(), (std::vector<std::string>{"smart_chapters"}));
}

// What keeps scenes out is that the transcript had a boundary, not that one was used. The scenes
// would have offered a cut at 70 s, but the result stays one chapter.
TEST_F(SmartChaptersTest, SkippedTranscriptBoundariesStillKeepScenesOut) {
  set_duration(100);
  set_transcript({segment("a", 0, 30), segment("b", 30, 60)});
  embedding_->vectors = {{"a", kX}, {"b", kY}};
  set_scenes({70, 100}, {kX, kY});
  EXPECT_EQ(run(), (std::vector<Span>{{0, 100}}));  // 30 is too early
  EXPECT_EQ(embedding_->texts(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SmartChaptersTest, SimilarityThresholdsAndFailedChunks) {
  const std::vector<float> a5 = {1, 0, 0, 0, 0};
  const std::vector<float> b5 = {3, 2, 1, 1, 1};  // cosine 0.75 with a5
  const float c = 0.7499f;
  // The second component brings the vector to length 1, so its cosine with kX is simply its first
  // component.
  const std::vector<float> below = {c, std::sqrt(1 - c * c)};
  struct Case {
    std::vector<std::vector<float>> vectors;  // one per chunk; empty fails
    std::vector<Span> chapters;
  };
  const std::vector<Case> cases = {
      {{a5, b5}, {{0, 300}}},
      {{kX, below}, {{0, 100}, {100, 300}}},
      // The failed middle chunk drops out; its neighbours are compared and
      // the boundary is the earlier one's end.
      {{kX, {}, kY}, {{0, 100}, {100, 300}}},
      {{kX, {}, kX}, {{0, 300}}},
  };
  for (const Case& tc : cases) {
    // A fresh rig and embedding for each case, so no vectors or chapters carry over from the one
    // before.
    StepRig rig;
    auto embedding = std::make_shared<ScriptedEmbedding>();
    std::vector<records::TranscriptionSegment> segments;
    for (std::size_t i = 0; i < tc.vectors.size(); ++i) {
      const std::string text = "chunk" + std::to_string(i);
      // Chunks of 100 s keep every possible cut more than 60 s from the start, so only similarity
      // decides the outcome.
      segments.push_back(segment(text, i * 100.0, i * 100.0 + 100));
      if (!tc.vectors[i].empty()) embedding->vectors[text] = tc.vectors[i];
    }
    records::TranscriptionResult result;
    result.segments = segments;
    rig.context->outputs->transcription.set(result);
    records::VideoMetadata metadata;
    metadata.duration = 300;
    rig.context->outputs->metadata.set(metadata);
    ASSERT_TRUE(SmartChapterGenerationStep(embedding, true).process(*rig.context));
    std::vector<Span> spans;
    for (const auto& ch : rig.context->outputs->chapters.snapshot()) spans.emplace_back(ch.start_time, ch.end_time);
    EXPECT_EQ(spans, tc.chapters);
    // A failing chunk is still asked for, and its failure neither ends the loop nor fails the
    // step.
    EXPECT_EQ(embedding->texts().size(), tc.vectors.size());
  }
}

// Without a transcript, cuts come from scene ends. A cut must lie more than 60 s after the
// previous one, or after the start, and before the end of the video.
TEST_F(SmartChaptersTest, SceneBoundariesAndCutRules) {
  struct Case {
    std::vector<double> ends;
    std::vector<std::vector<float>> vectors;
    double duration;
    std::vector<Span> chapters;
  };
  // The dot product is 4 and the lengths are 1 and 5. Scenes use a limit of 0.8 where the
  // transcript uses 0.75, and reaching it is not a change; {3, 4} gives 0.6 and cuts.
  const std::vector<float> at_threshold = {4, 3};  // cosine 0.8 with kX
  const std::vector<Case> cases = {
      {{60, 130, 400}, {kX, kY, kX}, 400, {{0, 130}, {130, 400}}},      // exactly 60 s: skipped
      {{61, 120, 400}, {kX, kY, kX}, 400, {{0, 61}, {61, 400}}},        // 59 s after 61: skipped
      {{130, 131}, {kX, kY}, 130, {{0, 130}}},                          // boundary at the end
      {{130, 131}, {kX, kY}, 130.5, {{0, 130}, {130, 130.5}}},          // half-second last chapter
      {{100, 200}, {kX, at_threshold}, 300, {{0, 300}}},                 // 0.8 is no change
      {{100, 200}, {kX, {3, 4}}, 300, {{0, 100}, {100, 300}}},
      {{100, 100, 250}, {kX, kY, kX}, 300, {{0, 100}, {100, 300}}},      // one candidate at 100
      {{100, 200, 300}, {kX, {}, kY}, 300, {{0, 100}, {100, 300}}},     // a failed embedding drops out
  };
  for (const Case& tc : cases) {
    StepRig rig;
    auto embedding = std::make_shared<ScriptedEmbedding>();
    std::vector<records::Scene> scenes;
    for (std::size_t i = 0; i < tc.ends.size(); ++i) {
      const std::string text = "d" + std::to_string(i);
      // All scenes start at 0 here, so the expected cuts can only come from their end times.
      scenes.push_back(scene_at(0, tc.ends[i], text));
      if (!tc.vectors[i].empty()) embedding->vectors[text] = tc.vectors[i];
    }
    rig.context->outputs->scenes.replace(scenes);
    records::VideoMetadata metadata;
    metadata.duration = tc.duration;
    rig.context->outputs->metadata.set(metadata);
    ASSERT_TRUE(SmartChapterGenerationStep(embedding, true).process(*rig.context));
    std::vector<Span> spans;
    for (const auto& ch : rig.context->outputs->chapters.snapshot()) {
      spans.emplace_back(ch.start_time, ch.end_time);
      // Titles and summaries are made from transcript segments alone, so chapters cut by scenes
      // have neither.
      EXPECT_EQ(ch.title, std::nullopt);
      EXPECT_EQ(ch.summary, std::nullopt);
    }
    EXPECT_EQ(spans, tc.chapters) << tc.ends[0] << " " << tc.duration;
  }
}

// The scene without a description is passed over, so d0 is compared with d2 and the cut falls at
// the end of d0, 100 s, not at 200.
TEST_F(SmartChaptersTest, SceneProgressAndUndescribedScenes) {
  set_duration(400);
  std::vector<records::Scene> scenes = {scene_at(0, 100, "d0"), scene_at(100, 200), scene_at(200, 300, "d2"),
                                      scene_at(300, 400, "d3")};
  rig_.context->outputs->scenes.replace(scenes);
  embedding_->vectors = {{"d0", kX}, {"d2", kY}, {"d3", kY}};
  EXPECT_EQ(run(), (std::vector<Span>{{0, 100}, {100, 400}}));
  EXPECT_EQ(embedding_->texts(), (std::vector<std::string>{"d0", "d2", "d3"}));
  // Scenes fill the upper half of the progress range, 50 + i / 4 of 50. The undescribed scene
  // still takes its share, so four entries follow the opening one although only three texts are
  // embedded.
  EXPECT_EQ(rig_.progress(), (std::vector<std::string>{"chapters|Analyzing content structure...@0",
                                                       "chapters|Analyzing visual structure...@50",
                                                       "chapters|Analyzing visual structure...@62",
                                                       "chapters|Analyzing visual structure...@75",
                                                       "chapters|Analyzing visual structure...@87"}));
}

// A known duration alone gives one chapter over the whole video; with no metadata there is no end
// to give it, and the list becomes empty.
TEST_F(SmartChaptersTest, NoInputs) {
  set_duration(300);
  EXPECT_EQ(run(), (std::vector<Span>{{0, 300}}));
  EXPECT_EQ(rig_.context->outputs->chapters.snapshot()[0].title, std::nullopt);

  rig_.context->outputs->metadata.set(std::nullopt);
  EXPECT_EQ(run(), std::vector<Span>{});  // the earlier list is replaced by an empty one

  // A marker chapter that a switched-off step has to leave in place.
  rig_.context->outputs->chapters.replace({scene_at(0, 5)});
  // Drops the events of the two runs above, so the check below sees only the switched-off step.
  rig_.events->clear();
  ASSERT_TRUE(SmartChapterGenerationStep(embedding_, false).process(*rig_.context));
  EXPECT_EQ(rig_.context->outputs->chapters.snapshot().size(), 1u);
  EXPECT_TRUE(rig_.events->events().empty());
  EXPECT_TRUE(embedding_->texts().empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
