/*
 * Tests the visual pipeline's driver in two layers: its decision functions are called directly
 * with small inputs, and whole runs go through a fixture with a scratch library, a short generated
 * clip and fake models. A run starts from a context built by the fixture and enters either through
 * the scheduler or by a direct call. Tests replace the producer or the sampler in the shared
 * services to control which frames enter the queues, then read the context's outputs, the stored
 * rows, the console text and the safety manager's queue depth. Options, services and stored rows
 * must be set before a run starts, and they carry over to later runs in the same test.
 */
#include "ingestion/visual/optimized_pipeline.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "ingestion/scheduler/scheduler.h"
#include "runtime/hardware_profile.h"
#include "runtime/resource_manager.h"
#include "ingestion/scheduler/task.h"
#include "media/tool_paths.h"
#include "pipeline_fakes.h"
#include "platform/process/command.h"
#include "platform/shell/recording_event_sink.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;
using testing::FakeClusterer;
using testing::FakeCompleter;
using testing::FakeFaces;
using testing::FakeSiglip;
using testing::FakeTextEmbedder;
using testing::FakeVision;
using testing::solid_jpeg;

// --- Driver tables ---

TEST(ChannelBoundTest, ProfileRamAndOverride) {
  using P = records::PerformanceProfile;
  // An empty override_n means that no overrides object is passed at all, which is a different
  // input from an override of 0.
  struct Case {
    P perf;
    bool budget;
    std::uint64_t ram;
    std::optional<std::uint64_t> override_n;
    std::size_t want;
  };
  // Balanced gives 16 at 16 GB and 32 at 24 GB, while efficient stays at 8 even with 128 GB. An
  // override replaces the computed value but is held between 1 and 256: 0 becomes 1, 300 becomes
  // 256, and 12 passes unchanged.
  const std::vector<Case> cases{
      {P::kBalanced, true, 16, std::nullopt, 16}, {P::kMaximum, true, 64, std::nullopt, 64},
      {P::kEfficient, true, 128, std::nullopt, 8}, {P::kMaximum, false, 8, std::nullopt, 8},
      {P::kBalanced, true, 24, std::nullopt, 32}, {P::kBalanced, true, 16, 0, 1},
      {P::kBalanced, true, 16, 300, 256},          {P::kEfficient, true, 8, 12, 12},
  };
  for (const auto& c : cases) {
    std::optional<records::VisualSearchBenchOverrides> overrides;
    // emplace() creates the overrides with their defaults, so the channel bound is the one field
    // the test sets.
    if (c.override_n) overrides.emplace().channel_bound_override = c.override_n;
    EXPECT_EQ(compute_channel_bound(c.perf, c.budget, c.ram, overrides), c.want)
        << records::debug_name(c.perf) << " " << c.ram;
  }
}

// The seed method decides which of the two thresholds the caller's value replaces. 0.3 lands in
// the first for ffmpeg and in the second for transnetv2; without a value the second is 0.5.
TEST(CutThresholdTest, RoutedBySeedMethod) {
  EXPECT_EQ(resolve_cut_thresholds("ffmpeg", 0.3F), (CutThresholds{0.3F, 0.5F}));
  EXPECT_EQ(resolve_cut_thresholds("transnetv2", 0.3F), (CutThresholds{5.3F, 0.3F}));
  EXPECT_EQ(resolve_cut_thresholds("dinov2", std::nullopt), (CutThresholds{5.3F, 0.5F}));
}

TEST(ResumeAndReplayTest, Decisions) {
  // The largest end time counts, not the last one: 5.1 wins although 3.0 follows it.
  EXPECT_EQ(resume_point({2.0, 5.1, 3.0}, false), 5.1);
  // An end of exactly 5.0 s is too early to resume from, so the run starts over. The two cases
  // below show that the flag rules out resuming even at 40 s and that an empty list gives no
  // point.
  EXPECT_EQ(resume_point({2.0, 5.0}, false), std::nullopt);
  EXPECT_EQ(resume_point({40.0}, true), std::nullopt);
  EXPECT_EQ(resume_point({}, false), std::nullopt);

  // Replay needs face detection as the requested analysis and at least one stored scene; with 0
  // scenes there is nothing to scan.
  records::IngestionOptions faces_only;
  faces_only.face_detection = true;
  EXPECT_TRUE(replay_mode(faces_only, 12));
  EXPECT_FALSE(replay_mode(faces_only, 0));
  // Pointers to members let the loop switch on one other analysis at a time, so each has to block
  // replay by itself.
  for (bool records::IngestionOptions::*blocker :
       {&records::IngestionOptions::scene_detection, &records::IngestionOptions::chapters,
        &records::IngestionOptions::scene_description, &records::IngestionOptions::siglip,
        &records::IngestionOptions::audio_search}) {
    // A new copy per pass keeps the flag of the previous pass from blocking replay in its place.
    auto o = faces_only;
    o.*blocker = true;
    EXPECT_FALSE(replay_mode(o, 12));
  }
}

