/*
 * Runs the object enrichment task against a migrated database, a scripted vision model and
 * recorded events, and then looks at the rows, logs and messages it leaves. The task makes sure
 * that a model is ready, gets a frame for each queued job from the cache or by extraction, asks
 * the model, parses the replies and replaces the video's earlier rows of its own source. Trouble
 * with one job or with storing the rows ends in a warning, while a model that cannot be made ready
 * fails the run. The tests share the fixture's context and services, so replies and jobs have to
 * be set before run() is called.
 */
#include "ingestion/steps/object_enrichment_task.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "db/state.h"
#include "ingestion/scheduler/scheduler_test_support.h"
#include "ingestion/steps/object_enrichment_helpers.h"
#include "ingestion/steps/object_enrichment_test_support.h"

namespace zarvo::ingestion::steps {
namespace {

using scheduler::testing::expect_ok;
using scheduler::testing::MigratedDb;
using testing::ManagerRig;
using testing::resolution_of;
using testing::ScriptedVision;

// The log target under which the task's messages are collected; lines logged under other targets
// do not reach the comparisons.
constexpr std::string_view kTarget = "zarvo::ingestion::steps::object_enrichment";

records::SceneObjectSignal seed(std::string label) {
  records::SceneObjectSignal s;
  s.label = std::move(label);
  return s;
}

// At least one seed is needed: without objects build_object_enrichment_job returns no job, and the
// result is dereferenced here. All jobs get scene index 0 and differ by their frame time.
records::ObjectEnrichmentJob job(double at, std::vector<std::string> seeds,
                               std::optional<std::string> description = std::nullopt) {
  std::vector<records::SceneObjectSignal> objects;
  for (auto& label : seeds) objects.push_back(seed(std::move(label)));
  return *build_object_enrichment_job(0, std::move(description), std::move(objects), at);
}

class ObjectEnrichmentTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets up rows that must go and rows that must stay. det-old and trk-old belong to video-1 and
    // to this source, so a run replaces them. det-detector names no source and the others belong
    // to video-2. The flag is cleared last, so a later 1 comes from the task and not from these
    // inserts.
    db_.run(R"(
      INSERT INTO video_object_detections (id, video_id, label, confidence) VALUES
        ('det-detector', 'video-1', 'person', 0.9);
      INSERT INTO video_object_detections (id, video_id, label, confidence, source) VALUES
        ('det-old', 'video-1', 'cup', 0.9, 'zarvo_object_enrichment'),
        ('det-other-video', 'video-2', 'cup', 0.9, 'zarvo_object_enrichment');
      INSERT INTO video_object_tracks (id, video_id, label, confidence, source) VALUES
        ('trk-old', 'video-1', 'cup', 0.9, 'zarvo_object_enrichment'),
        ('trk-other-video', 'video-2', 'cup', 0.9, 'zarvo_object_enrichment');
      UPDATE graph_build_state SET dirty = 0;
    )");
    context_ = scheduler::testing::make_context();
    context_->db_pool = db_.pool();
    // Starts with a model already loaded and hot, so the tests that keep this state need neither a
    // resolver answer nor a load.
    vision_->current = {"hot", std::string("vision.gguf"), std::nullopt, true};
    services_.vision = vision_;
    services_.model_manager = rig_.manager;
    services_.model_store = rig_.store;
    // Stands in for frame extraction. The time is recorded before the failure branch, so failed
    // attempts are listed in extracted_ too. Times from 7.0 up fail; below that the text names the
    // whole second, so 2.0 gives frame@2.
    services_.extract_frame = [this](std::string_view path, double at) -> Result<std::string> {
      extracted_.push_back(at);
      EXPECT_EQ(path, context_->video_path);
      if (at >= 7.0) return make_error("Failed to extract frame");
      return "frame@" + std::to_string(static_cast<int>(at));
    };
  }

  Status run() { return run_object_enrichment_task(*context_, services_); }

