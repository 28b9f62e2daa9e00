/*
 * Runs the visual search refinement step end to end on a generated clip, with a real library
 * database and vector store but a fake image engine. The fixture fills an ingestion context with
 * metadata, a staged proxy and a job registry entry, and a test then changes options, services or
 * context and calls run(). Results are read back from four places: the step rows in the database,
 * the progress events in the recording sink, the rows in the vector table and the batches the
 * engine was given. The fake engine also carries a hook that runs after each batch, which lets a
 * test cancel or unload in the middle of a run. The cap on planned times and the readiness check
 * are tested by direct calls as well.
 */
#include "engine/visual_search_refinement.h"

#include <algorithm>
#include <mutex>
#include <numeric>

#include <gtest/gtest.h>

#include "../queue/queue_test_support.h"
#include "base/log.h"
#include "media/frame_extract.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "platform/shell/recording_event_sink.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_registry.h"
#include "support/extracted_picture.h"
#include "support/files.h"
#include "support/recording_ffmpeg.h"
#include "support/vector_store_batches.h"
#include "vector/embedding_writes.h"
#include "vector/store/store.h"
#include "support/tool_time_limits.h"

namespace zarvo::engine {
namespace {

using records::IngestionPhase;
using records::VideoMetadata;
using records::VisualSearchBenchOverrides;
using ingestion::scheduler::IngestionContext;
using ingestion::visual::ExactSiglipFrameSample;

constexpr const char* kVideo = "video-1";
// The one table stored_rows() reads. The batch test seeds its earlier rows here too, so that old
// and refined rows meet in one place.
constexpr const char* kTable = "video_embeddings_siglip_hf_resize";

// A 30-second colour clip, made once per test program.
const std::filesystem::path& clip() {
  // Declared before the path because the path's initializer writes into this folder.
  static testing::TempDir dir("zarvo-refinement");
  // Runs on the first call only, and sets the ffmpeg path and the time limits for the whole
  // process as it does so. The RefinementTest constructor calls clip(), so both are in place
  // before the body of a fixture test begins.
  static const std::filesystem::path path = [] {
    media::set_ffmpeg_path("/usr/bin/ffmpeg");
    // Limits out of the way: a loaded machine can take longer than the product's 30 s for a frame.
    media::set_tool_time_limits(zarvo::testing::kGenerousToolTimeLimits);
    const auto out = dir / "clip.mp4";
    platform::process::Command command("/usr/bin/ffmpeg");
    // 30 seconds at 2 frames a second gives 60 frames, the last one starting at 29.5 s.
    command.args({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=30:r=2", "-pix_fmt", "yuv420p",
                  out.string()});
    auto ran = command.run();
    // A failure here is reported without stopping, since an ASSERT cannot be used in a lambda that
    // returns a value. The path is returned even when no clip was made.
    EXPECT_TRUE(ran.has_value() && ran->status.success()) << (ran ? ran->stderr_data : ran.error().message());
    return out;
  }();
  return path;
}

// An image-text engine that may be unloaded between calls and records the
// batches it was given.
class FakeImageEngine final : public RefinementImageEngine {
 public:
  bool is_loaded() const override {
    std::lock_guard lock(mu_);
    return loaded_;
  }
  // Const in the interface, which is why the recorded lists are mutable. The batch is recorded
  // before the hook runs, so a test that cancels from the hook still finds that batch in
  // batches().
  Result<std::vector<std::vector<float>>> encode_image_batch(std::span<const image::Image> images) const override {
    std::function<void(std::size_t)> hook;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(images.size());
      images_.insert(images_.end(), images.begin(), images.end());
      // Copied under the lock and called after it is released: a hook may call set_loaded(), which
      // takes the same mutex, and calling it with the lock held would deadlock.
      hook = after_batch_;
    }
    if (hook) hook(images.size());
    std::vector<std::vector<float>> out;
    // The same four-value vector for every image, as wide as the earlier rows the batch test
    // seeds. Tests tell rows apart by time and tier, not by vector.
    for (std::size_t i = 0; i < images.size(); ++i) out.push_back({1.0f, 0.0f, 0.0f, 0.0f});
    return out;
  }

