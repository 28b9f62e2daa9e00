/*
 * Checks the production wiring of the engine, from the factories that production_engine_options
 * returns to a job run through the queue. Two tests wrap the pipeline factory so that
 * ZarvoEngine::create hands them the real IngestionPipelineParts, from which they build the same
 * services and inspect or run them. The third leaves the options as they are, enqueues a job,
 * wakes the worker and polls the database until the job leaves its active states. All three share
 * one temporary library, which the fixture opens and the engine reaches through its write pool.
 */
#include "engine/ingestion_wiring.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ingestion/steps/steps_media_fixtures.h"
#include "../media/media_test_support.h"
#include "../queue/queue_test_support.h"
#include "base/console.h"
#include "db/state.h"
#include "platform/shell/recording_event_sink.h"
#include "queue/ingestion_queue_store.h"
#include "records/ingestion_options.h"
#include "support/files.h"
#include "support/status_macros.h"

namespace zarvo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own application handle and library under one temporary folder. The tests
// write and read rows through the same pool they hand to the engine, so what a run stores can be
// queried directly.
class IngestionWiringTest : public ::testing::Test {
 protected:
  IngestionWiringTest()
      : app_(platform::shell::AppHandle::for_test({.app_data = dir_ / "data"}, events_)),
        db_(queue::testing::open_library(dir_ / "library.db")) {
    // Registers the database state with the application as a separate DbState object built from
    // db_, so code that looks it up through the handle finds this library.
    app_.manage(std::make_shared<db::DbState>(db_));
  }

  db::DbPool pool() { return db_.get_runtime()->write_pool; }

  // Reads a single value for an assertion. A failed fetch becomes nullopt and its error text is
  // dropped, so a mistake in the SQL shows up as an absent value, not as a message.
  template <typename T>
  std::optional<T> scalar(const std::string& sql) {
    auto value = pool().fetch_scalar<T>(sql);
    if (!value) return std::nullopt;
    return *value;
  }

  // The order of these members matters. The constructor's initializers for app_ and db_ use dir_
  // and events_, which must therefore be declared first. The console capture comes before them
  // all, so it is destroyed last and still covers their teardown.
  base::ScopedConsoleCapture console_;
  testing::TempDir dir_{"zarvo-wiring-test"};
  std::shared_ptr<platform::shell::RecordingEventSink> events_ = std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app_;
  db::DbState db_;
};

TEST_F(IngestionWiringTest, EverySeamIsFilled) {
  std::optional<ingestion::jobs::PipelineServices> services;
  ZarvoEngineOptions options = production_engine_options(pool());
  ASSERT_TRUE(options.make_ingestion_pipeline && options.make_orchestrator && options.replay_face_embedding_sync);
  // Copied before the member is replaced below; calling options.make_ingestion_pipeline from
  // inside the wrapper would call the wrapper itself.
  auto real = options.make_ingestion_pipeline;
  // Captures by reference, which holds because services and real are declared before the engine
  // and so outlive it.
  options.make_ingestion_pipeline = [&](const IngestionPipelineParts& parts) {
    services = production_pipeline_services(parts);
    return real(parts);
  };
  auto engine = ZarvoEngine::create(app_, pool(), std::move(options));
  ASSERT_TRUE(engine) << engine.error().message();
  // Filled only if create called the wrapped factory before it returned; everything below reads
  // from it.
  ASSERT_TRUE(services);
  EXPECT_TRUE((*engine)->orchestrator());
  EXPECT_TRUE((*engine)->repair_worker());
  // The pointer cast yields null for any other runner type, so this pins the concrete class behind
  // the interface.
  ASSERT_TRUE(dynamic_cast<PipelineJobRunner*>((*engine)->ingestion_pipeline().get()));

  const auto& steps = services->seams.steps;
  // Converting each factory to bool tells whether it is set without calling it. The name beside it
  // makes a failure say which one is empty.
  const std::pair<const char*, bool> step_factories[] = {
      {"metadata", bool(steps.metadata)},       {"thumbnail", bool(steps.thumbnail)},
      {"smart_chapters", bool(steps.smart_chapters)}, {"chapter_processing", bool(steps.chapter_processing)},
      {"titles", bool(steps.titles)},           {"summary", bool(steps.summary)},
      {"scene_signals", bool(steps.scene_signals)}, {"indexing", bool(steps.indexing)},
  };
  for (const auto& [name, filled] : step_factories) EXPECT_TRUE(filled) << name;
  // Each factory builds the step of its own node.
  const std::pair<ingestion::jobs::StepPtr, const char*> built[] = {
      {steps.metadata(true), ingestion::scheduler::node_names::kMetadata},
      {steps.thumbnail(), ingestion::scheduler::node_names::kThumbnail},
      {steps.smart_chapters(), ingestion::scheduler::node_names::kSmartChapters},
      {steps.chapter_processing(), ingestion::scheduler::node_names::kChapterProcessing},
      {steps.titles(), ingestion::scheduler::node_names::kTitles},
      {steps.summary(), ingestion::scheduler::node_names::kSummary},
      {steps.scene_signals(), ingestion::scheduler::node_names::kSceneSignals},
      {steps.indexing(), ingestion::scheduler::node_names::kIndexing},
  };
  // A factory can be set and still be wired to the wrong step, so each built step is asked for its
  // node name. The ASSERT stops the loop before a null step is dereferenced.
  for (const auto& [step, name] : built) {
    ASSERT_TRUE(step) << name;
    EXPECT_EQ(step->node_name(), name);
  }

  const auto& seams = services->seams;
  const std::pair<const char*, bool> job_seams[] = {
      {"load_reusable_derived_package", bool(seams.load_reusable_derived_package)},
      {"clear_analysis_results", bool(seams.clear_analysis_results)},
      {"save_result_bundle", bool(seams.save_result_bundle)},
      {"start_visual_search_refinement", bool(seams.start_visual_search_refinement)},
      {"discard_run_face_batches", bool(seams.discard_run_face_batches)},
  };
  for (const auto& [name, filled] : job_seams) EXPECT_TRUE(filled) << name;
  EXPECT_TRUE(services->app && services->pool && services->ai_services && services->resource_manager);
  EXPECT_TRUE(services->embedding_engine);

  ASSERT_TRUE(services->node_seams);
  const auto& nodes = *services->node_seams;
  const std::pair<const char*, bool> node_seams[] = {
      {"ensure_model", bool(nodes.ensure_model)},
      {"transcription_step", bool(nodes.transcription_step)},
      {"derived_visual_search_step", bool(nodes.derived_visual_search_step)},
      {"run_optimized_pipeline_inner", bool(nodes.run_optimized_pipeline_inner)},
      {"run_moment_prescan_inner", bool(nodes.run_moment_prescan_inner)},
      {"run_static_rare_event_pipeline", bool(nodes.run_static_rare_event_pipeline)},
      {"proxy_task", bool(nodes.proxy_task)},
      {"object_enrichment_task", bool(nodes.object_enrichment_task)},
  };
  for (const auto& [name, filled] : node_seams) EXPECT_TRUE(filled) << name;
}