TEST(PrefilterProfileTest, IndexingProfileThenOverrides) {
  EXPECT_EQ(resolve_visual_prefilter_profile_for_bench(1000, std::nullopt), (VisualPrefilterProfile{2.0, 0.97F, false}));
  records::VisualSearchBenchOverrides o;
  // Both numbers lie outside the accepted range and are pulled to its edge: a chunk of 0.1 s
  // becomes 0.25 and a similarity of 1.5 becomes 1.0.
  o.prefilter_chunk_secs = 0.1F;
  o.dedupe_similarity = 1.5F;
  o.skip_low_variance_scenes = true;
  EXPECT_EQ(resolve_visual_prefilter_profile_for_bench(1000, o), (VisualPrefilterProfile{0.25, 1.0, true}));
  zarvo::testing::TempDir dir("zarvo-prefilter-size");
  // The temporary stream is destroyed at the end of the statement, which flushes the five bytes
  // before the size is asked for.
  std::ofstream(dir.path() / "f.bin") << "12345";
  EXPECT_EQ(resolve_visual_prefilter_source_size(std::nullopt, (dir.path() / "f.bin").string()), 5U);
  // A known size of 0 counts as unknown, so the file is measured. A nonzero size is taken as
  // given, even for a path that does not exist, and with neither source the result is 0.
  EXPECT_EQ(resolve_visual_prefilter_source_size(0, (dir.path() / "f.bin").string()), 5U);
  EXPECT_EQ(resolve_visual_prefilter_source_size(77, "/nowhere"), 77U);
  EXPECT_EQ(resolve_visual_prefilter_source_size(std::nullopt, "/nowhere"), 0U);
}

TEST(SceneTitleTest, PromptAndNumberedReplyWalk) {
  std::vector<records::Scene> scenes(4);
  // Only four characters remain once the blanks are trimmed, too few for a title request, while
  // the twelve characters of scene 2 are enough. Scene 3 is left out because it already has a
  // title.
  scenes[0].vision_description = "  tiny  ";
  scenes[1].vision_description = "A long description of a beach at dawn, gulls";
  scenes[2].vision_description = "Twelve chars";
  scenes[3].vision_description = "Already titled scene description";
  scenes[3].title = "Kept";
  std::vector<std::size_t> selected;
  const std::string prompt = build_scene_title_prompt(scenes, selected);
  // The fixed length makes an accidental edit of the request text show up here.
  EXPECT_EQ(kSceneTitleRequest.size(), 193U);
  EXPECT_EQ(prompt, std::string(kSceneTitleRequest) + "1. A long description of a beach at dawn, gulls\n" +
                        "2. Twelve chars\n\nTitles:\n");
  // Prompt numbers start at 1 and skip the scenes left out, so the list maps them back: number 1
  // is scene 1 and number 2 is scene 2.
  EXPECT_EQ(selected, (std::vector<std::size_t>{1, 2}));
  // The reply mixes blank lines, both "1." and "2)" numbering, and a third title for which no
  // scene was selected; that last one must be dropped.
  apply_scene_title_reply(scenes, selected, "\n1. Dawn Beach\n\n2) 3 Gulls Fly\n3. Extra\n");
  EXPECT_FALSE(scenes[0].title.has_value());
  EXPECT_EQ(scenes[1].title, "Dawn Beach");
  EXPECT_EQ(scenes[2].title, "Gulls Fly");  // leading numerals go even when they belong to the title
  EXPECT_EQ(scenes[3].title, "Kept");
}

// --- Runs ---

using zarvo::testing::run_ffmpeg;