  void set_loaded(bool loaded) {
    std::lock_guard lock(mu_);
    loaded_ = loaded;
  }
  // The hook receives the size of the batch just recorded and runs on the thread that called
  // encode_image_batch, before that call returns.
  void after_batch(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mu_);
    after_batch_ = std::move(hook);
  }
  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Every image given, in order.
  std::vector<image::Image> images() const {
    std::lock_guard lock(mu_);
    return images_;
  }

 private:
  mutable std::mutex mu_;
  bool loaded_ = true;                            // guarded by mu_
  mutable std::vector<std::size_t> batches_;      // guarded by mu_
  mutable std::vector<image::Image> images_;      // guarded by mu_
  std::function<void(std::size_t)> after_batch_;  // guarded by mu_
};

// One row as read back from the table. The text columns are optional so that a row saved without a
// tier can be told from one with a value.
struct StoredRow {
  double start_time = 0;
  std::optional<std::string> tier;
  std::optional<std::string> anchor;
  std::optional<std::string> generation;
};

// Each test gets its own folder, library and context. dir_ is declared first because the members
// after it are built from paths inside it. engine_ is shared with services_, so a test steers the
// very engine the refinement uses.
class RefinementTest : public ::testing::Test {
 protected:
  RefinementTest()
      : events_(std::make_shared<platform::shell::RecordingEventSink>()),
        app_(platform::shell::AppHandle::for_test({.app_data = dir_ / "data"}, events_)),
        db_(queue::testing::open_library(dir_ / "library.db")) {
    auto initialized = storage::ensure_initialized(app_);
    EXPECT_TRUE(initialized) << initialized.error().message();
    auto lancedb = storage::active_workspace_lancedb_dir(app_);
    EXPECT_TRUE(lancedb) << lancedb.error().message();
    // The checks in this constructor do not stop it, so the result is tested again before it is
    // read; on failure lancedb_ stays empty.
    if (lancedb) lancedb_ = *lancedb;
    // An upsert, so the setting holds whether or not the new library already has a row for this
    // key.
    exec("INSERT INTO app_settings (key, value) VALUES ('search_partition_strategy', 'legacy_single_table') "
         "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    exec(std::string("INSERT INTO videos (id, file_path, file_name) VALUES ('") + kVideo + "', '/m/v.mp4', 'v.mp4')");

    context_ = std::make_shared<IngestionContext>();
    context_->app_handle = app_;
    context_->video_id = kVideo;
    context_->db_pool = pool();
    // CancelBetweenBatchesFailsTheRun reads this entry back to see the failure written to it.
    context_->job_registry->insert_or_assign(kVideo, [] {
      records::IngestionJobStatus status;
      status.video_id = kVideo;
      return status;
    }());
    VideoMetadata metadata;
    metadata.duration = 29;  // the clip's last frame is at 29.5 s
    context_->outputs->metadata.set(metadata);
    auto staged = context_->outputs->stage_proxy_artifact(clip());
    EXPECT_TRUE(staged) << staged.error().message();
    options_.siglip = true;

    services_.engine = engine_;
    // Counts its calls and loads the fake engine, so prepares_ tells how often a run found the
    // engine unloaded. Some tests replace it.
    services_.prepare_siglip = [this] {
      ++prepares_;
      engine_->set_loaded(true);
      return ok();
    };
  }

  db::DbPool pool() const { return db_.get_runtime()->write_pool; }
  // The ASSERT leaves only this helper, so the caller carries on after a failed statement. Being a
  // separate void function also lets the constructor use it, where an ASSERT would not compile.
  void exec(const std::string& sql) {
    auto done = pool().execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  // One entry per step row of this video and phase, with "?" for a message that cannot be read.
  // The query sets no order, which is enough while tests expect at most one row.
  std::vector<std::string> step_messages() {
    std::vector<std::string> out;
    auto rows = pool().fetch_all("SELECT message FROM processing_steps WHERE video_id = ? AND phase = ?",
                                 std::string(kVideo), std::string(kRefinementStepPhase));
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.get<std::string>(std::size_t{0}).value_or("?"));
    return out;
  }
  // Message and progress of the "finalizing" events only; events of other phases are dropped, so
  // an empty result does not mean that nothing was emitted.
  std::vector<std::pair<std::string, double>> progress_events() const {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& event : events_->events_named("processing-progress")) {
      if (event.payload.value("phase", "") != "finalizing") continue;
      out.emplace_back(event.payload["message"].get<std::string>(), event.payload["progress"].get<double>());
    }
    return out;
  }
  std::vector<StoredRow> stored_rows() const {
    std::vector<StoredRow> out;
    for (const auto& batch : zarvo::testing::stored_batches(lancedb_, kTable)) {
      const auto* ids = batch.utf8("video_id");
      const auto* starts = batch.float64("start_time");
      const auto* tiers = batch.utf8("coverage_tier");
      const auto* anchors = batch.utf8("anchor_kind");
      const auto* generations = batch.utf8("embedding_generation");
      EXPECT_TRUE(ids && starts && tiers && anchors && generations);
      // A missing column has already been reported above; skipping the batch avoids reading
      // through a null pointer.
      if (!ids || !starts || !tiers || !anchors || !generations) continue;
      for (std::size_t i = 0; i < ids->size(); ++i) {
        if ((*ids)[i] != kVideo) continue;
        out.push_back({(*starts)[i].value_or(-1), (*tiers)[i], (*anchors)[i], (*generations)[i]});
      }
    }
    // Sorted by time so that a test can match rows by index, whatever order the table returns them
    // in. A row without a start time counts as -1 and comes first.
    std::sort(out.begin(), out.end(), [](const StoredRow& a, const StoredRow& b) { return a.start_time < b.start_time; });
    return out;
  }
  // Samples whose bytes are no picture at all.
  static std::vector<ExactSiglipFrameSample> garbage_samples(std::size_t n) {
    std::vector<ExactSiglipFrameSample> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}),
                     static_cast<double>(i)});
    }
    return out;
  }

  Status run() { return start_visual_search_refinement(*context_, options_, services_); }

  testing::TempDir dir_{"zarvo-refinement-test"};
  std::shared_ptr<platform::shell::RecordingEventSink> events_;
  platform::shell::AppHandle app_;
  db::DbState db_;
  std::filesystem::path lancedb_;
  std::shared_ptr<IngestionContext> context_;
  records::IngestionOptions options_;
  std::shared_ptr<FakeImageEngine> engine_ = std::make_shared<FakeImageEngine>();
  int prepares_ = 0;
  RefinementServices services_;
};

