/*
 * Checks the scene signal step at three depths: its text helpers against exact strings, the step
 * on real frames cut from a generated clip, and the step on scripted frames. Both fixtures fill a
 * rig's context with scenes, put recording callbacks into the services, run the step, and read
 * scenes, jobs, log lines and progress back from that same context. The frame cache also lives in
 * the context, so a second run in one test sees the frames of the first. The vision engine is
 * shared with the services, which lets a test change its answers after SetUp and count requests
 * afterwards.
 */
#include "ingestion/steps/scene_signals_step.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "chapter_test_fakes.h"
#include "media/media_test_support.h"

namespace zarvo::ingestion::steps {
namespace {

using testing::scene_at;
using testing::ScriptedVisionEngine;
using testing::StepRig;

// The log target that captured records are filtered by. Tests expecting no messages prove
// something only while it equals the target the step logs under; VisionUnavailable guards that by
// finding ten records with it.
constexpr std::string_view kTarget = "app_lib::ingestion::runtime::steps";
// The engine's error text, which has to appear unchanged behind the step's own "failed at" prefix.
constexpr const char* kUnavailable =
    "Vision server is unavailable. llama-server could not be started. Vision features are disabled.";

// Wraps one text as the one-element list that a successful vision call gives back.
Result<std::vector<std::string>> reply(std::string text) {
  return std::vector<std::string>{std::move(text)};
}

// Turns image bytes into a string so they can be compared directly with frame cache entries and
// tested with starts_with.
std::string bytes_of(const std::vector<std::uint8_t>& image) { return std::string(image.begin(), image.end()); }

// The frame time a scene-signal prompt's request was for, read back from the
// scene description the tests put there ("scene N").
int scene_of(const std::string& prompt) {
  // Returns -1 when the prompt carries no such description. A non-numeric name such as "scene
  // short" would make stoi throw, so that scene must never reach a callback using this helper.
  const std::size_t at = prompt.find("Prior scene context: scene ");
  // 27 is the length of the searched text, so parsing starts at the number; stoi stops at the line
  // break that follows it.
  return at == std::string::npos ? -1 : std::stoi(prompt.substr(at + 27));
}

// Pins the whole prompt character by character, so any change of wording, spacing or the sample
// JSON has to be repeated here.
TEST(SceneSignalTexts, PromptIsExact) {
  const std::string tail =
      "\n\nReturn strict JSON only:\n{\n  \"emotions\": [\"calm\", \"uncertain\"],\n  \"gestures\": "
      "[\"pointing\"],\n  \"topics\": [\"climate\"],\n  \"visuals\": [\"close-up\", \"indoor\"],\n  "
      "\"objects\": [{\n    \"label\": \"microphone\",\n    \"confidence\": 0.92,\n    \"track_id\": "
      "\"optional-stable-id\",\n    \"start_time\": 0.0,\n    \"end_time\": 0.0,\n    "
      "\"normalized_box\": [0.12, 0.2, 0.35, 0.8],\n    \"attributes\": [\"black\", \"standing\"],\n    "
      "\"detector\": \"grounding_dino\",\n    \"prompt_text\": \"microphone\"\n  }]\n}\nRules:\n- Use "
      "short lowercase labels.\n- 0 to 3 labels per array.\n- Include objects only when they are "
      "visually salient.\n- Use normalized_box coordinates between 0 and 1 when available.\n- No "
      "markdown, no prose, no extra fields.";
  const std::string head =
      "Analyze this video frame and infer high-signal semantic tags for retrieval.\nPrior scene context: ";
  // The description is trimmed at both ends before it goes between head and tail.
  EXPECT_EQ(scene_signal_vision_prompt("  A person talks.\n"), head + "A person talks." + tail);
  EXPECT_EQ(scene_signal_vision_prompt(std::nullopt), head + "No prior description." + tail);
  // A description of nothing but whitespace counts as missing and gets the same placeholder as
  // nullopt.
  EXPECT_EQ(scene_signal_vision_prompt(" \t"), head + "No prior description." + tail);
  const llm::VisionRequestOptions options = scene_signal_request_options();
  EXPECT_EQ(options.max_tokens, 320u);
  EXPECT_EQ(options.temperature, 0.1f);
  EXPECT_EQ(options.top_p, 0.9f);
  EXPECT_EQ(options.max_image_side, 384u);
}

// Covers the order and prefixes of tags, and how new tags join the ones a scene already has.
TEST(SceneSignalTexts, TagsAndTheirMerge) {
  SceneSignalOutput signals;
  signals.emotions = {"calm", "happy"};
  signals.gestures = {"pointing"};
  signals.topics = {"music"};
  signals.visuals = {"indoor"};
  records::SceneObjectSignal mic;
  mic.label = "mic";
  // The object is there to show that it yields no tag: the expected list holds only emotions,
  // gestures, topics and visuals, in that order.
  signals.objects.push_back(mic);
  EXPECT_EQ(scene_signal_tags(signals), (std::vector<std::string>{"emotion:calm", "emotion:happy", "gesture:pointing",
                                                                  "topic:music", "visual:indoor"}));
  // Existing tags are kept as they stand, duplicates included; a new tag is added only if it is
  // not in the list yet. Here "a" is dropped and "b" appended.
  EXPECT_EQ(merge_scene_tags(std::vector<std::string>{"a", "a"}, {"a", "b"}),
            (std::vector<std::string>{"a", "a", "b"}));
  // New tags are also checked against each other, so a repeated "x" goes in once.
  EXPECT_EQ(merge_scene_tags(std::nullopt, {"x", "x"}), (std::vector<std::string>{"x"}));
}

// A signals line is recognised by the blank line before it. With that marker present, the old line
// is replaced; without it, the whole text counts as description and a new line is appended.
TEST(SceneSignalTexts, DescriptionMerge) {
  struct Case {
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::optional<std::string> merged;
  };
  // Trimming happens only when there are tags to add: "  Padded. \n" loses its padding, while "
  // Keep me.  " with no tags comes back untouched, and nullopt stays nullopt rather than becoming
  // an empty string.
  const std::vector<Case> cases = {
      {"A person talks.\n\nScene signals: emotion:calm", {"emotion:happy", "topic:music"},
       "A person talks.\n\nScene signals: emotion:happy, topic:music"},
      {std::nullopt, {"emotion:calm"}, "Scene signals: emotion:calm"},
      // A signals-only description has no marker: a second line follows it.
      {"Scene signals: emotion:calm", {"topic:music"}, "Scene signals: emotion:calm\n\nScene signals: topic:music"},
      {"  Keep me.  ", {}, "  Keep me.  "},
      {std::nullopt, {}, std::nullopt},
      {"  Padded. \n", {"visual:indoor"}, "Padded.\n\nScene signals: visual:indoor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_scene_description_with_signals(c.description, c.tags), c.merged)
        << c.description.value_or("<none>");
  }
  // Run twice on an undescribed scene: the first line is kept whole.
  auto once = merge_scene_description_with_signals(std::nullopt, {"emotion:calm"});
  EXPECT_EQ(merge_scene_description_with_signals(once, {"emotion:calm"}),
            "Scene signals: emotion:calm\n\nScene signals: emotion:calm");
}

// Up to 24 scenes are all taken; beyond that, 24 positions are spread evenly over the list.
TEST(SceneSignalTexts, TargetPositions) {
  EXPECT_EQ(scene_signal_target_positions(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(scene_signal_target_positions(24).size(), 24u);
  const auto thirty = scene_signal_target_positions(30);
  ASSERT_EQ(thirty.size(), 24u);
  // The stride is 30 / 24 = 1.25, which a double holds exactly, so floor cannot slip by one.
  // Position 3 comes from 3.75 and the next from 5.0, which is why 4 is left out.
  for (std::size_t k = 0; k < 24; ++k) {
    EXPECT_EQ(thirty[k], static_cast<std::size_t>(std::floor(k * 1.25))) << k;
  }
  EXPECT_EQ(std::vector<std::size_t>(thirty.begin(), thirty.begin() + 9),
            (std::vector<std::size_t>{0, 1, 2, 3, 5, 6, 7, 8, 10}));
}

// Real frames from a generated 32-second clip.
class SceneSignalsOnClipTest : public ::testing::Test {
 protected:
  // The clip is made on first use and shared by the tests of this fixture, since encoding it each
  // time would be slow. The directory is constructed before the path that depends on it, and
  // statics are destroyed in reverse order.
  static const std::filesystem::path& clip() {
    static zarvo::testing::TempDir dir_owner("zarvo-scene-signals");  // removed at exit
    static auto* const dir = &dir_owner;
    static const std::filesystem::path path = [] {
      const auto file = dir->path() / "clip.mp4";
      // Two frames a second for 32 seconds covers the midpoints up to 29.5 s used below, while 41
      // s lies past the end and can serve as a frame that cannot be extracted.
      media::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=2", "-t", "32", "-c:v",
                                    "libx264", "-pix_fmt", "yuv420p", file.string()});
      return file;
    }();
    return path;
  }
  void SetUp() override {
    bundle_.use_system_tools();
    rig_.context->video_path = clip().string();
    services_.vision = vision_;
    services_.extract_frames_batch = [this](std::string_view path, const std::vector<double>& times,
                                            const media::FrameConsumer& consumer) -> Status {
      // The times are recorded before the failure check, so a batch made to fail still counts as
      // attempted.
      batches_.push_back(times);
      // Read when the batch is requested, not when the callback is set, so a test may switch it on
      // after SetUp.
      if (fail_batch_) return make_error("FFmpeg failed: batch");
      // Its frames a few at once: two dozen ffmpeg runs one after another
      // outlast the test's time on a loaded machine.
      return media::testing::frames_batch_at_once(path, times, consumer);
    };
    services_.extract_frame = [this](std::string_view path, double at) {
      singles_.push_back(at);
      return media::extract_frame_bytes(path, at);
    };
  }

  media::testing::ToolBundle bundle_;
  StepRig rig_;
  std::shared_ptr<ScriptedVisionEngine> vision_ = std::make_shared<ScriptedVisionEngine>();
  SceneSignalServices services_;
  std::vector<std::vector<double>> batches_;
  std::vector<double> singles_;
  bool fail_batch_ = false;
};

// Follows real frames through sampling, cache, batch extraction, requests and results, with more
// scenes than the step will send.
TEST_F(SceneSignalsOnClipTest, ThirtyScenesSendTwentyFourFramesFetchedInOneBatch) {
  std::vector<records::Scene> scenes;
  for (int i = 0; i < 30; ++i) scenes.push_back(scene_at(i, i + 1.0, "scene " + std::to_string(i)));
  // From position 4 on, list index and scene number now differ by one: scene 4 sits at index 5,
  // scene 6 at index 7. Results written by filtered position instead of list index would land on
  // the wrong scene.
  scenes.insert(scenes.begin() + 4, scene_at(10.0, 10.9, "scene short"));  // under a second
  rig_.context->outputs->scenes.replace(scenes);
  // 0.5 is the middle of scene 0, the time under which the step looks its frame up. The text is no
  // real image, so finding it in a request proves that the cache was used.
  rig_.context->frame_cache.insert(0.5, "cached frame of scene 0");
  // Even scenes answer with plain JSON in mixed case, odd ones with JSON inside a code fence, so
  // both forms must parse and labels must come out in lowercase.
  vision_->answer = [](const std::string& prompt, std::size_t) {
    const int scene = scene_of(prompt);
    if (scene % 2 == 0) return reply(R"({"emotions": ["Calm"], "objects": ["Chair"]})");
    return reply("```json\n{\"topics\": [\"cooking\"]}\n```");
  };
  ASSERT_TRUE(SceneSignalExtractionStep(services_, true).process(*rig_.context));

  // One batch for the 23 frames not cached yet; no single extraction.
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0].size(), 23u);
  EXPECT_TRUE(singles_.empty());