// Three two-second shots of different colours, made once per program.
const fs::path& multi_shot_clip() {
  // Both statics are built on the first call, the directory before the clip that is written into
  // it. The directory lives until the program ends, so later tests can reuse the file.
  static zarvo::testing::TempDir dir("zarvo-pipeline-clip");
  static const fs::path clip = [] {
    // The tool path and time limits are set as a side effect of the first call, so a test that
    // runs the sampler's own extraction has to ask for this clip first.
    media::set_ffmpeg_path("/usr/bin/ffmpeg");  // the image-text sampler extracts with it
    // Limits out of the way: a loaded machine can take longer than the product's 30 s for a frame.
    media::set_tool_time_limits(zarvo::testing::kGenerousToolTimeLimits);
    const fs::path path = dir.path() / "shots.mp4";
    // Three colours of 2 s at 10 frames per second give 60 frames and 6 s, with cuts at 2 s and 4
    // s. The tests pass 6.0 as the duration to match.
    run_ffmpeg({"-filter_complex",
                "color=c=red:s=160x120:d=2:r=10[a];color=c=blue:s=160x120:d=2:r=10[b];"
                "color=c=green:s=160x120:d=2:r=10[c];[a][b][c]concat=n=3:v=1:a=0,format=yuv420p",
                "-c:v", "mpeg4", "-q:v", "2", path.string()});
    return path;
  }();
  return clip;
}

// Holds what the runs of one test share. The fakes are held here and in services_ alike, so a test
// can set a reply before a run and read the recorded calls after it. googletest builds a new
// fixture for each test, so nothing carries over between tests.
class PipelineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.ok());
    // The contexts and the rows inserted by the tests refer to the video by this id.
    lib_.add_video("v1");
    app_ = platform::shell::AppHandle::for_test({.app_data = dir_.path() / "data"}, sink_);
    services_->safety = safety_;
    services_->siglip = siglip_;
    services_->face_detector = faces_;
    services_->text_embedder = std::make_shared<FakeTextEmbedder>();
    services_->orchestrator = std::make_shared<ModelOrchestrator>(vision_, nullptr, completer_);
    services_->clusterer = clusterer_;
    // Together with the balanced profile and budget enforcement, 16 GB gives a channel bound of
    // 16, which the full run looks for in the console text.
    services_->ram_gb = 16;
    services_->budget_enforcement = true;
    // Wraps the real database writer to record how many rows each call brings; the writer's result
    // is passed on unchanged, so a database error still reaches the pipeline.
    services_->face_writer = [this, writer = pool_face_batch_writer(lib_.pool())](
                                 std::string_view id, std::span<const records::FaceAppearance> batch) mutable {
      {
        // The lock covers just the recorded sizes and is released before the database write, so
        // the write does not run under it.
        std::lock_guard lock(mu_);
        batch_sizes_.push_back(batch.size());
      }
      return writer(id, batch);
    };
    options_.performance_profile = records::PerformanceProfile::kBalanced;
  }

  // Each call builds a context with fresh outputs, but the database pool is the fixture's, so a
  // second run sees rows that an earlier run or an INSERT left behind. The duration is taken on
  // trust and may differ from the clip's real length.
  std::shared_ptr<scheduler::IngestionContext> make_context(const fs::path& clip, double duration) {
    auto ctx = std::make_shared<scheduler::IngestionContext>();
    ctx->video_id = "v1";
    ctx->video_path = clip.string();
    ctx->app_handle = app_;
    ctx->db_pool = lib_.pool();
    ctx->coalescer = std::make_shared<scheduler::ProgressCoalescer>(app_);
    records::VideoMetadata metadata;
    metadata.duration = duration;
    ctx->outputs->metadata.set(metadata);
    // The clip itself is staged as the proxy, so no transcoding has to come before the pipeline.
    EXPECT_TRUE(ctx->outputs->stage_proxy_artifact(clip).has_value());
    auto seams = std::make_shared<scheduler::NodeSeams>();
    // Reports each model as ready, so the run relies on the fakes in services_ and loads nothing.
    seams->ensure_model = [](scheduler::IngestionContext&, zarvo::ai::ModelType) { return ok(); };
    seams->run_optimized_pipeline_inner = optimized_pipeline_seam(services_);
    ctx->seams = seams;
    return ctx;
  }

  // Calls the driver without the scheduler. out_ is overwritten on each call, so it holds the
  // console text of the latest run only.
  Status run_direct(scheduler::IngestionContext& ctx) {
    base::ScopedConsoleCapture console;
    auto status = run_optimized_pipeline_inner(ctx, options_, *services_);
    out_ = console.out();
    return status;
  }

  std::int64_t face_rows() {
    // A failed query gives -1, which cannot be mistaken for an empty table or match an expected
    // count.
    return lib_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM face_appearances").value_or(-1);
  }

  std::string write_image(const std::string& name) {
    const auto path = dir_.path() / name;
    const auto jpeg = solid_jpeg(64, 48, 150, 110, 90);
    // The stream is a temporary, so the file is complete and closed before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                static_cast<std::streamsize>(jpeg.size()));
    return path.string();
  }

  zarvo::testing::ScratchLibrary lib_;
  zarvo::testing::TempDir dir_{"zarvo-pipeline-run"};
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app_;
  // The services use this same manager, so a test can check after a run that queue_depth() is back
  // at 0, meaning that what was queued was also released, on failed runs too.
  std::shared_ptr<PipelineSafetyManager> safety_ =
      PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  std::shared_ptr<FakeSiglip> siglip_ = std::make_shared<FakeSiglip>();
  std::shared_ptr<FakeFaces> faces_ = std::make_shared<FakeFaces>();
  std::shared_ptr<FakeVision> vision_ = std::make_shared<FakeVision>();
  std::shared_ptr<FakeCompleter> completer_ = std::make_shared<FakeCompleter>();
  std::shared_ptr<FakeClusterer> clusterer_ = std::make_shared<FakeClusterer>();
  std::shared_ptr<OptimizedPipelineServices> services_ = std::make_shared<OptimizedPipelineServices>();
  records::IngestionOptions options_;
  std::mutex mu_;
  std::vector<std::size_t> batch_sizes_;  // guarded by mu_
  std::string out_;
};