// In each case the step must return success and leave no trace. Database, sink and engine are
// shared by the cases, so a trace left by one would also fail those after it.
TEST_F(RefinementTest, PreconditionsEndWithoutRowOrEvent) {
  using records::IngestionOptions;
  struct Case {
    const char* name;
    std::function<void(IngestionContext&, IngestionOptions&)> arrange;
  };
  const Case cases[] = {
      {"siglip off", [](IngestionContext&, IngestionOptions& o) { o.siglip = false; }},
      {"cancelled", [](IngestionContext& c, IngestionOptions&) { c.cancel.cancel(); }},
      {"bench disabled",
       [](IngestionContext& c, IngestionOptions&) {
         VisualSearchBenchOverrides overrides;
         overrides.disable_dense_refinement = true;
         c.tuning_overrides = overrides;
       }},
      {"cap of 0", [](IngestionContext&, IngestionOptions& o) { o.dense_refinement_max_frames_raw = 0; }},
      {"no shell", [](IngestionContext& c, IngestionOptions&) { c.app_handle.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case, because cancelling or resetting the fixture's own would carry over
    // into the next. The outputs are shared, so proxy and metadata are present and the arranged
    // change is what ends the run.
    IngestionContext context;
    context.app_handle = app_;
    context.video_id = kVideo;
    context.db_pool = pool();
    context.outputs = context_->outputs;
    IngestionOptions options = options_;
    c.arrange(context, options);
    EXPECT_TRUE(start_visual_search_refinement(context, options, services_));
    EXPECT_TRUE(step_messages().empty());
    EXPECT_TRUE(events_->events().empty());
    EXPECT_TRUE(engine_->batches().empty());
  }
}

TEST_F(RefinementTest, ZeroDurationWritesCompletedRowWithoutEvents) {
  // Default metadata in place of the 29 seconds set by the fixture. Unlike the preconditions
  // above, this ending does leave a "Completed" row.
  context_->outputs->metadata.set(VideoMetadata{});
  ASSERT_TRUE(run());
  EXPECT_EQ(step_messages(), std::vector<std::string>{"Completed"});
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(RefinementTest, MissingProxyFailsWithoutRow) {
  // Clearing the staged path and moving the context to another data folder leaves no proxy to find
  // in either place. The error comes back without a step row, whereas a proxy that exists but
  // cannot be decoded leaves a "Failed" one.
  context_->outputs->proxy_path.set(std::nullopt);
  context_->app_handle = platform::shell::AppHandle::for_test({.app_data = dir_ / "elsewhere"}, events_);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "Missing proxy video for visual search refinement on video-1: Missing ready proxy video for video-1."))
      << result.error().message();
  EXPECT_TRUE(step_messages().empty());
}

TEST(RefinementCap, SpreadsIndicesEvenly) {
  std::vector<double> plan(2500);
  // Each value equals its index, so the result shows directly which indices were kept.
  std::iota(plan.begin(), plan.end(), 0.0);
  const auto capped = cap_dense_refinement_timestamps(plan, 1000);
  ASSERT_EQ(capped.size(), 1000u);
  const std::vector<double> head(capped.begin(), capped.begin() + 6);
  // The kept indices lie 2499 / 999, about 2.5, apart and are rounded: 2.50 gives 3, 5.00 gives 5,
  // 7.50 gives 8, 10.01 gives 10 and 12.51 gives 13. The first and last entries of the plan are
  // both kept.
  EXPECT_EQ(head, (std::vector<double>{0, 3, 5, 8, 10, 13}));
  EXPECT_EQ(capped.back(), 2499);
  EXPECT_TRUE(std::is_sorted(capped.begin(), capped.end()));

  // The edges: a cap of 1 keeps the first time, 0 keeps none, 2 keeps both ends, and a cap at or
  // above the plan's size returns the plan unchanged.
  EXPECT_EQ(cap_dense_refinement_timestamps(plan, 1), std::vector<double>{0});
  EXPECT_TRUE(cap_dense_refinement_timestamps(plan, 0).empty());
  EXPECT_EQ(cap_dense_refinement_timestamps(plan, 2500), plan);
  EXPECT_EQ(cap_dense_refinement_timestamps(plan, 9000), plan);
  EXPECT_EQ(cap_dense_refinement_timestamps(plan, 2), (std::vector<double>{0, 2499}));
}

TEST_F(RefinementTest, BatchesProgressAndDenseRowsReplaceEarlierOnes) {
  // Earlier rows of the video: a canonical one stays, a dense one and one
  // without a tier give way to the refined layer.
  auto earlier = [](double t, std::optional<records::VisualSearchCoverageTier> tier) {
    vector::VectorData row;
    row.start_time = t;
    row.vector = {0.0f, 1.0f, 0.0f, 0.0f};
    row.coverage_tier = tier;
    return row;
  };
  ASSERT_TRUE(vector::save_siglip_embeddings_partitioned(
      lancedb_, kVideo, kTable,
      {earlier(100, records::VisualSearchCoverageTier::kCanonical),
       earlier(200, records::VisualSearchCoverageTier::kDense), earlier(300, std::nullopt)},
      vector::SiglipWholeVideo{}));

  options_.dense_refinement_max_frames_raw = 20;
  ASSERT_TRUE(run());

  EXPECT_EQ(engine_->batches(), (std::vector<std::size_t>{8, 8, 4}));
  // Progress moves by batch, not by frame: three batches climb from 18 to 90 in steps of 24, so
  // the last one, with 4 images, adds as much as the two with 8. A successful run ends at 99.
  const std::vector<std::pair<std::string, double>> expected_events = {
      {"Improving visual search coverage...", 0},
      {"Sampling additional visual search frames...", 8},
      {"Computing visual search embeddings...", 42},
      {"Computing visual search embeddings...", 66},
      {"Computing visual search embeddings...", 90},
      {"Saving improved visual search index...", 94},
      {"Visual search refinement complete", 99},
  };
  EXPECT_EQ(progress_events(), expected_events);
  EXPECT_EQ(step_messages(), std::vector<std::string>{"Completed"});

  const auto rows = stored_rows();
  // 20 refined rows plus the canonical one at 100. The earlier rows at 200 and 300 must be gone;
  // if one survived, the check that dense rows start before 30 would fail as well.
  ASSERT_EQ(rows.size(), 21u);
  std::size_t dense = 0;
  for (const auto& row : rows) {
    if (row.start_time == 100) {
      EXPECT_EQ(row.tier, std::optional<std::string>("canonical"));
      continue;
    }
    ++dense;
    EXPECT_LT(row.start_time, 30);
    EXPECT_EQ(row.tier, std::optional<std::string>("dense"));
    EXPECT_EQ(row.anchor, std::optional<std::string>("dense_refinement"));
    EXPECT_EQ(row.generation, std::optional<std::string>("siglip-tiered-v1"));
  }
  EXPECT_EQ(dense, 20u);
}

// The frames come from one decode of the proxy in process: no ffmpeg child
// runs, a row lies at each planned time, and the engine is given, time by
// time, the picture the one-frame extraction gives there (within the bound
// of expect_extracted_picture).
TEST_F(RefinementTest, FramesComeFromOneDecodeOfTheProxy) {
  options_.dense_refinement_max_frames_raw = 8;
  {
    // Lives only around the run, so the reference extractions below are not part of what it
    // records. The clip was already made by the constructor.
    zarvo::testing::RecordingFfmpeg ffmpeg;
    ASSERT_TRUE(run());
    EXPECT_EQ(ffmpeg.calls(), "");
  }
  EXPECT_EQ(step_messages(), std::vector<std::string>{"Completed"});
  const auto rows = stored_rows();
  const auto images = engine_->images();
  ASSERT_EQ(rows.size(), 8u);
  ASSERT_EQ(images.size(), rows.size());
  EXPECT_EQ(rows.front().start_time, 0);
  // Pairs rows sorted by time with images in the order the engine got them, which holds only if
  // the run encodes frames in ascending time.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame at " << rows[i].start_time);
    auto extracted = media::extract_frame_bytes_ffmpeg_with_path(clip().string(), "/usr/bin/ffmpeg", rows[i].start_time);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
    zarvo::testing::expect_extracted_picture(images[i], *extracted);
  }
}