  const auto requests = vision_->requests();
  ASSERT_EQ(requests.size(), 24u);
  for (std::size_t k = 0; k < 24; ++k) {
    // The short scene is removed before sampling, so the positions run over the 30 long scenes and
    // equal their numbers: request 4 belongs to scene 5.
    const int expected = static_cast<int>(std::floor(k * 1.25));
    EXPECT_EQ(scene_of(requests[k].prompt), expected) << k;
    ASSERT_EQ(requests[k].images.size(), 1u);
    const double at = expected + 0.5;
    EXPECT_EQ(bytes_of(requests[k].images[0]), *rig_.context->frame_cache.get(at)) << at;
    // Request 0 carries the cached text; the others must start with the two bytes that open a JPEG
    // file.
    if (k > 0) {
      EXPECT_TRUE(bytes_of(requests[k].images[0]).starts_with("\xFF\xD8")) << at;
    }
    EXPECT_EQ(requests[k].options.max_tokens, 320u);
    EXPECT_EQ(requests[k].options.max_image_side, 384u);
  }
  EXPECT_EQ(bytes_of(requests[0].images[0]), "cached frame of scene 0");
  for (const auto& r : requests) EXPECT_EQ(r.prompt.find("scene short"), std::string::npos);

  const auto out = rig_.context->outputs->scenes.snapshot();
  EXPECT_EQ(out[0].tags, (std::vector<std::string>{"emotion:calm"}));
  EXPECT_EQ(out[0].vision_description, "scene 0\n\nScene signals: emotion:calm");
  EXPECT_EQ(out[1].tags, (std::vector<std::string>{"topic:cooking"}));
  EXPECT_EQ(out[1].vision_description, "scene 1\n\nScene signals: topic:cooking");
  EXPECT_EQ(out[4].vision_description, "scene short");  // the short scene, untouched
  EXPECT_EQ(out[5].tags, std::nullopt);                  // scene 4 was not a target
  // Objects of the even scenes queue jobs with the description from before.
  const auto jobs = rig_.context->outputs->object_enrichment_jobs.snapshot();
  // The sampled numbers come in runs of four, 0-3, 5-8, 10-13 and so on up to 25-28. Each run has
  // two even scenes, so six runs give 12 jobs.
  ASSERT_EQ(jobs.size(), 12u);
  EXPECT_EQ(jobs[0].scene_index, 0u);
  // The job keeps the description as it was before the signals line was added to the scene.
  EXPECT_EQ(jobs[0].scene_description, "scene 0");
  EXPECT_EQ(jobs[0].frame_time, 0.5);
  ASSERT_EQ(jobs[0].objects.size(), 1u);
  EXPECT_EQ(jobs[0].objects[0].label, "chair");
  EXPECT_EQ(jobs[1].scene_index, 2u);
  EXPECT_EQ(jobs[2].scene_index, 7u);  // scene 6, behind the short scene
  EXPECT_EQ(jobs[2].frame_time, 6.5);
  EXPECT_EQ(rig_.logs().front(), "vision|Extracted scene signals at 0.5s");
  EXPECT_EQ(rig_.logs().size(), 24u);
}

// When the batch fails, frames are fetched one by one, and a scene that still has no frame must
// not stop the others.
TEST_F(SceneSignalsOnClipTest, FailingBatchFallsBackToSingleFrames) {
  fail_batch_ = true;
  rig_.context->outputs->scenes.replace(
      {scene_at(20, 22, "scene 20"), scene_at(2, 4, "scene 2"), scene_at(40, 42, "scene 40")});
  base::ScopedLogCapture logs;
  ASSERT_TRUE(SceneSignalExtractionStep(services_, true).process(*rig_.context));
  ASSERT_EQ(batches_.size(), 1u);
  // The batch lists midpoints in scene order, unsorted: 20 to 22 gives 21.0, 2 to 4 gives 3.0, 40
  // to 42 gives 41.0.
  EXPECT_EQ(batches_[0], (std::vector<double>{21.0, 3.0, 41.0}));
  // Sorted single extractions, then one more try for the frame past the end.
  EXPECT_EQ(singles_, (std::vector<double>{3.0, 21.0, 41.0, 41.0}));
  EXPECT_TRUE(rig_.context->frame_cache.contains(3.0));
  EXPECT_TRUE(rig_.context->frame_cache.contains(21.0));
  // A failed extraction leaves nothing in the cache, which is why 41.0 was tried a second time.
  EXPECT_FALSE(rig_.context->frame_cache.contains(41.0));
  const auto requests = vision_->requests();
  ASSERT_EQ(requests.size(), 2u);  // the frameless scene is skipped silently
  // Requests follow the order of the scene list, even though the single extractions ran sorted by
  // time.
  EXPECT_EQ(scene_of(requests[0].prompt), 20);
  EXPECT_EQ(scene_of(requests[1].prompt), 2);
  EXPECT_TRUE(logs.sink().messages_for(kTarget).empty());
}

// Scripted frames, for the step's bookkeeping.
class SceneSignalsTest : public ::testing::Test {
 protected:
  // Frames are short texts naming their time, so no clip or ffmpeg is needed. Single extraction
  // fails on purpose: every frame has to come from the batch or the cache.
  void SetUp() override {
    services_.vision = vision_;
    services_.extract_frames_batch = [this](std::string_view, const std::vector<double>& times,
                                            const media::FrameConsumer& consumer) -> Status {
      batches_.push_back(times);
      for (double t : times) ZARVO_TRY(consumer(t, "frame@" + std::to_string(t)));
      return ok();
    };
    services_.extract_frame = [](std::string_view, double) -> Result<std::string> {
      return make_error("FFmpeg failed");
    };
  }
  // Scenes are two seconds long and back to back, so the middle of scene i is 2i + 1: scene 0 is
  // seen at 1.0 s and scene 9 at 19.0 s.
  void set_scenes(int count) {
    std::vector<records::Scene> scenes;
    for (int i = 0; i < count; ++i) scenes.push_back(scene_at(i * 2.0, i * 2.0 + 2, "scene " + std::to_string(i)));
    rig_.context->outputs->scenes.replace(scenes);
  }
  // Each call builds a new step, so anything a second run remembers comes from the context or the
  // fixture.
  Status run(bool enabled = true) { return SceneSignalExtractionStep(services_, enabled).process(*rig_.context); }

