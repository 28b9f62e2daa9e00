/*
 * Checks scene titling from its text functions up to the whole step. ScriptedText plays the
 * language model: its answer function decides each reply and may throw or return an error, while
 * calls() records what was sent. The step tests put scenes into the rig's shared outputs, run
 * process, and read the titles back from those same outputs. Progress events, log lines, console
 * lines and metrics are then compared, because a scene that gets no title must not fail the step.
 */
#include "ingestion/steps/title_step.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "chapter_test_fakes.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::scene_at;
using testing::ScriptedText;
using testing::StepRig;

TEST(TitleCleaning, AnswersBecomeTitles) {
  struct Case {
    std::string answer;
    std::string title;
  };
  // Labels match in any case and are removed even when stacked. A think block rejects the whole
  // answer: the "Beach" after it is not rescued.
  const std::vector<Case> cases = {
      {"Title: Sunset Over The Bay", "Sunset Over The Bay"},
      {"\"Scene Title: Beach Walk\"", "Beach Walk"},
      {"  TITLE:   Harbour Lights  ", "Harbour Lights"},
      // The label goes after the quotes at the ends, so the title's own
      // opening quote is kept.
      {"Title: \"Quiet Morning\"", "\"Quiet Morning"},
      {"Title: Scene Title: Two Labels", "Two Labels"},
      {"<think>Hmm</think> Beach", ""},
      {"\"\"", ""},
      {"Mountain Road At Dusk", "Mountain Road At Dusk"},
  };
  // A failed EXPECT lets the loop go on, so the answer is printed to tell which row broke.
  for (const Case& c : cases) EXPECT_EQ(clean_title_output(c.answer), c.title) << c.answer;
}

TEST(TitleCleaning, PromptIsExact) {
  // The description is inserted untrimmed: its leading space makes two spaces after the colon, and
  // its newline stays before the end marker.
  EXPECT_EQ(title_prompt(" A dog runs.\n"),
            "<|start_header_id|>system<|end_header_id|>\n\nYou are a video analysis assistant. Provide a "
            "very concise title (3-6 words) for the scene based on its description. Output ONLY the "
            "title text. No punctuation, no preamble, no 'Title:' marker. /no_think<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nScene Description:  A dog runs.\n<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST(TitleCleaning, TaskAsksFiftyTokensAndSwallowsErrors) {
  ScriptedText engine;
  // The index comes back beside the title even when there is none, so a result can still be
  // matched to its scene.
  EXPECT_EQ(generate_scene_title(engine, "p", 3), (std::pair<std::size_t, std::string>{3, ""}));
  engine.answer = [](const std::string&) { return Result<std::string>("Title: Fine"); };
  EXPECT_EQ(generate_scene_title(engine, "p", 4), (std::pair<std::size_t, std::string>{4, "Fine"}));
  ASSERT_EQ(engine.calls().size(), 2u);
  EXPECT_EQ(engine.calls()[0].max_tokens, 50u);
}

TEST(TitleStep, NineScenesTwoBatches) {
  StepRig rig;
  std::vector<records::Scene> scenes;
  // The description carries the index, which is how the script below recognises a scene from its
  // prompt. Nine scenes keep that index to one digit.
  for (int i = 0; i < 9; ++i) scenes.push_back(scene_at(i, i + 1, "scene " + std::to_string(i)));
  scenes[2].title = "Kept";                   // already titled: never sent
  scenes[3].vision_description = "   ";       // blank: skipped
  scenes[4].vision_description.reset();       // none: skipped
  rig.context->outputs->scenes.replace(scenes);

  auto engine = std::make_shared<ScriptedText>();
  // Scenes 5, 6 and 7 fail in three ways: an exception, an error result, and an answer that cleans
  // to nothing.
  engine->answer = [](const std::string& prompt) -> Result<std::string> {
    if (prompt.find("scene 5") != std::string::npos) throw std::runtime_error("engine crashed");
    if (prompt.find("scene 6") != std::string::npos) return make_error("LLM model not loaded");
    if (prompt.find("scene 7") != std::string::npos) return std::string("<think>x</think>");
    const std::size_t at = prompt.find("Scene Description: scene ");
    // "Scene Description: scene " is 25 characters long, so the one character taken is the index:
    // scene 8 gives "Shot 8".
    return "Title: Shot " + prompt.substr(at + 25, 1);
  };
  TitleGenerationStep step(engine);
  ASSERT_TRUE(step.process(*rig.context));

  EXPECT_EQ(engine->calls().size(), 6u);  // 0, 1, 5, 6, 7, 8
  for (const auto& call : engine->calls()) EXPECT_EQ(call.input.find("Scene Description: scene 2"), std::string::npos);
  auto out = rig.context->outputs->scenes.snapshot();
  std::vector<std::optional<std::string>> titles;
  for (const auto& s : out) titles.push_back(s.title);
  // Failed scenes keep no title at all rather than an empty one, and scene 8 is still titled after
  // three failures.
  EXPECT_EQ(titles, (std::vector<std::optional<std::string>>{"Shot 0", "Shot 1", "Kept", std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, "Shot 8"}));
  EXPECT_EQ(rig.progress(), (std::vector<std::string>{"vision|Generating titles...@88",
                                                      "vision|Generating titles...@100"}));
  // Log lines count scenes from 1, so index 8 is "scene 9". The kept title and the failures log
  // nothing here.
  EXPECT_EQ(rig.logs(), (std::vector<std::string>{"vision|Generated title for scene 1: 'Shot 0'",
                                                  "vision|Generated title for scene 2: 'Shot 1'",
                                                  "vision|Generated title for scene 9: 'Shot 8'"}));
  ASSERT_EQ(rig.console_lines().size(), 1u);
  EXPECT_TRUE(rig.console_lines()[0].starts_with("[TitleGeneration] Step completed in "));
  EXPECT_TRUE(rig.console_lines()[0].ends_with("s"));
  EXPECT_EQ(rig.metrics->counts(), (std::vector<std::string>{"title_generation:completedx1"}));
  EXPECT_EQ(rig.metrics->durations(), (std::vector<std::string>{"title_generation"}));
}

TEST(TitleStep, NothingToTitle) {
  auto engine = std::make_shared<ScriptedText>();
  {
    StepRig rig;  // no scenes: no line, no metric, no event
    ASSERT_TRUE(TitleGenerationStep(engine).process(*rig.context));
    EXPECT_TRUE(rig.console_lines().empty());
    EXPECT_TRUE(rig.events->events().empty());
    EXPECT_TRUE(rig.metrics->counts().empty());
  }
  {
    StepRig rig;  // only blank descriptions: the skip line
    // One scene has no description given and one has only whitespace; neither counts as usable.
    rig.context->outputs->scenes.replace({scene_at(0, 1), scene_at(1, 2, " \n")});
    ASSERT_TRUE(TitleGenerationStep(engine).process(*rig.context));
    EXPECT_EQ(rig.console_lines(),
              (std::vector<std::string>{
                  "[TitleGeneration] No scene descriptions available, skipping title generation."}));
    EXPECT_TRUE(rig.events->events().empty());
    EXPECT_TRUE(rig.metrics->counts().empty());
  }
  // Both blocks share this engine, so one check covers both runs.
  EXPECT_TRUE(engine->calls().empty());
}

}  // namespace
}  // namespace zarvo::ingestion::steps