TEST_F(PipelineRunTest, FullRunThroughTheScheduler) {
  options_.scene_detection = true;
  options_.scene_description = true;
  options_.face_detection = true;
  options_.siglip = true;
  options_.scene_detection_method = "ffmpeg";
  // Four boxes per frame make the number of appearances exactly four times the detector's calls.
  faces_->boxes.assign(4, {0.5F, 0.5F, 0.4F, 0.4F});
  completer_->reply = "1. Red Room\n\n2) Blue Hour\n3. Green Field\n";
  auto ctx = make_context(multi_shot_clip(), 6.0);
  ctx->resource_manager.emplace(runtime::ResourceManager::from_profile(runtime::HardwareProfile{}));
  scheduler::DagScheduler dag(ctx);
  dag.push_task(std::make_shared<scheduler::OptimizedPipelineTask>(options_, "v1", std::vector<std::string>{}));
  base::ScopedConsoleCapture console;
  ZARVO_ASSERT_OK(dag.execute_dag());

  const auto scenes = ctx->outputs->scenes.snapshot();
  // Stops the test before scenes[1] is read below if the cuts were not found.
  ASSERT_GE(scenes.size(), 2U) << console.out();
  // One prompt covers all the scenes; asking per scene would record several.
  ASSERT_EQ(completer_->prompts.size(), 1U);
  EXPECT_TRUE(completer_->prompts[0].starts_with(kSceneTitleRequest));
  EXPECT_TRUE(completer_->prompts[0].ends_with("\nTitles:\n"));
  EXPECT_EQ(scenes[0].title, "Red Room");
  EXPECT_EQ(scenes[1].title, "Blue Hour");
  for (const auto& s : scenes) {
    EXPECT_TRUE(s.vision_description.has_value());
    EXPECT_TRUE(s.embedding.has_value());
  }
  const auto thumbs = ctx->outputs->candidate_thumbnails.snapshot();
  ASSERT_EQ(thumbs.size(), scenes.size());
  EXPECT_TRUE(fs::exists(thumbs[0].path));

  const auto appearances = ctx->outputs->face_appearances.snapshot();
  EXPECT_EQ(appearances.size(), 4 * faces_->calls.load());
  // The rows in the database must match the appearances in the outputs, so a batch lost or written
  // twice shows up here.
  EXPECT_EQ(face_rows(), static_cast<std::int64_t>(appearances.size()));
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(batch_sizes_.empty());
    // Only the last batch may hold fewer than 10 rows, as it takes what is left. Frames bring four
    // faces each, so a batch can pass 10 without hitting it: three frames make 12. Writing i + 1
    // on the left avoids the wrap that size() - 1 would give on an empty list.
    for (std::size_t i = 0; i + 1 < batch_sizes_.size(); ++i) EXPECT_GE(batch_sizes_[i], 10U);
  }
  EXPECT_EQ(appearances[0].face_id, "cluster-1");
  EXPECT_FALSE(ctx->outputs->siglip_embeddings.snapshot().empty());
  EXPECT_TRUE(ctx->outputs->scene_map.get().has_value());
  const auto summary = ctx->outputs->visual_prefilter_summary.get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_GT(summary->considered_frames, 0U);
  EXPECT_EQ(safety_->queue_depth(), 0U);
  EXPECT_NE(console.out().find("[OptimizedPipeline] channel_bound=16 (perf=Balanced, ram=16GB)"), std::string::npos);
  EXPECT_EQ(safety_->stats().ffmpeg_status, "idle");
}

