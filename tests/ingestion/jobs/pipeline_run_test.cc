/*
 * Sends whole ingestion runs through run_local_pipeline_with_bundle_import and checks what each
 * leaves behind: the returned result, status updates, console lines and database rows. The first
 * tests replace seams and bodies on a JobsHarness before start(), then look at its recorded
 * messages and counters. The RerunTest cases build PipelineServices by hand over a scratch library
 * seeded with earlier scenes and faces, so a failed, killed or successful rerun can be judged by
 * row ids. Proxy making and ffprobe are real in some tests; the other steps are scripted.
 */
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "db/runtime.h"
#include "ingestion/jobs/jobs_test_support.h"
#include "ingestion/steps/proxy_task.h"
#include "media/media_test_support.h"
#include "media/tool_runner.h"
#include "platform/process/command.h"
#include "queue/run_owners.h"

namespace zarvo::ingestion::jobs {
namespace {

namespace fs = std::filesystem;
using testing::JobsHarness;
using testing::ScriptedStep;

// 2 s, 320x240, with a sine track; made once per test program.
const fs::path& clip() {
  static zarvo::testing::TempDir dir_owner;  // removed at exit
  static auto* const dir = &dir_owner;
  // The language runs this initializer once, on the first call, even if several threads arrive
  // together. Later callers get the same path without encoding again.
  static const fs::path path = [] {
    const fs::path p = dir->path() / "clip.mp4";
    // Mapping 1:a before 0:v makes the sine track stream 0 and the picture stream 1. A probe that
    // merely took the first stream would find no picture size here.
    media::testing::make_fixture({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=48000", "-t", "2", "-map",
                                  "1:a", "-map", "0:v", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                  "-c:a", "aac", p.string()});
    return p;
  }();
  return path;
}

// The metadata a metadata step would record, read with the bundled ffprobe.
Status probe_metadata(scheduler::IngestionContext& context) {
  // On a failed probe the macro returns the error from this function, so no metadata is recorded.
  // The unreadable-video test depends on that text reaching the run's result.
  ZARVO_ASSIGN_OR_RETURN(std::string out,
                         media::ffprobe_strict(context.video_path, {"-v", "error", "-show_entries",
                                                                    "format=duration", "-of", "json"}));
  const auto doc = nlohmann::json::parse(out);
  records::VideoMetadata metadata;
  // ffprobe's JSON writer gives the duration as a quoted string such as "2.000000", so it is read
  // as a string and then converted. Asking the JSON value for a double would throw. The audio flag
  // below is set without looking, which holds for clip() because it carries a sine track.
  metadata.duration = std::stod(doc["format"]["duration"].get<std::string>());
  metadata.has_audio = true;
  metadata.file_size = fs::file_size(context.video_path);
  context.outputs->metadata.set(metadata);
  return ok();
}

// Tells whether `wanted` is a subsequence of `seen`; other messages may stand in between. With
// seen {A, X, B} and wanted {A, B}, `at` goes 1, 1, 2 and the result is true. With seen {B, A} it
// ends at 1 and the result is false. An empty `wanted` is true for any input.
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const auto& s : seen) {
    // The bounds check has to come first: once the last wanted entry is matched, `at` equals the
    // size and wanted[at] would read past the end.
    if (at < wanted.size() && s == wanted[at]) ++at;
  }
  return at == wanted.size();
}

// The clip's audio stream comes first, so 320, 240 and h264 can only be found by passing over it
// to the video stream.
TEST(PipelineRunTest, ProbeTakesTheFirstVideoStream) {
  media::testing::ToolBundle bundle;
  bundle.use_system_tools();
  const ProxyProbeFacts facts = probe_proxy_recommendation_metadata(clip());
  EXPECT_EQ(facts, (ProxyProbeFacts{320, 240, std::string("h264")}));
}