  StepRig rig_;
  std::shared_ptr<ScriptedVisionEngine> vision_ = std::make_shared<ScriptedVisionEngine>();
  SceneSignalServices services_;
  std::vector<std::vector<double>> batches_;
};

// An engine that fails on each request costs one logged error per scene, but the step itself still
// succeeds and reports completion.
TEST_F(SceneSignalsTest, VisionUnavailable) {
  set_scenes(10);
  // A leftover job, to show that a run clears the list even when it has nothing to put in.
  rig_.context->outputs->object_enrichment_jobs.replace({records::ObjectEnrichmentJob{}});
  vision_->answer = [](const std::string&, std::size_t) {
    return Result<std::vector<std::string>>(make_error(kUnavailable));
  };
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run());

  std::vector<std::string> errors;
  for (const auto& record : logs.sink().records()) {
    if (record.target == kTarget && record.level == spdlog::level::err) errors.push_back(record.message);
  }
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_EQ(errors[0], std::string("Scene signal extraction failed at 1.0s: ") + kUnavailable);
  EXPECT_EQ(errors[9], std::string("Scene signal extraction failed at 19.0s: ") + kUnavailable);
  EXPECT_TRUE(rig_.context->outputs->object_enrichment_jobs.snapshot().empty());
  for (const auto& s : rig_.context->outputs->scenes.snapshot()) EXPECT_EQ(s.tags, std::nullopt);
  EXPECT_TRUE(rig_.logs().empty());
  // 40 and 80 stand for four and eight of the ten scenes. The end is shown as 99, never 100.
  EXPECT_EQ(rig_.progress(), (std::vector<std::string>{
                                 "vision|Extracting scene signals...@0", "vision|Extracting scene signals...@40",
                                 "vision|Extracting scene signals...@80", "vision|Extracting scene signals...@99",
                                 "vision|Scene signals complete@99"}));
  const auto console = rig_.console_lines();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_TRUE(console[0].starts_with("[SceneSignals] Step completed in "));
  EXPECT_EQ(rig_.metrics->counts(), (std::vector<std::string>{"scene_signals:completedx1"}));
  EXPECT_EQ(rig_.metrics->durations(), (std::vector<std::string>{"scene_signals"}));
}