TEST_F(PipelineRunTest, SiglipUnloadedFailsBeforeAnyDecode) {
  options_.siglip = true;
  // Replaces the fixture's loaded engine before the run, since the driver looks at the services
  // when it starts.
  services_->siglip = std::make_shared<FakeSiglip>(/*loaded=*/false);
  std::atomic<int> producer_calls{0};
  // Counts calls instead of decoding, so a count of 0 proves that the missing model was noticed
  // before the producer started.
  services_->producer = [&](DecodeProducerConfig, DecodeProducerIo) {
    ++producer_calls;
    return ok();
  };
  auto ctx = make_context(multi_shot_clip(), 6.0);
  auto status = run_direct(*ctx);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "SigLIP is required for searchable ingest but the model is not loaded");
  EXPECT_EQ(producer_calls.load(), 0);
  EXPECT_NE(out_.find("[Persistence] Task finished"), std::string::npos);  // joined before the return
}

TEST_F(PipelineRunTest, ResumeAndTimeRangeDecideTheStart) {
  base::ScopedLogCapture logs(spdlog::level::info);
  options_.scene_detection = true;
  std::vector<double> starts;
  // Records where the decode would begin and returns at once. The lambda refers to a local vector,
  // which is sound because the driver is called directly and the vector is read after it returns.
  services_->producer = [&](DecodeProducerConfig config, DecodeProducerIo) {
    starts.push_back(config.range_start);
    return ok();
  };
  // The latest stored end is 5.1 s, past the 5.0 s limit, so the first run resumes there.
  lib_.run("INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('s1', 'v1', 0, 2.5), ('s2', 'v1', 2.5, 5.1)");
  auto ctx = make_context(multi_shot_clip(), 6.0);
  ZARVO_ASSERT_OK(run_direct(*ctx));
  // An explicit range takes precedence over the stored scenes: the run starts at 1.0 although 5.1
  // is still stored.
  options_.time_range = records::TimeRange{1.0, std::nullopt};
  ZARVO_ASSERT_OK(run_direct(*make_context(multi_shot_clip(), 6.0)));
  options_.time_range.reset();
  // Exactly 5.0 s is not enough to resume, so the third start is 0.0.
  lib_.run("UPDATE scenes SET end_time = 5.0 WHERE id = 's2'");
  ZARVO_ASSERT_OK(run_direct(*make_context(multi_shot_clip(), 6.0)));
  EXPECT_EQ(starts, (std::vector<double>{5.1, 1.0, 0.0}));
  // The driver's events are found under the module's own target.
  const auto driver = logs.sink().messages_for("app_lib::ingestion::runtime::optimized_pipeline");
  // One start message is expected for each of the three runs so far.
  EXPECT_EQ(std::count_if(driver.begin(), driver.end(),
                          [](const std::string& m) { return m.starts_with("Optimized pipeline started"); }),
            3);

  // A rerun whose earlier rows stay until its import starts from 0 s, both
  // when it skips the stored scenes and when it ignores the stored faces.
  lib_.run("UPDATE scenes SET end_time = 5.1 WHERE id = 's2'");
  starts.clear();
  auto skip_scenes = make_context(multi_shot_clip(), 6.0);
  skip_scenes->skip_stored_scene_resume = true;
  ZARVO_ASSERT_OK(run_direct(*skip_scenes));
  options_.face_detection = true;
  // The face is inserted before the appearance that names it.
  lib_.run("INSERT INTO faces (id, created_at, updated_at) VALUES ('f1', 0, 0)");
  lib_.run("INSERT INTO face_appearances (id, video_id, face_id, timestamp, bounding_box, confidence) "
           "VALUES ('a1', 'v1', 'f1', 1.0, '[0,0,1,1]', 0.9)");
  // A stored appearance lets a run with face detection resume at 5.1; the next run has the same
  // rows but is told to ignore the faces and starts at 0.0.
  ZARVO_ASSERT_OK(run_direct(*make_context(multi_shot_clip(), 6.0)));
  auto ignore_faces = make_context(multi_shot_clip(), 6.0);
  ignore_faces->ignore_stored_faces = true;
  ZARVO_ASSERT_OK(run_direct(*ignore_faces));
  EXPECT_EQ(starts, (std::vector<double>{0.0, 5.1, 0.0}));
  // A face is stored and was never read: the run says why it does not
  // resume instead of claiming no faces were found.
  EXPECT_EQ(out_.find("found 0 faces"), std::string::npos) << out_;
  EXPECT_NE(out_.find("[OptimizedPipeline] Face detection replaces the stored faces on this run. Disabling resume "
                      "to force scan."),
            std::string::npos)
      << out_;
}