// A proxy that is no video fails the step with a line naming it, and no
// extraction is tried after the decode could not open it.
TEST_F(RefinementTest, DamagedProxyFailsNamingIt) {
  // The file exists and has content, so it can be staged and resolved as a ready proxy; the
  // failure then comes from decoding it and not from the missing-proxy check.
  const auto damaged = dir_ / "damaged-proxy.mp4";
  zarvo::testing::write_file(damaged, std::string(4096, '\x17'));
  auto staged = context_->outputs->stage_proxy_artifact(damaged);
  ASSERT_TRUE(staged) << staged.error().message();
  auto proxy = context_->resolve_ready_proxy_path();
  ASSERT_TRUE(proxy) << proxy.error().message();
  zarvo::testing::RecordingFfmpeg ffmpeg;
  auto result = run();
  ASSERT_FALSE(result);
  // Compared as a prefix, which leaves the decoder's own reason after the last colon open.
  const std::string lead = "Failed to collect SigLIP samples: Could not read " + *proxy + ": ";
  EXPECT_TRUE(result.error().message().starts_with(lead)) << result.error().message();
  const auto steps = step_messages();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].starts_with("Failed(" + lead)) << steps[0];
  EXPECT_EQ(ffmpeg.calls(), "");
  EXPECT_TRUE(stored_rows().empty());
}