// A successful run from start to end on the real clip, with the real proxy task and a real ffprobe
// call. The import body only looks at what it is handed and saves nothing, so the rows checked at
// the end are written by the pipeline itself.
TEST(PipelineRunTest, ModelFreeRunThroughGraphImportAndFinalize) {
  media::testing::ToolBundle bundle;
  bundle.use_system_tools();
  JobsHarness h;
  h.library.add_video("v1");
  // The pending status makes a wrong promotion visible at the end, and the title is the text the
  // finish notification is expected to quote.
  h.library.run("UPDATE videos SET status = 'pending', title = 'Clip One' WHERE id = 'v1'");
  auto node_seams = std::make_shared<scheduler::NodeSeams>();
  // With the real task in place the run must produce an actual proxy file, whose existence is
  // checked after the run.
  node_seams->proxy_task = steps::run_proxy_task;
  h.services.node_seams = node_seams;
  // The seam is told whether the run needs a proxy. The options are used here just as
  // model_free_options() returns them, so this also checks that they ask for one.
  h.services.seams.steps.metadata = [](bool needs_proxy) {
    EXPECT_TRUE(needs_proxy);
    return std::make_shared<ScriptedStep>("Metadata", probe_metadata);
  };
  h.thumbnail_body = [&](scheduler::IngestionContext& context) -> Status {
    // Only the path is recorded; this body writes no image.
    context.outputs->thumbnail_path.set((h.data.path() / "thumb.jpg").string());
    return ok();
  };
  // Both values are taken inside the import body because the owner row is gone once the run ends.
  // They are declared before the run starts, as the body writes to them by reference.
  std::optional<std::string> imported_proxy;
  std::string runner_during_import;
  h.import_body = [&](const std::string&, records::IngestionOutputs& outputs,
                      JobSeams::SaveProgress progress) -> Status {
    imported_proxy = outputs.proxy_path.get();
    // If the query yields no value, "none" is stored, so the later comparison fails with readable
    // text instead of stopping inside the import.
    runner_during_import = h.library.pool()
                               .fetch_scalar<std::string>("SELECT process FROM video_run_owners WHERE video_id = 'v1'")
                               .value_or("none");
    progress(1, 2);
    progress(2, 2);
    return ok();
  };
  auto pipeline = h.start();
  base::ScopedConsoleCapture console;
  auto result = pipeline->run_local_pipeline_with_bundle_import(
      clip().string(), "v1", testing::model_free_options(), std::nullopt, false);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, R"({"status":"queued","videoId":"v1"})");
  // Background work has to finish before messages, notifications and rows are read, or the checks
  // below would race with it.
  pipeline->wait_for_background_tasks();

  // The graph's announcements and the nodes' updates go through the progress
  // coalescer, which keeps the newest of a burst; all of them arrive before
  // the lifecycle's own updates.
  const auto seen = h.messages();
  EXPECT_TRUE(in_order(seen, {"Initializing...", "Proxy generation complete", "Saving results...",
                              "Persisting embeddings...", "Keeping models warm...", "Done"}))
      << fmt::format("{}", fmt::join(seen, " | "));
  // Were this message missing, the loop below would check nothing; the in_order check above has
  // already reported that case.
  const auto saving = std::find(seen.begin(), seen.end(), "Saving results...");
  for (auto it = saving; it != seen.end(); ++it) {
    // rfind with position 0 can match only at the start, so it is a prefix test: any text
    // beginning with "Queued" gives 0 and fails. The other two messages are compared whole.
    EXPECT_TRUE(it->rfind("Queued", 0) != 0 && *it != "Executing pipeline..." &&
                *it != "Initializing pipeline...")
        << *it;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Done"), 1);
  EXPECT_EQ(h.statuses().back().phase, "completed");
  EXPECT_FALSE(h.any_phase("failed"));
  ASSERT_TRUE(imported_proxy);
  EXPECT_TRUE(fs::exists(*imported_proxy));
  // The count is asserted, not just expected, because the next line indexes the first
  // notification.
  ASSERT_EQ(h.events->notifications().size(), 1u);
  EXPECT_EQ(h.events->notifications()[0].body, "Finished processing \"Clip One\"");
  // The strict cleanup line is expected once in the canceled and failed runs further down. A
  // successful run takes the other branch and prints the line about warm models.
  EXPECT_EQ(testing::count_lines(console.out(), "[Ingestion] Running strict post-video cleanup"), 0);
  EXPECT_NE(console.out().find("[Ingestion] Keeping models warm after successful video v1"),
            std::string::npos);

  auto row = h.library.pool().fetch_one(
      "SELECT completed_phases, ingestion_performance, status FROM videos WHERE id = 'v1'");
  ASSERT_TRUE(row);
  // The column holds JSON text: an object that maps a phase name to a percentage.
  const auto phases = nlohmann::json::parse(*row->get<std::string>("completed_phases"));
  EXPECT_EQ(phases["completed"], 100);
  EXPECT_GE(phases["finalizing"].get<int>(), 95);
  EXPECT_FALSE(phases.contains("pending"));
  // Apart from "finalizing", stored percentages must be multiples of 5: 35 passes since 35 % 5 is
  // 0, while 37 leaves 2 and fails with its phase name printed.
  for (const auto& [key, value] : phases.items()) {
    if (key != "finalizing") {
      EXPECT_EQ(value.get<int>() % 5, 0) << key;
    }
  }
  const auto performance = nlohmann::json::parse(*row->get<std::string>("ingestion_performance"));
  EXPECT_FALSE(performance["phases"].empty());
  // The clip is cut at 2 s, but the container's duration need not be exactly that, so a lower
  // bound is used instead of equality.
  EXPECT_EQ(performance["mediaDurationSeconds"].get<double>() > 1.9, true);
  // Nothing searchable was asked for: the video is not promoted.
  EXPECT_EQ(*row->get<std::string>("status"), "pending");
  // While it ran, other processes could see that this one runs the video;
  // the record goes with the run.
  EXPECT_EQ(runner_during_import, queue::this_process().text());
  // A failed query gives -1, which cannot be mistaken for an empty table.
  EXPECT_EQ(h.library.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM video_run_owners").value_or(-1), 0);
  // The run's entries are gone once it ended.
  EXPECT_FALSE(pipeline->jobs()->contains("v1"));
  // A leftover flag would outlive its run under the same video id, so both the job entry and the
  // flag have to be gone.
  EXPECT_FALSE(pipeline->cancel_flags()->contains("v1"));
}

// Where the cancel request is sent, listed in the order a run gets there. Each value is acted on
// by one of the hooks set in the test below. The two import values differ in the import's answer
// after the cancel: success for kImportLanded, an error for kImportRefused.
enum class CancelPoint { kBeforeFlag, kPreparation, kGraph, kImportLanded, kImportRefused, kFinalizing };

// Runs one job per cancel point and expects the same ending from each: a cancellation error, a
// last status of "canceled", one cleanup line, no "failed" phase and no promotion.
TEST(PipelineRunTest, CancelAtEveryStageEndsCanceledWithOneCleanup) {
  const std::vector<std::pair<const char*, CancelPoint>> points = {
      {"before the flag", CancelPoint::kBeforeFlag}, {"preparation", CancelPoint::kPreparation},
      {"graph", CancelPoint::kGraph},                {"import landed", CancelPoint::kImportLanded},
      {"import refused", CancelPoint::kImportRefused}, {"finalizing", CancelPoint::kFinalizing},
  };
  for (const auto& [label, point] : points) {
    SCOPED_TRACE(label);
    // Each point gets a new harness, so statuses, the import counter and the database start empty
    // and nothing carries over from the point before.
    JobsHarness h;
    h.library.add_video("v1");
    auto node_seams = std::make_shared<scheduler::NodeSeams>();
    // Every model is reported as ready, so turning chapters on below does not depend on which
    // models the machine has.
    node_seams->ensure_model = [](scheduler::IngestionContext&, zarvo::ai::ModelType) { return ok(); };
    h.services.node_seams = node_seams;
    for (auto* factory : {&h.services.seams.steps.smart_chapters, &h.services.seams.steps.chapter_processing,
                          &h.services.seams.steps.indexing}) {
      *factory = [] { return std::make_shared<ScriptedStep>("unused", nullptr); };
    }
    h.services.seams.steps.smart_chapters = [] { return std::make_shared<ScriptedStep>("Smart Chapters", nullptr); };
    h.services.seams.steps.chapter_processing = [] {
      return std::make_shared<ScriptedStep>("Chapter Processing", nullptr);
    };
    h.services.seams.steps.indexing = [] { return std::make_shared<ScriptedStep>("Indexing", nullptr); };
    // The harness is captured by reference and h.pipeline is read only when a hook fires. That
    // matters because the hooks are installed before start().
    auto cancel = [&h] { h.pipeline->cancel_job("v1"); };
    if (point == CancelPoint::kBeforeFlag) {
      // Installed for this point alone. After canceling it returns an empty optional, meaning
      // there is no package to reuse, so the run goes on and has to notice the cancel by itself.
      h.services.seams.load_reusable_derived_package =
          [cancel](const std::string&, const std::string&, const records::IngestionOptions&) {
            cancel();
            return std::optional<records::ResolvedDerivedIngestionPackage>();
          };
    }
    h.services.seams.clear_analysis_results = [&, point](const db::DbPool&, std::string_view,
                                                         const records::IngestionOptions&) -> Status {
      // The hook still returns ok() after canceling. The run must therefore end through its own
      // cancel check and not through a failing step.
      if (point == CancelPoint::kPreparation) cancel();
      return ok();
    };
    h.thumbnail_body = [&, point](scheduler::IngestionContext& context) -> Status {
      if (point != CancelPoint::kGraph) return ok();
      cancel();
      // The step reports the cancellation only if cancel_job has already reached this context's
      // token. Otherwise it succeeds and the run would carry on to the import, which the import
      // count below would show.
      if (context.cancel.is_cancelled()) return make_error("Canceled by user");
      return ok();
    };
    h.import_body = [&, point](const std::string&, records::IngestionOutputs&, JobSeams::SaveProgress) -> Status {
      if (point == CancelPoint::kImportLanded) cancel();
      // Here the import itself fails after the cancel. The run must still be reported as canceled,
      // although an error came back from a step.
      if (point == CancelPoint::kImportRefused) {
        cancel();
        return make_error("Job was canceled");
      }
      return ok();
    };
    h.vectors_body = [&, point]() -> Status {
      // This body runs after the import, which is why one import is expected for this point too.
      if (point == CancelPoint::kFinalizing) cancel();
      return ok();
    };
    auto pipeline = h.start();
    auto options = testing::model_free_options();
    // The video path is made up, so the proxy step is switched off. Chapters are switched on so
    // that the graph has the scripted chapter steps to go through.
    options.use_proxy = false;
    options.chapters = true;
    base::ScopedConsoleCapture console;
    auto result = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                                  std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_cancellation_error(result.error())) << result.error().message();
    // Exactly one line is wanted: 0 would mean the cancel path skipped the cleanup, 2 that two
    // places both ran it.
    EXPECT_EQ(testing::count_lines(console.out(), "[Ingestion] Running strict post-video cleanup for v1"), 1);
    EXPECT_FALSE(h.any_phase("failed"));
    EXPECT_EQ(h.statuses().back().phase, "canceled");
    EXPECT_EQ(h.statuses().back().message, "Canceled by user");
    EXPECT_FALSE(pipeline->jobs()->contains("v1"));
    // The last three points are reached only once the import has been called, so they expect a
    // count of 1. The first three, such as kGraph, must stop the run before it and expect 0.
    const bool imported = point == CancelPoint::kImportLanded || point == CancelPoint::kImportRefused ||
                          point == CancelPoint::kFinalizing;
    EXPECT_EQ(h.imports.load(), imported ? 1 : 0);
    // A cancelled run is never promoted.
    EXPECT_EQ(*h.library.pool().fetch_scalar<std::string>("SELECT status FROM videos WHERE id = 'v1'"),
              "pending");
  }
}