TEST_F(PipelineRunTest, ReplayScansStoredImagesInsteadOfDecoding) {
  options_.face_detection = true;
  std::atomic<int> producer_calls{0};
  services_->producer = [&](DecodeProducerConfig, DecodeProducerIo) {
    ++producer_calls;
    return ok();
  };
  // Two scenes with readable images and face detection as the sole option meet the conditions for
  // replay.
  lib_.run(fmt::format("INSERT INTO scenes (id, video_id, start_time, end_time, thumbnail_path) VALUES "
                       "('s1', 'v1', 0, 2, '{}'), ('s2', 'v1', 2, 4, '{}')",
                       write_image("a.jpg"), write_image("b.jpg")));
  auto ctx = make_context(multi_shot_clip(), 6.0);
  ZARVO_ASSERT_OK(run_direct(*ctx));
  EXPECT_EQ(producer_calls.load(), 0);
  EXPECT_NE(out_.find("[OptimizedPipeline] Face detection requested but found 0 faces. Disabling resume to force scan."),
            std::string::npos);
  EXPECT_NE(out_.find("[Ingestion] Replay Mode: Hydrating context with 2 scenes from DB..."), std::string::npos);
  EXPECT_NE(out_.find("[Ingestion] REPLAY MODE: Reusing 2 scenes + metadata for Face Detection. Skipping FFmpeg."),
            std::string::npos);
  // One detector call per stored image, and one face row from each.
  EXPECT_EQ(faces_->calls.load(), 2);
  EXPECT_EQ(face_rows(), 2);
  EXPECT_EQ(safety_->queue_depth(), 0U);

  options_.chapters = true;  // any other analysis means a normal run
  ZARVO_ASSERT_OK(run_direct(*make_context(multi_shot_clip(), 6.0)));
  // The count goes from 0 to 1 because chapters rule out replay, even though the scenes are still
  // stored.
  EXPECT_EQ(producer_calls.load(), 1);
}

TEST_F(PipelineRunTest, RareEventRouteWithoutScenesGetsOneScene) {
  options_.scene_detection_method = "ffmpeg";
  services_->producer = [](DecodeProducerConfig, DecodeProducerIo) { return ok(); };
  // 42.5 s is not the clip's length, so the scene's end checked below can only come from the
  // metadata.
  auto ctx = make_context(multi_shot_clip(), 42.5);
  records::VisualMomentPrescanState prescan;
  prescan.route_kind = records::SceneMapRouteKind::kRareEventFinder;
  ctx->set_visual_moment_prescan_state(prescan);
  // Two scenes are put in beforehand, so a final count of one shows that the fallback replaces the
  // list and does not append to it.
  ctx->outputs->scenes.replace({records::Scene{}, records::Scene{}});  // earlier scenes are replaced
  ZARVO_ASSERT_OK(run_direct(*ctx));
  const auto scenes = ctx->outputs->scenes.snapshot();
  ASSERT_EQ(scenes.size(), 1U);
  EXPECT_EQ(scenes[0].start_time, 0.0);
  EXPECT_EQ(scenes[0].end_time, 42.5);
  EXPECT_TRUE(ctx->outputs->scene_map.get().has_value());

  // The adaptive map (no method) projects the scenes; with a plain scene-map route and nothing found it stays empty.
  options_.scene_detection_method.reset();
  auto adaptive = make_context(multi_shot_clip(), 42.5);
  ZARVO_ASSERT_OK(run_direct(*adaptive));
  EXPECT_TRUE(adaptive->outputs->scene_map.get().has_value());
}