  // Reads the first column of each row as text. A query needs ORDER BY for a fixed order, and a
  // number has to be turned into text in the SQL.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : expect_ok(db_.pool().fetch_all(sql))) {
      out.push_back(expect_ok(row.get<std::string>(std::size_t{0})));
    }
    return out;
  }
  std::int64_t dirty() {
    return expect_ok(db_.pool().fetch_scalar<std::int64_t>(
        "SELECT dirty FROM graph_build_state WHERE video_id = 'video-1'"));
  }
  // Joins message and percentage as message@percent, so one comparison checks texts, numbers and
  // order. Each event must carry a progress number.
  std::vector<std::string> progress_messages() {
    std::vector<std::string> out;
    for (const auto& e : rig_.events->events_named("ingestion-progress")) {
      out.push_back(e.payload["message"].get<std::string>() + "@" +
                    std::to_string(e.payload["progress"].get<int>()));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the context and the services go before the rig and
  // the database they use.
  MigratedDb db_;
  ManagerRig rig_;
  std::shared_ptr<ScriptedVision> vision_ = std::make_shared<ScriptedVision>();
  ObjectEnrichmentServices services_;
  std::shared_ptr<scheduler::IngestionContext> context_;
  std::vector<double> extracted_;
};

TEST_F(ObjectEnrichmentTaskTest, NoJobsStillReplacesTheSourcesRows) {
  // Progress events go out through the job's app handle, so the test has to connect it to the
  // rig's recorder.
  context_->app_handle = rig_.app;
  ASSERT_TRUE(run());
  EXPECT_EQ(progress_messages(),
            (std::vector<std::string>{"Running object enrichment...@0", "Object enrichment complete@100"}));
  // An empty result still replaces: the video's old rows of this source are deleted and nothing
  // takes their place. Rows of another source or another video are untouched.
  EXPECT_EQ(column("SELECT id FROM video_object_detections ORDER BY id"),
            (std::vector<std::string>{"det-detector", "det-other-video"}));
  EXPECT_EQ(column("SELECT id FROM video_object_tracks ORDER BY id"),
            (std::vector<std::string>{"trk-other-video"}));
  // The graph is marked for rebuilding even though no new object was stored.
  EXPECT_EQ(dirty(), 1);
  // The model was loaded: one status report, no resolution.
  auto status = rig_.events->events_named("engine-status-update");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload.dump(),
            R"({"coldStartReason":null,"engine":"object-enrichment","isRunning":true,)"
            R"("loadedModel":"vision.gguf","warmState":"hot"})");
  EXPECT_EQ(rig_.resolver->calls, 0);
}