TEST_F(RefinementTest, UndecodableSamplesCompleteWithoutWriting) {
  // Ignores the requested times and returns 12 samples that cannot be decoded. None may reach the
  // engine, yet the run counts as complete.
  services_.collect_samples = [](std::string_view, std::span<const double>, const ingestion::visual::CancelFlag&)
      -> Result<std::vector<ExactSiglipFrameSample>> { return garbage_samples(12); };
  ASSERT_TRUE(run());
  EXPECT_TRUE(engine_->batches().empty());
  EXPECT_EQ(progress_events().back(), (std::pair<std::string, double>{"Visual search refinement complete", 99}));
  EXPECT_EQ(step_messages(), std::vector<std::string>{"Completed"});
  EXPECT_TRUE(stored_rows().empty());
}

TEST_F(RefinementTest, CancelBetweenBatchesFailsTheRun) {
  options_.dense_refinement_max_frames_raw = 20;
  // Cancels during the first of three batches. The second must not start, and the 8 vectors
  // already computed must not be stored.
  engine_->after_batch([this](std::size_t) { context_->cancel.cancel(); });
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Canceled by user");
  EXPECT_EQ(engine_->batches(), std::vector<std::size_t>{8});
  EXPECT_EQ(step_messages(), std::vector<std::string>{"Failed(Canceled by user)"});
  const auto status = context_->job_registry->get(kVideo);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, IngestionPhase::kFailed);
  // A failed run sets the registry to 100, while the last event of a successful one says 99.
  EXPECT_EQ(status->progress, 100);
  EXPECT_EQ(status->message, "Visual search refinement failed: Canceled by user");
  EXPECT_TRUE(stored_rows().empty());
}