// A producer that hands the vision stage one frame per second.
ProducerFn vision_frames(int count) {
  // The picture is encoded once and shared by the frames; the lambda holds the pointer by value,
  // so it outlives this function.
  auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(solid_jpeg(32, 24, 60, 120, 200));
  return [jpeg, count](DecodeProducerConfig, DecodeProducerIo io) -> Status {
    for (int i = 0; i < count; ++i) {
      PipelineVisionResult r;
      r.frame_id = static_cast<std::uint64_t>(i);
      r.timestamp = 2.0 * i;
      r.jpeg_bytes = jpeg;
      (void)send_with_backpressure_blocking<PipelineVisionResult>(*io.vision_input, std::move(r), "vision_input",
                                                                  jpeg->size(), *io.safety);
    }
    return ok();
  };
}

TEST_F(PipelineRunTest, TitleRepliesWithReasoningAreIgnored) {
  options_.scene_detection = true;
  options_.scene_description = true;
  options_.scene_detection_method = "ffmpeg";
  // Two frames, at 0 s and 2 s, lead to two scenes and two description calls.
  services_->producer = vision_frames(2);
  // The lines after the reasoning block are well-formed titles, yet the reply is dropped as a
  // whole. The prompt count of 1 below shows that the model is not asked again.
  completer_->reply = "<think>pick titles</think>\n1. One\n2. Two";
  auto ctx = make_context(multi_shot_clip(), 6.0);
  ZARVO_ASSERT_OK(run_direct(*ctx));
  const auto scenes = ctx->outputs->scenes.snapshot();
  ASSERT_EQ(scenes.size(), 2U);
  EXPECT_EQ(completer_->prompts.size(), 1U);
  EXPECT_FALSE(scenes[0].title.has_value());
  EXPECT_EQ(vision_->calls(), 2U);
}

TEST_F(PipelineRunTest, MissingVisualVectorsBlackFramesVersusFailure) {
  options_.siglip = true;
  auto black = std::make_shared<const std::vector<std::uint8_t>>(solid_jpeg(32, 24, 0, 0, 0));
  auto colour = std::make_shared<const std::vector<std::uint8_t>>(solid_jpeg(32, 24, 200, 30, 30));
  // Builds a sampler that queues the same picture three times, which lets the test choose what the
  // consumer sees without extracting frames.
  auto sampler_of = [](SharedJpeg jpeg) -> SamplerFn {
    return [jpeg](const SparseSamplerInput&, SparseSamplerIo io) -> Status {
      for (std::uint64_t i = 0; i < 3; ++i) {
        PipelineSiglipInput in{"", jpeg, i, static_cast<double>(i), false, true};
        if (send_with_backpressure_blocking<PipelineSiglipInput>(*io.siglip_input, std::move(in), "siglip_input",
                                                                 jpeg->size(), *io.safety)) {
          io.diagnostics->enqueued_inputs.fetch_add(1);
        }
      }
      return ok();
    };
  };
  services_->producer = [](DecodeProducerConfig, DecodeProducerIo) { return ok(); };
  services_->sampler = sampler_of(black);
  auto ctx = make_context(multi_shot_clip(), 6.0);
  // Black pictures alone are a valid reason for having no vectors: the run succeeds and records
  // the reason.
  ZARVO_ASSERT_OK(run_direct(*ctx));
  EXPECT_EQ(ctx->outputs->siglip_empty_reason.get(), "black-frame");
  EXPECT_TRUE(ctx->outputs->siglip_embeddings.snapshot().empty());

  services_->sampler = sampler_of(colour);
  siglip_->short_by = 10;  // the engine answers with no vectors
  auto failed = make_context(multi_shot_clip(), 6.0);
  auto status = run_direct(*failed);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "SigLIP embeddings were requested but no visual vectors were produced (siglip_loaded_at_consumer_start=true, "
            "siglip_loaded_at_failure=true, planned_timestamps=0, extracted_samples=0, enqueued_inputs=3, "
            "consumer_received_inputs=3, decoded_frames=3, skipped_black_frames=0, decode_failures=0, "
            "emitted_embeddings=0)");
  // The failed run must not leave scenes or a map in the outputs that a later step could take for
  // results.
  EXPECT_TRUE(failed->outputs->scenes.snapshot().empty());
  EXPECT_FALSE(failed->outputs->scene_map.get().has_value());
  EXPECT_EQ(safety_->queue_depth(), 0U);
}