TEST_F(ObjectEnrichmentTaskTest, JobsAreDescribedParsedAndStored) {
  // With a frame for 1.0 already in the cache, the first job needs no extraction.
  context_->frame_cache.insert(1.0, "cached frame");
  // The times are deliberately not sorted: 7.0 comes third, so the checks below can tell job order
  // from time order.
  context_->outputs->object_enrichment_jobs.replace(
      {job(1.0, {"mic", "mic"}, "  A desk. "), job(2.0, {"chair"}), job(7.0, {"lamp"}),
       job(3.0, {"cup"}), job(4.0, {"cup"}), job(5.0, {"pen"})});
  // One reply is used per request, and the job at 7.0 makes none, so the third reply belongs to
  // 3.0. In turn they are fenced JSON, JSON after some words, plain prose, an error and an empty
  // list. The first also uses name and bbox in place of label and normalized_box; the second gives
  // its object as a bare string.
  vision_->replies = {
      std::vector<std::string>{
          R"(```json
{"objects": [{"label": "Microphone", "track_id": "t1", "confidence": 0.9, "attributes": ["Black"]},
             {"name": "desk", "bbox": [0, 0, 1, 1]}], "topics": ["studio"]}
```)"},
      std::vector<std::string>{R"(Sure: {"objects": ["chair"]})"},
      std::vector<std::string>{"I see a cup but no JSON here."},
      make_error("server went away"),
      std::vector<std::string>{},
  };
  // A job queued while the node runs is dropped with the rest.
  vision_->during_request = [this] {
    // The request is already counted when this hook runs, so a size of 1 means during the first
    // request. The condition keeps the hook from queueing a job at every request.
    if (vision_->requests.size() == 1) context_->outputs->object_enrichment_jobs.push_back(job(9.0, {"x"}));
  };
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run());

  // Job 7.0 had no frame: five requests, one per other job, in job order.
  ASSERT_EQ(vision_->requests.size(), 5u);
  // 1.0 is missing because the cache had it, and 7.0 is listed because it was tried.
  EXPECT_EQ(extracted_, (std::vector<double>{2.0, 7.0, 3.0, 4.0, 5.0}));
  const auto& first = vision_->requests[0];
  ASSERT_EQ(first.images.size(), 1u);
  EXPECT_EQ(std::string(first.images[0].begin(), first.images[0].end()), "cached frame");
  // The untrimmed description goes in on this side as well, since the prompt helper does the
  // trimming. The next check spells out the result.
  EXPECT_EQ(first.prompt, object_enrichment_vision_prompt("  A desk. ", job(1.0, {"mic", "mic"}).objects));
  EXPECT_NE(first.prompt.find("Prior scene context: A desk.\nSeed object hints: mic, mic\n"),
            std::string::npos);
  EXPECT_EQ(first.options.max_tokens, 320u);
  // Compared with float literals: 0.1f and the double 0.1 are different numbers, so a double here
  // would not be equal.
  EXPECT_EQ(first.options.temperature, 0.1f);
  EXPECT_EQ(first.options.top_p, 0.9f);
  EXPECT_EQ(first.options.max_image_side, 384u);
  EXPECT_EQ(std::string(vision_->requests[1].images[0].begin(), vision_->requests[1].images[0].end()),
            "frame@2");
  // Extracted frames stay in the job's cache.
  ASSERT_TRUE(context_->frame_cache.get(2.0));
  EXPECT_EQ(*context_->frame_cache.get(2.0), "frame@2");
  // A failed extraction leaves no entry behind, not even an empty one.
  EXPECT_FALSE(context_->frame_cache.contains(7.0));

  // One line for each job that gave nothing, in job order, with the time to three decimals. None
  // of these failures stops the jobs after it.
  EXPECT_EQ(logs.sink().messages_for(kTarget),
            (std::vector<std::string>{
                "[ObjectEnrichment] Missing frame bytes for video video-1 at 7.000s",
                "[ObjectEnrichment] No structured object output for video video-1 at 3.000s",
                "[ObjectEnrichment] Failed at video video-1 4.000s: server went away",
                "[ObjectEnrichment] No structured object output for video video-1 at 5.000s"}));

  // The first reply yields two objects and the second one. The old cup is gone, and neither the
  // prose about a cup nor the seed labels produced a row.
  EXPECT_EQ(column("SELECT label FROM video_object_detections WHERE source = "
                   "'zarvo_object_enrichment' AND video_id = 'video-1' ORDER BY label"),
            (std::vector<std::string>{"chair", "desk", "microphone"}));
  auto mic = expect_ok(db_.pool().fetch_one(
      "SELECT d.confidence, d.start_time, d.attributes_json, t.track_key FROM video_object_detections d "
      "JOIN video_object_tracks t ON t.id = d.track_id WHERE d.label = 'microphone'"));
  EXPECT_EQ(expect_ok(mic.get<double>("confidence")), 0.9);
  // The reply gave no time, so the object starts at its job's frame time, 1.0.
  EXPECT_EQ(expect_ok(mic.get<double>("start_time")), 1.0);
  EXPECT_EQ(expect_ok(mic.get<std::string>("attributes_json")), R"(["black"])");
  EXPECT_EQ(expect_ok(mic.get<std::string>("track_key")), "t1");
  auto desk = expect_ok(db_.pool().fetch_one(
      "SELECT normalized_box_json FROM video_object_detections WHERE label = 'desk'"));
  // The reply's box had whole numbers, [0, 0, 1, 1]; the stored text writes them as decimals.
  EXPECT_EQ(expect_ok(desk.get<std::string>("normalized_box_json")), "[0.0,0.0,1.0,1.0]");
  EXPECT_EQ(column("SELECT id FROM video_object_detections WHERE source <> 'zarvo_object_enrichment' "
                   "OR video_id <> 'video-1' ORDER BY id"),
            (std::vector<std::string>{"det-detector", "det-other-video"}));
  // Adding an empty text turns the count into text, which column() expects. The three tracks are
  // t1 and one each for the desk and the chair, so trk-old is gone.
  EXPECT_EQ(column("SELECT count(*) || '' FROM video_object_tracks WHERE video_id = 'video-1'"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(dirty(), 1);
  // Empty at the end, so the job for 9.0 was thrown away too; its time never shows up in
  // extracted_ either.
  EXPECT_TRUE(context_->outputs->object_enrichment_jobs.snapshot().empty());
}

TEST_F(ObjectEnrichmentTaskTest, PersistenceFailureIsOnlyAWarning) {
  context_->app_handle = rig_.app;
  context_->outputs->object_enrichment_jobs.replace({job(1.0, {"cup"})});
  vision_->replies = {std::vector<std::string>{R"({"objects": ["cup"]})"}};
  // Dropped after the fixture has filled it, so the model part of the run works as usual and the
  // failure comes when the rows are stored.
  db_.run("DROP TABLE video_object_tracks");
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run());
  std::vector<std::string> warnings = logs.sink().messages_for(kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("[ObjectEnrichment] Failed to persist object enrichment for "
                                      "video-1: "))
      << warnings[0];
  // Progress still reaches its final message, so a listener is not left waiting after the warning.
  EXPECT_EQ(progress_messages().back(), "Object enrichment complete@100");
  // The transaction rolled back: the old rows of the source are still there.
  EXPECT_EQ(column("SELECT id FROM video_object_detections WHERE id = 'det-old'"),
            std::vector<std::string>{"det-old"});
}

TEST_F(ObjectEnrichmentTaskTest, WritesGoThroughTheApplicationsWriter) {
  auto state = std::make_shared<db::DbState>();
  context_->app_handle = rig_.app;
  ASSERT_TRUE(rig_.app.manage(state));
  auto writer = expect_ok(db::DbWriter::start(db_.pool()));
  // The handle has to be taken before the writer is moved into the runtime on the next line.
  db::DbWriterHandle handle = writer.handle();
  state->set_runtime(db::DbRuntime{db_.pool(), db_.pool(), handle, std::move(writer)});
  context_->db_pool.reset();  // the job's own pool is not used
  context_->outputs->object_enrichment_jobs.replace({job(1.0, {"cup"})});
  vision_->replies = {std::vector<std::string>{R"({"objects": ["cup"]})"}};
  ASSERT_TRUE(run());
  EXPECT_EQ(column("SELECT label FROM video_object_detections WHERE source = 'zarvo_object_enrichment' "
                   "AND video_id = 'video-1'"),
            std::vector<std::string>{"cup"});

  // A closed writer is a warning too.
  auto closed = expect_ok(db::DbWriter::start(db_.pool()));
  db::DbWriterHandle closed_handle = closed.handle();
  // Stopping the writer closes the queue behind its handle. The new runtime pairs that closed
  // handle with a second writer that is running, so the warning shows that the task sends through
  // the handle.
  closed.stop();
  state->set_runtime(
      db::DbRuntime{db_.pool(), db_.pool(), closed_handle, expect_ok(db::DbWriter::start(db_.pool()))});
  base::ScopedLogCapture logs;
  // The first run emptied the job queue, so no reply is needed. The task still tries to replace
  // the rows, and that is what fails here.
  ASSERT_TRUE(run());
  EXPECT_EQ(logs.sink().messages_for(kTarget),
            std::vector<std::string>{
                "[ObjectEnrichment] Failed to persist object enrichment for video-1: db writer queue is closed"});
}

TEST_F(ObjectEnrichmentTaskTest, Readiness) {
  vision_->current = {"cold", std::nullopt, "model_unloaded", false};
  // An unset resolution or provisioned path means that the rig gets no answer for that step.
  // status_events is the number of status reports expected before the task goes on or gives up.
  struct Case {
    std::optional<Result<model_store::ModelResolution>> resolution;
    std::optional<Result<std::filesystem::path>> provisioned;
    Status load = ok();
    std::string error;  // empty: ready
    std::size_t status_events;
  };
  // The cases stop one stage later each time a stage fails: no model chosen, no resolver answer,
  // no path for the id, and a failed load. A ready model and a missing choice give a second
  // report; the other failures end after the first.
  const std::vector<Case> cases = {
      {resolution_of("vlm-1"), std::filesystem::path("/models/vlm-1.gguf"), ok(), "", 2},
      {resolution_of(std::nullopt), std::nullopt, ok(), kObjectEnrichmentNotReady, 2},
      {std::nullopt, std::nullopt, ok(), "Failed to resolve Vision model: no resolution", 1},
      {resolution_of("vlm-1"), std::nullopt, ok(), "Failed to provision Vision model 'vlm-1': unknown id", 1},
      {resolution_of("vlm-1"), std::filesystem::path("/models/vlm-1.gguf"), make_error("bad gguf"),
       "Failed to load vision model: bad gguf", 1},
  };
  for (const Case& c : cases) {
    // A new rig and a new vision model for each case, so that events, loads and answers do not add
    // up.
    ManagerRig rig;
    if (c.resolution) rig.resolver->answers.emplace(model_store::TaskType::kVision, *c.resolution);
    if (c.provisioned) rig.store->by_id.emplace("vlm-1", *c.provisioned);
    auto vision = std::make_shared<ScriptedVision>();
    vision->load_result = c.load;
    // The copy keeps the fixture's frame extraction and swaps the rest. The context is not given
    // this rig's app handle, so the status events reach the rig through its services.
    ObjectEnrichmentServices services = services_;
    services.vision = vision;
    services.model_manager = rig.manager;
    services.model_store = rig.store;
    Status done = run_object_enrichment_task(*context_, services);
    auto events = rig.events->events_named("engine-status-update");
    ASSERT_EQ(events.size(), c.status_events) << c.error;
    // The warming report goes out before the model is resolved, which is why even the case without
    // a resolver answer has it.
    EXPECT_EQ(events[0].payload.dump(),
              R"({"coldStartReason":"model_unloaded","engine":"object-enrichment","isRunning":false,)"
              R"("loadedModel":"Loading...","warmState":"warming"})");
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(vision->loads, std::vector<std::filesystem::path>{"/models/vlm-1.gguf"});
      // The report names the file alone, while the load above received the whole path.
      EXPECT_EQ(events[1].payload["loadedModel"], "vlm-1.gguf");
      EXPECT_EQ(events[1].payload["isRunning"], true);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      // Among the failures only the missing choice gives two reports. The second takes back the
      // Loading... text by setting the model to null.
      if (c.status_events == 2) {
        EXPECT_EQ(events[1].payload["loadedModel"], nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::ingestion::steps