// Asking for siglip makes the run prepare that model, and the seam makes this fail. The short
// error from the seam must come out as the longer text for the user, in the result, the last
// status and the console.
TEST(PipelineRunTest, FailuresOutsideTheGraphReportFailed) {
  JobsHarness h;
  h.library.add_video("v1");
  h.services.seams.prepare_siglip_for_ingestion = [] {
    return Status(make_error("model missing and auto-download is disabled"));
  };
  auto pipeline = h.start();
  auto options = testing::model_free_options();
  options.siglip = true;
  base::ScopedConsoleCapture console;
  auto result = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", options,
                                                                std::nullopt, false);
  ASSERT_FALSE(result);
  const std::string text =
      "SigLIP requires SigLIP model, but auto-download is disabled. Please enable auto-download in "
      "Settings > AI Models or download the SigLIP model manually.";
  EXPECT_EQ(result.error().message(), text);
  EXPECT_EQ(h.statuses().back().phase, "failed");
  // The status carries the same text as the result with "Error: " in front; the result itself has
  // no prefix.
  EXPECT_EQ(h.statuses().back().message, "Error: " + text);
  EXPECT_EQ(testing::count_lines(console.out(), "[Ingestion] Running strict post-video cleanup"), 1);
  // The three escaped bytes are the UTF-8 form of the warning sign U+26A0. The space after them
  // also ends the last hex escape, which would otherwise take in any hex digits that followed.
  EXPECT_NE(console.err().find("[Ingestion] \xE2\x9A\xA0 " + text), std::string::npos);
  // The coalescer may still be holding the newest update, so it is flushed before the recorded
  // events are read.
  pipeline->coalescer()->flush_all();
  const auto progress = h.events->events_named("processing-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["log"],
            "model_unavailable: visual search auto-download disabled and model missing");
}