TEST_F(IngestionWiringTest, TranscriptionReadsTheRunsStagedAudio) {
  namespace steps = ingestion::steps;
  // The parts a real engine hands the pipeline factory.
  std::optional<steps::TranscriptionServices> built;
  ZarvoEngineOptions options = production_engine_options(pool());
  // The init-capture copies the old factory while the lambda is being built, before the assignment
  // replaces it, so real still refers to the production one.
  options.make_ingestion_pipeline = [&, real = options.make_ingestion_pipeline](const IngestionPipelineParts& parts) {
    built = production_transcription_services(parts);
    return real(parts);
  };
  auto zarvo = ZarvoEngine::create(app_, pool(), std::move(options));
  ASSERT_TRUE(zarvo) << zarvo.error().message();
  // The engine is destroyed before the captured services are used, so the rest of the test runs on
  // what those services hold themselves.
  zarvo->reset();
  ASSERT_TRUE(built);
  steps::TranscriptionServices services = std::move(*built);
  ASSERT_TRUE(services.derived_audio_artifact) << "the staged audio road must be reachable";

  steps::testing::SystemTools tools;
  ingestion::scheduler::IngestionContext context;
  context.video_id = "v1";
  // The source and the staged audio are different files, so the artifact's path shows which of the
  // two was chosen.
  context.video_path = steps::testing::Fixtures::get().path("silence6.wav").string();
  EXPECT_EQ(services.derived_audio_artifact(context), std::nullopt) << "no package, no artifact";
  // From here on the context has a package, whose audio covers 0 to 8 s; the same lookup that gave
  // nullopt above must now find it.
  context.derived_package = steps::testing::staged_audio_package(
      dir_ / "staged", steps::testing::Fixtures::get().path("tone_speech.wav"), 0.0, 8.0);
  const fs::path staged = dir_ / "staged" / "audio" / "tone_speech.wav";
  auto artifact = services.derived_audio_artifact(context);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->path, staged);

  // The step built with these services transcribes the staged audio; only
  // the model is a stand-in.
  auto engine = std::make_shared<steps::testing::ScriptedEngine>();
  auto store = std::make_shared<steps::testing::FakeModelStore>();
  store->local["whisper-small"] = steps::testing::Fixtures::get().path("empty.bin");
  // Resolves to whisper-small whatever is asked for, matching the one key the fake store holds
  // locally, so no model has to be fetched.
  services.model.resolve = [](auto, auto) { return steps::testing::resolution("whisper-small", {}); };
  services.model.store = store;
  services.model.engine = engine;
  records::VideoMetadata metadata;
  metadata.duration = 8;
  metadata.has_audio = true;
  // The step is run alone here, so the metadata it would find from an earlier node is set by hand.
  // The 8 s duration equals the end of the staged range.
  context.outputs->metadata.set(metadata);
  ASSERT_TRUE(steps::TranscriptionStep(std::nullopt, true, false, services).process(context));
  EXPECT_NE(console_.out().find("[Transcription] Using staged derived audio artifact " + staged.string() + " for v1"),
            std::string::npos)
      << console_.out();
  EXPECT_EQ(engine->calls_snapshot().size(), 1u) << "the staged tone, not the silent source";
}