// Gives each of six scenes a different kind of reply, then runs again over the results to check
// what merging does to text it wrote itself.
TEST_F(SceneSignalsTest, RepliesTagsObjectsAndSkips) {
  set_scenes(6);
  {
    // The inner block ends the lock's life before run() needs the same list.
    auto scenes = rig_.context->outputs->scenes.lock();
    // Duplicate tags and an old signals line, to be merged with a reply that repeats one tag and
    // brings a new one.
    scenes.value[0].tags = std::vector<std::string>{"emotion:happy", "emotion:happy"};
    scenes.value[0].vision_description = "A person talks.\n\nScene signals: emotion:calm";
    scenes.value[3].vision_description.reset();
  }
  vision_->answer = [](const std::string&, std::size_t n) -> Result<std::vector<std::string>> {
    // The request number goes on counting in the second run; taking it modulo the six scenes gives
    // each scene the same reply again.
    switch (n % 6) {
      case 0: return reply(R"({"emotions": ["happy"], "topics": ["Music"]})");
      case 1: return reply(R"({"objects": [{"name": "Microphone", "start_time": 3.5}]})");  // objects only
      case 2: return std::vector<std::string>{};                                            // empty list
      case 3: return reply(R"({"visuals": ["Close Up"]})");
      case 4: return reply("no json here");
      // Only the first text of the returned list is used, so the topic in the second must not show
      // up in the tags.
      default: return std::vector<std::string>{R"({"gestures": ["wave"]})", R"({"topics": ["ignored"]})"};
    }
  };
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run());
  const auto scenes = rig_.context->outputs->scenes.snapshot();
  EXPECT_EQ(scenes[0].tags, (std::vector<std::string>{"emotion:happy", "emotion:happy", "topic:music"}));
  // The line is built from this reply's tags alone: the old "calm" is gone, and "happy" appears
  // once although the scene's tag list holds it twice.
  EXPECT_EQ(scenes[0].vision_description, "A person talks.\n\nScene signals: emotion:happy, topic:music");
  // A reply with objects only leaves tags and description alone, yet still queues a job and logs
  // its success.
  EXPECT_EQ(scenes[1].tags, std::nullopt);
  EXPECT_EQ(scenes[1].vision_description, "scene 1");
  EXPECT_EQ(scenes[3].vision_description, "Scene signals: visual:close-up");
  EXPECT_EQ(scenes[4].vision_description, "scene 4");
  EXPECT_EQ(scenes[5].tags, (std::vector<std::string>{"gesture:wave"}));

  const auto jobs = rig_.context->outputs->object_enrichment_jobs.snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].scene_index, 1u);
  EXPECT_EQ(jobs[0].scene_description, "scene 1");
  EXPECT_EQ(jobs[0].frame_time, 3.0);
  ASSERT_EQ(jobs[0].objects.size(), 1u);
  // The reply used "name" where the prompt asks for "label"; both are accepted, and the text is
  // lowercased.
  EXPECT_EQ(jobs[0].objects[0].label, "microphone");
  EXPECT_EQ(jobs[0].objects[0].start_time, 3.5);

  // The empty list at 5.0 s and the reply without JSON at 9.0 s leave no success line, and no
  // error either.
  EXPECT_EQ(rig_.logs(), (std::vector<std::string>{"vision|Extracted scene signals at 1.0s",
                                                   "vision|Extracted scene signals at 3.0s",
                                                   "vision|Extracted scene signals at 7.0s",
                                                   "vision|Extracted scene signals at 11.0s"}));
  EXPECT_TRUE(logs.sink().messages_for(kTarget).empty());
  // Four of six scenes is 66.67 percent, cut to 66.
  EXPECT_EQ(rig_.progress(), (std::vector<std::string>{"vision|Extracting scene signals...@0",
                                                       "vision|Extracting scene signals...@66",
                                                       "vision|Extracting scene signals...@99",
                                                       "vision|Scene signals complete@99"}));

  // A second run merges again: known tags are not repeated, the signals
  // line is replaced, and a signals-only description gains a second line.
  ASSERT_TRUE(run());
  const auto again = rig_.context->outputs->scenes.snapshot();
  EXPECT_EQ(again[0].tags, (std::vector<std::string>{"emotion:happy", "emotion:happy", "topic:music"}));
  EXPECT_EQ(again[0].vision_description, "A person talks.\n\nScene signals: emotion:happy, topic:music");
  EXPECT_EQ(again[3].vision_description, "Scene signals: visual:close-up\n\nScene signals: visual:close-up");
  // The job list is rebuilt on each run rather than appended to, so the same object does not queue
  // twice.
  EXPECT_EQ(rig_.context->outputs->object_enrichment_jobs.snapshot().size(), 1u);
  EXPECT_EQ(batches_.size(), 1u);  // every frame was cached by the first run
}