// --- reruns keep the earlier scenes and faces until their import ----------------

class RerunTest : public ::testing::Test {
 protected:
  // Gives v1 the state of an earlier analysis: three scenes and one face. An ASSERT that fails in
  // here leaves only this helper, so the calling test would go on.
  static void seed(db::DbPool& pool) {
    ASSERT_TRUE(pool.execute("INSERT INTO videos (id, file_path, file_name) VALUES ('v1', '/videos/v1.mp4', 'v1.mp4')"));
    for (int i = 0; i < 3; ++i) {
      // The scenes are 20 s long and adjoin: i = 0 gives 0 to 20, and i = 2 gives old-scene-2 from
      // 40 to 60.
      ASSERT_TRUE(pool.execute(
          "INSERT INTO scenes (id, video_id, start_time, end_time) VALUES (?, 'v1', ?, ?)",
          "old-scene-" + std::to_string(i), 20.0 * i, 20.0 * (i + 1)));
    }
    ASSERT_TRUE(pool.execute(
        "INSERT INTO face_appearances (id, video_id, timestamp) VALUES ('old-face', 'v1', 10.0)"));
  }

  // Returns the ids of v1's rows in sorted order, so results can be compared directly with a
  // literal list. The table name is formatted into the text because SQL placeholders cannot stand
  // for identifiers; callers pass literals. A failed query gives an empty list.
  static std::vector<std::string> ids(db::DbPool& pool, const char* table) {
    auto rows = pool.fetch_all(fmt::format("SELECT id FROM {} WHERE video_id = 'v1' ORDER BY id", table));
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(*r.get<std::string>(0));
    }
    return out;
  }

  // A pipeline over `pool` whose visual node appends a face batch while it
  // runs and then does what `visual_end` says.
  static PipelineServices services_for(db::DbPool pool, std::function<Status()> visual_end,
                                       std::vector<std::string>* flags_seen) {
    PipelineServices s;
    s.pool = pool;
    s.resource_manager = scheduler::testing::resource_manager_for(16, 8);
    auto seams = std::make_shared<scheduler::NodeSeams>();
    // The proxy, model and prescan hooks succeed at once, which leaves the visual node below as
    // the one that touches the database and fills the outputs.
    seams->proxy_task = [](scheduler::IngestionContext&, const std::string&) { return ok(); };
    seams->ensure_model = [](scheduler::IngestionContext&, zarvo::ai::ModelType) { return ok(); };
    seams->run_moment_prescan_inner = [](scheduler::IngestionContext&, const records::IngestionOptions&,
                                         const std::string&) { return ok(); };
    // The lambda outlives this function, so it keeps its own copies of the pool and of visual_end.
    // flags_seen stays a plain pointer: it may be null, and otherwise the caller's vector must
    // live until the run is over.
    seams->run_optimized_pipeline_inner = [pool, visual_end, flags_seen](
                                              scheduler::IngestionContext& context,
                                              const records::IngestionOptions&) mutable -> Status {
      if (flags_seen) {
        // Both context fields are negative, so they are inverted for the text:
        // skip_stored_scene_resume set to true prints as resume=false.
        flags_seen->push_back(fmt::format("resume={} faces={}", !context.skip_stored_scene_resume,
                                          !context.ignore_stored_faces));
      }
      // The batch goes in before visual_end() so that a failure or kill finds it already in the
      // table. OR REPLACE is needed because a killed run leaves this id behind and the next run on
      // the same library inserts it again.
      ZARVO_TRY(pool.execute(
          "INSERT OR REPLACE INTO face_appearances (id, video_id, timestamp) VALUES ('run-batch-face', 'v1', 1.0)"));
      // An error from visual_end leaves the node here, before any scene or face has been put in
      // the outputs.
      ZARVO_TRY(visual_end());
      // Two scenes, 0 to 30 and 30 to 60, so that a finished rerun differs from the three seeded
      // ones in count as well as in ids.
      for (int i = 0; i < 2; ++i) {
        records::Scene scene;
        scene.start_time = 30.0 * i;
        scene.end_time = 30.0 * (i + 1);
        context.outputs->scenes.push_back(scene);
      }
      records::FaceAppearance face;
      face.id = "new-face";
      face.timestamp = 2.0;
      context.outputs->face_appearances.push_back(face);
      return ok();
    };
    s.node_seams = seams;
    s.seams.steps.metadata = [](bool) { return std::make_shared<ScriptedStep>("Metadata", nullptr); };
    s.seams.steps.thumbnail = [] { return std::make_shared<ScriptedStep>("Thumbnail", nullptr); };
    s.seams.steps.indexing = [] { return std::make_shared<ScriptedStep>("Indexing", nullptr); };
    // Removes just this run's batch and leaves the seeded face alone. After a failed graph, the
    // test expects old-face to be the sole face row.
    s.seams.discard_run_face_batches = [pool](scheduler::IngestionContext&) mutable {
      (void)pool.execute("DELETE FROM face_appearances WHERE id = 'run-batch-face'");
    };
    // The import replaces the video's scenes and faces in one transaction.
    s.seams.save_result_bundle = [pool](const std::string& id, const std::string&,
                                        std::shared_ptr<records::IngestionOutputs> outputs,
                                        const records::IngestionOptions&, JobSeams::SaveProgress) -> Status {
      // The deletes and inserts take effect together at commit(). A statement that fails returns
      // early through ZARVO_TRY and never gets there, so the earlier rows are not given up for a
      // half-written set.
      ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
      ZARVO_TRY(tx.execute("DELETE FROM scenes WHERE video_id = ?", id));
      // Every face of the video goes, including run-batch-face from this run or a killed one. Only
      // the faces in the outputs are then written back.
      ZARVO_TRY(tx.execute("DELETE FROM face_appearances WHERE video_id = ?", id));
      const auto scenes = outputs->scenes.snapshot();
      for (std::size_t i = 0; i < scenes.size(); ++i) {
        ZARVO_TRY(tx.execute("INSERT INTO scenes (id, video_id, start_time, end_time) VALUES (?, ?, ?, ?)",
                             "new-scene-" + std::to_string(i), id, scenes[i].start_time,
                             scenes[i].end_time));
      }
      for (const auto& face : outputs->face_appearances.snapshot()) {
        ZARVO_TRY(tx.execute("INSERT INTO face_appearances (id, video_id, timestamp) VALUES (?, ?, ?)",
                             face.id, id, face.timestamp));
      }
      return tx.commit();
    };
    return s;
  }

  // Scene and face detection are what bring the visual node into the run. The proxy is off because
  // most callers pass a path with no file behind it.
  static records::IngestionOptions visual_options() {
    auto o = testing::model_free_options();
    o.use_proxy = false;
    o.scene_detection = true;
    o.face_detection = true;
    return o;
  }
};