TEST_F(IngestionWiringTest, QueuedModelFreeJobRunsToCompletion) {
  media::testing::ToolBundle bundle;
  bundle.use_system_tools();
  const fs::path clip = dir_ / "media" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  // Input 0 is the picture and input 1 the tone, but the maps list 1:a first, so the audio is
  // stream 0 of the file and the video stream 1. Code that takes the first stream for the video
  // would fail on this clip.
  media::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", "2", "-map", "1:a", "-map", "0:v",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clip.string()});

  // The row starts as 'pending', so the 'imported' expected at the end shows that the run itself
  // changed it.
  ZARVO_ASSERT_OK(pool().execute(
      "INSERT INTO videos (id, file_path, file_name, status) VALUES ('v1', ?1, 'clip.mp4', 'pending')",
      clip.string()));
  records::IngestionOptions options;
  // Every analysis named here is switched off, which leaves a job that can finish without models;
  // the proxy stays on so that the run still has a file to produce.
  options.transcription = options.scene_detection = options.chapters = options.scene_description = false;
  options.siglip = options.audio_search = options.face_detection = false;
  options.use_proxy = options.use_proxy_user_set = true;
  options.release_models_after_processing = false;
  queue::IngestionQueueStore store(db_);
  auto submitted = store.enqueue_or_merge(
      "v1", clip.string(), queue::testing::spec_json(clip.string(), records::to_json_text(options)),
      100, 3);
  ASSERT_TRUE(submitted) << submitted.error().message();

  const db::DbPool library = pool();
  auto engine = ZarvoEngine::create(app_, library, production_engine_options(library));
  ASSERT_TRUE(engine) << engine.error().message();
  (*engine)->queue_worker()->wake();

  // Generous: the run encodes a proxy of the clip.
  const auto give_up = std::chrono::steady_clock::now() + 180s;
  std::optional<std::string> state;
  while (std::chrono::steady_clock::now() < give_up) {
    // The newest row is read, so if the video had several jobs the latest would count.
    state = scalar<std::string>("SELECT state FROM ingestion_jobs WHERE video_id = 'v1' ORDER BY rowid DESC LIMIT 1");
    // Any state outside these three ends the wait, failures included, so a failed job is reported
    // at once and not after 180 s. While no state can be read, the loop keeps polling.
    if (state && *state != "queued" && *state != "running" && *state != "leased") break;
    std::this_thread::sleep_for(50ms);
  }
  // Drops the engine before the checks, so the rows below are read after it has gone. On a
  // timeout, state keeps the last value seen, such as "running", and the next line fails with the
  // console output.
  engine->reset();
  ASSERT_EQ(state, "succeeded") << console_.out();

  // Nothing searchable was asked for: the video stays imported, not promoted.
  EXPECT_EQ(scalar<std::string>("SELECT status FROM videos WHERE id = 'v1'"), "imported");
  const auto phases = scalar<std::string>("SELECT completed_phases FROM videos WHERE id = 'v1'");
  ASSERT_TRUE(phases);
  // An object without the "completed" key reads as 0 and fails the comparison.
  EXPECT_EQ(nlohmann::json::parse(*phases).value("completed", 0), 100) << *phases;
  // The clip is cut at 2 s; the bound of 1.9 leaves room for rounding to whole frames, and an
  // absent duration counts as 0.
  EXPECT_TRUE(scalar<double>("SELECT duration FROM videos WHERE id = 'v1'").value_or(0) > 1.9);
  const auto thumbnail = scalar<std::string>("SELECT thumbnail_path FROM videos WHERE id = 'v1'");
  ASSERT_TRUE(thumbnail);
  // A stored path alone proves little, so the file must also be on disk; the proxy is checked the
  // same way.
  EXPECT_TRUE(fs::exists(*thumbnail)) << *thumbnail;
  const auto proxy = scalar<std::string>("SELECT proxy_path FROM videos WHERE id = 'v1'");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(fs::exists(*proxy)) << *proxy;
}

}  // namespace
}  // namespace zarvo::engine