// The scene list may shrink while requests are running. The step goes on with the scenes it
// started from, drops updates for which no scene is left, and still queues their jobs.
TEST_F(SceneSignalsTest, ShrunkListStillQueuesJobs) {
  set_scenes(2);
  vision_->answer = [this](const std::string&, std::size_t n) {
    // Empties the list during the first request, before either result can be written back.
    if (n == 0) rig_.context->outputs->scenes.replace({});
    return reply(R"({"topics": ["news"], "objects": ["desk"]})");
  };
  ASSERT_TRUE(run());
  EXPECT_TRUE(rig_.context->outputs->scenes.snapshot().empty());
  const auto jobs = rig_.context->outputs->object_enrichment_jobs.snapshot();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].scene_index, 1u);
}

// Separates the two early exits, which touch neither events nor jobs, from a run that starts but
// finds no scene long enough.
TEST_F(SceneSignalsTest, NothingToDo) {
  rig_.context->outputs->object_enrichment_jobs.replace({records::ObjectEnrichmentJob{}});
  set_scenes(2);
  ASSERT_TRUE(run(false));  // switched off: nothing at all
  EXPECT_TRUE(rig_.events->events().empty());
  // The leftover job survives here and in the next case, and is cleared only by the third run.
  EXPECT_EQ(rig_.context->outputs->object_enrichment_jobs.snapshot().size(), 1u);

  rig_.context->outputs->scenes.replace({});
  ASSERT_TRUE(run());  // no scenes: nothing at all
  EXPECT_TRUE(rig_.events->events().empty());
  EXPECT_EQ(rig_.context->outputs->object_enrichment_jobs.snapshot().size(), 1u);

  rig_.context->outputs->scenes.replace({scene_at(10.0, 10.9), scene_at(11, 11.5)});
  ASSERT_TRUE(run());  // only short scenes: the job list is emptied, no completion
  EXPECT_TRUE(rig_.context->outputs->object_enrichment_jobs.snapshot().empty());
  // The single entry belongs to the third run, as the two before it sent no events. The checks
  // below likewise cover all three runs.
  EXPECT_EQ(rig_.progress(), (std::vector<std::string>{"vision|Extracting scene signals...@0"}));
  EXPECT_TRUE(rig_.console_lines().empty());
  EXPECT_TRUE(rig_.metrics->counts().empty());
  EXPECT_TRUE(vision_->requests().empty());
  EXPECT_TRUE(batches_.empty());
}

// A scene of exactly 1.0 s is long enough, one of 0.9 s is not. The frame is taken at (10 + 11) /
// 2 = 10.5 s.
TEST_F(SceneSignalsTest, OneSecondSceneIsSentAtItsMiddle) {
  rig_.context->outputs->scenes.replace({scene_at(10.0, 10.9), scene_at(10.0, 11.0, "scene 1")});
  ASSERT_TRUE(run());
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0], std::vector<double>{10.5});
  EXPECT_EQ(vision_->requests().size(), 1u);
}

}  // namespace
}  // namespace zarvo::ingestion::steps