// The child half of the killed-rerun test below, which starts this same program with a filter for
// this test and the library's path in the environment. In an ordinary run the variable is unset
// and the test is skipped.
TEST_F(RerunTest, KilledChildHelper) {
  const char* db_path = std::getenv("ZARVO_JOBS_KILL_DB");
  if (!db_path) GTEST_SKIP() << "runs only as the child of KilledRerunKeepsEarlierScenesAndFaces";
  // Opens the parent's own database file, so whatever the child wrote before dying can be read by
  // the parent afterwards.
  auto pool = db::DbPool::create(db_path, db::library_connection_options(), {});
  ASSERT_TRUE(pool) << pool.error().message();
  auto pipeline = IngestionPipeline::create(services_for(*pool, [] {
    // SIGKILL cannot be caught, so no destructor or failure path runs after it. The return is
    // there to give the lambda its type.
    std::raise(SIGKILL);
    return ok();
  }, nullptr));
  (void)pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", visual_options(),
                                                        std::nullopt, true);
  // Reached only if the run came back, for instance because the visual node was never called.
  ADD_FAILURE() << "the child was not killed";
}

// Three reruns in a row on one library: a graph failure, a killed process and a success. The order
// matters, since each block starts from the rows the one before left, and the last must also clear
// what the killed run left behind.
TEST_F(RerunTest, FailedAndKilledRerunsKeepEarlierScenesAndFaces) {
  zarvo::testing::ScratchLibrary library;
  db::DbPool& pool = library.pool();
  seed(pool);
  const auto old_scenes = ids(pool, "scenes");

  {  // The graph fails.
    auto pipeline = IngestionPipeline::create(
        services_for(pool, [] { return Status(make_error("decoder crashed")); }, nullptr));
    base::ScopedConsoleCapture console;
    auto result = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1",
                                                                  visual_options(), std::nullopt, true);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("decoder crashed"), std::string::npos);
  }
  EXPECT_EQ(ids(pool, "scenes"), old_scenes);
  EXPECT_EQ(ids(pool, "face_appearances"), std::vector<std::string>{"old-face"});

  {  // The process dies mid-graph.
    // On Linux this link names the running program, so the child is the same binary whatever the
    // working directory or argv[0] was.
    platform::process::Command child(fs::read_symlink("/proc/self/exe").string());
    // The filter keeps the child to the helper test, and the timeout keeps a child that hangs from
    // holding up the whole suite.
    child.arg("--gtest_filter=RerunTest.KilledChildHelper")
        .env("ZARVO_JOBS_KILL_DB", library.db_path().string())
        .timeout(std::chrono::seconds(120));
    auto output = child.run();
    ASSERT_TRUE(output) << output.error().message();
    // A child that skipped the helper or merely failed it would exit normally, so the signal shows
    // that it died inside the visual node.
    EXPECT_EQ(output->status.signal(), SIGKILL);
  }
  EXPECT_EQ(ids(pool, "scenes"), old_scenes);
  // The killed run's own batch stays behind (nothing ran its failure path);
  // the next import replaces it with the rest.
  EXPECT_EQ(ids(pool, "face_appearances"), (std::vector<std::string>{"old-face", "run-batch-face"}));

  {  // A whole-video rerun succeeds: from 0 s, and exactly its own rows.
    std::vector<std::string> flags;
    auto pipeline = IngestionPipeline::create(services_for(pool, [] { return ok(); }, &flags));
    base::ScopedConsoleCapture console;
    auto result = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1",
                                                                  visual_options(), std::nullopt, true);
    ASSERT_TRUE(result) << result.error().message();
    // A single entry also shows that the visual node ran once. Neither the stored scenes nor the
    // stored faces were to be used.
    EXPECT_EQ(flags, std::vector<std::string>{"resume=false faces=false"});
  }
  EXPECT_EQ(ids(pool, "scenes"), (std::vector<std::string>{"new-scene-0", "new-scene-1"}));
  EXPECT_EQ(ids(pool, "face_appearances"), std::vector<std::string>{"new-face"});
}