TEST_F(PipelineRunTest, ProducerErrorStopsAndJoinsEveryTask) {
  options_.face_detection = true;
  options_.scene_detection = true;
  auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(solid_jpeg(64, 48, 100, 100, 100));
  services_->producer = [jpeg](DecodeProducerConfig, DecodeProducerIo io) -> Status {
    // Thirty frames at 20 ms each take a single detector 600 ms, far longer than it takes to queue
    // them.
    for (int i = 0; i < 30; ++i) {
      PipelineFaceResult r;
      r.frame_id = static_cast<std::uint64_t>(i);
      r.timestamp = i;
      r.jpeg_bytes = jpeg;
      (void)send_with_backpressure_blocking<PipelineFaceResult>(*io.face_input, std::move(r), "face_input",
                                                                jpeg->size(), *io.safety);
    }
    return make_error("decoder broke");
  };
  // A slow detector: most frames are still queued when the producer fails.
  struct SlowFaces final : FaceFinder {
    Result<std::vector<perception::FaceDetection>> detect_faces(const image::Image&) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return std::vector<perception::FaceDetection>{{{0.5F, 0.5F, 0.4F, 0.4F}, {1.0F, 0.0F}, 0.9F}};
    }
  };
  services_->face_detector = std::make_shared<SlowFaces>();
  // More memory widens the channels, as in the table where balanced goes from 16 to 32 between 16
  // GB and 24 GB, so the producer can queue more frames before it fails.
  services_->ram_gb = 64;
  auto ctx = make_context(multi_shot_clip(), 6.0);
  auto status = run_direct(*ctx);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "[OptimizedPipeline] producer task failed: decoder broke");
  const auto rows = face_rows();
  // Fewer rows than frames shows that the error stopped the work and the queue was not drained to
  // the end.
  EXPECT_LT(rows, 30);
  // The wait equals 15 detections, enough for a task left running to add rows that the second
  // count would reveal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(face_rows(), rows);  // nothing is written after the node returned
  EXPECT_EQ(safety_->queue_depth(), 0U);
  // Rows written before the failure may remain in the database, but the context's outputs get no
  // appearances.
  EXPECT_TRUE(ctx->outputs->face_appearances.snapshot().empty());
}

// The image-text sampler takes its frames from the run's decode; a decode
// that never offers a frame leaves every time to the sampler's own
// extraction with the same vectors; a resumed run, whose decode starts after
// the plan's start, does not share its decode.
TEST_F(PipelineRunTest, SamplerTakesItsFramesFromTheRunsDecode) {
  options_.scene_detection = true;
  options_.siglip = true;
  options_.scene_detection_method = "ffmpeg";
  // Notes for each run whether the producer was given a tap, in run order.
  std::vector<bool> tapped;
  bool feed = true;
  services_->producer = [&](DecodeProducerConfig config, DecodeProducerIo io) -> Status {
    tapped.push_back(io.siglip_tap != nullptr);
    // Returns success without offering a frame or finishing the tap, so the sampler has to extract
    // all its times itself.
    if (!feed) return ok();
    return decode_producer(std::move(config), std::move(io));
  };
  auto by_time = [](std::vector<records::SiglipEmbedding> v) {
    // The vectors are compared in time order, so the order in which they reached the outputs does
    // not matter.
    std::ranges::sort(v, {}, &records::SiglipEmbedding::start_time);
    return v;
  };
  auto decoded = make_context(multi_shot_clip(), 6.0);
  ZARVO_ASSERT_OK(run_direct(*decoded));
  EXPECT_EQ(safety_->queue_depth(), 0U);
  feed = false;
  auto extracted = make_context(multi_shot_clip(), 6.0);
  ZARVO_ASSERT_OK(run_direct(*extracted));
  EXPECT_EQ(safety_->queue_depth(), 0U);
  const auto from_decode = by_time(decoded->outputs->siglip_embeddings.snapshot());
  // Without this check two empty lists would count as equal.
  ASSERT_FALSE(from_decode.empty());
  EXPECT_EQ(from_decode, by_time(extracted->outputs->siglip_embeddings.snapshot()));

  feed = true;
  // A stored end of 5.1 s makes the third run resume there. Its decode would miss the earlier
  // sample times, so it gets no tap, and the sampler must still produce vectors.
  lib_.run("INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('s1', 'v1', 0, 5.1)");
  auto resumed = make_context(multi_shot_clip(), 6.0);
  ZARVO_ASSERT_OK(run_direct(*resumed));
  EXPECT_FALSE(resumed->outputs->siglip_embeddings.snapshot().empty());
  EXPECT_EQ(tapped, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace zarvo::ingestion::visual