TEST_F(RefinementTest, UnloadedEngineIsPreparedAgainBeforeTheNextBatch) {
  options_.dense_refinement_max_frames_raw = 20;
  // Unloads after all three batches. The engine starts loaded, so the first batch needs no
  // preparation, and nothing follows the third to call for one.
  engine_->after_batch([this](std::size_t) { engine_->set_loaded(false); });
  ASSERT_TRUE(run());
  EXPECT_EQ(engine_->batches(), (std::vector<std::size_t>{8, 8, 4}));
  EXPECT_EQ(prepares_, 2);  // before the second and third batches
}

TEST_F(RefinementTest, ReadinessMessages) {
  engine_->set_loaded(false);
  services_.prepare_siglip = [] { return make_error("no model files"); };
  auto failed = ensure_siglip_ready_for_refinement(services_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "SigLIP vision model not ready for refinement: no model files (loaded_before_preparation=false)");

  // Reports success without loading anything: the check must look at the engine again and not rely
  // on the result of the preparation.
  services_.prepare_siglip = [] { return ok(); };
  auto still_unloaded = ensure_siglip_ready_for_refinement(services_);
  ASSERT_FALSE(still_unloaded);
  EXPECT_EQ(still_unloaded.error().message(),
            "SigLIP vision model not loaded after preparation for refinement "
            "(loaded_before_preparation=false, loaded_after_preparation=false)");

  engine_->set_loaded(true);
  // Would fail the check if it were called, which shows that a loaded engine skips preparation.
  services_.prepare_siglip = [] { return make_error("must not be called"); };
  EXPECT_TRUE(ensure_siglip_ready_for_refinement(services_));
}

TEST_F(RefinementTest, FailedStepInsertIsLoggedNotRaised) {
  // Makes the insert of the step row fail while the rest of the run can still work. The run must
  // return success and leave only a warning, so the log capture has to exist before run() is
  // called.
  exec("DROP TABLE processing_steps");
  options_.dense_refinement_max_frames_raw = 4;
  base::ScopedLogCapture logs(spdlog::level::warn);
  EXPECT_TRUE(run());
  EXPECT_TRUE(logs.sink().contains("[visual-search-refinement] step row for video-1 not written"));
}

}  // namespace
}  // namespace zarvo::engine