// Visual options use Indexing and OptimizedPipeline but not Transcription, so the rerun must drop
// the first two partial checkpoints and leave the third for a later run that does transcribe.
TEST_F(RerunTest, ForcedRerunClearsTheCheckpointsOfItsStepsOnly) {
  zarvo::testing::ScratchLibrary library;
  db::DbPool& pool = library.pool();
  seed(pool);
  for (const char* step : {"Indexing", "OptimizedPipeline", "Transcription"}) {
    // The ids are the video id and the step name joined, such as v1_Indexing, which lets ids()
    // show which steps are left.
    ASSERT_TRUE(pool.execute("INSERT INTO ingestion_step_checkpoints (id, video_id, step_name, status) "
                             "VALUES (?, 'v1', ?, 'partial')",
                             fmt::format("v1_{}", step), step));
  }
  auto pipeline = IngestionPipeline::create(services_for(pool, [] { return ok(); }, nullptr));
  base::ScopedConsoleCapture console;
  auto result = pipeline->run_local_pipeline_with_bundle_import("/videos/v1.mp4", "v1", visual_options(),
                                                                std::nullopt, true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(ids(pool, "ingestion_step_checkpoints"), std::vector<std::string>{"v1_Transcription"});
  EXPECT_NE(console.out().find("[Ingestion] Cleared checkpoints for steps: [\"Indexing\", \"OptimizedPipeline\"]"),
            std::string::npos)
      << console.out();
}

// An empty file and a missing one must both fail with ffprobe's error in the result, and neither
// may cost the video its earlier scenes and faces.
TEST_F(RerunTest, UnreadableVideoFailsWithTheProbeTextAndKeepsEarlierAnalysis) {
  media::testing::ToolBundle bundle;
  bundle.use_system_tools();
  zarvo::testing::ScratchLibrary library;
  db::DbPool& pool = library.pool();
  seed(pool);
  const auto old_scenes = ids(pool, "scenes");
  zarvo::testing::TempDir dir;
  const fs::path empty = dir.path() / "empty.mp4";
  { std::ofstream(empty).flush(); }
  for (const fs::path& file : {empty, dir.path() / "missing.mp4"}) {
    SCOPED_TRACE(file.string());
    auto services = services_for(pool, [] { return ok(); }, nullptr);
    // Replaces the metadata step from services_for, which has no body, with one that really probes
    // the file. The visual node would succeed, so the failure has to come from the probe.
    services.seams.steps.metadata = [](bool) {
      return std::make_shared<ScriptedStep>("Metadata", probe_metadata);
    };
    auto pipeline = IngestionPipeline::create(services);
    base::ScopedConsoleCapture console;
    auto result = pipeline->run_local_pipeline_with_bundle_import(file.string(), "v1",
                                                                  visual_options(), std::nullopt, true);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("ffprobe strict probe failed"), std::string::npos)
        << result.error().message();
    // Checked inside the loop, so the second file is also known to start from the seeded rows.
    EXPECT_EQ(ids(pool, "scenes"), old_scenes);
    EXPECT_EQ(ids(pool, "face_appearances"), std::vector<std::string>{"old-face"});
  }
}

}  // namespace
}  // namespace zarvo::ingestion::jobs
