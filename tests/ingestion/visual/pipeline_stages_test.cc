/*
 * Runs the pipeline stages against scripted engines: image embedding, vision, faces, the
 * coordinator, face persistence and the replay scan, along with helpers such as reply parsing and
 * crop arithmetic. A typical stage test fills an input channel, drops its sender so that the stage
 * sees the end of the stream, calls the stage on the test's own thread and then drains the output
 * channel. Nobody reads the output while the stage runs, so the results have to fit in the
 * channel's capacity. Several run helpers also require the safety manager's queue depth to be back
 * at zero. Files go to temporary folders and rows to a scratch library.
 */
#include "ingestion/visual/pipeline_stages.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "db/records/library_reads.h"
#include "ingestion/visual/face_persistence.h"
#include "ingestion/visual/pipeline_status.h"
#include "ingestion/visual/replay_image_scan.h"
#include "ingestion/visual/stage_coordinator.h"
#include "pipeline_fakes.h"
#include "platform/shell/app_handle.h"
#include "platform/shell/recording_event_sink.h"
#include "support/files.h"
#include "support/scratch_library.h"
#include "support/status_macros.h"

namespace zarvo::ingestion::visual {
namespace {

using testing::FakeClusterer;
using testing::FakeFaces;
using testing::FakeSiglip;
using testing::FakeTextEmbedder;
using testing::FakeVision;
using testing::solid_jpeg;

// Ends the stream: the channel closes once its last sender is gone.
template <typename S>
void drop_sender(S& sender) {
  // The local takes over the sender and is destroyed on return, which closes the channel even
  // though the caller's variable is still in scope. A stage called on the same thread would
  // otherwise wait for input that can't come.
  S gone = std::move(sender);
}

std::shared_ptr<PipelineSafetyManager> test_safety() {
  // A limit of 1000 is far above what these tests queue, so depth alone doesn't make a stage
  // throttle.
  return PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
}

// Moves the bytes into a read-only shared buffer, so several records can point to one JPEG without
// copying it.
SharedJpeg shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

template <typename T>
StageReceiver<T> stage_rx(typename concurrency::BoundedChannel<T>::Receiver rx,
                          const std::shared_ptr<PipelineSafetyManager>& safety) {
  return StageReceiver<T>(std::move(rx), safety, nullptr);
}

// Takes everything queued, reporting it as the next stage would.
template <typename T>
std::vector<T> drain(typename concurrency::BoundedChannel<T>::Receiver& rx, PipelineSafetyManager* safety = nullptr) {
  std::vector<T> out;
  // try_recv doesn't wait, so this takes what is there at the moment of the call. It belongs after
  // the stage has returned; run earlier, it could miss results.
  while (auto r = rx.try_recv()) {
    // Balances the enqueue that was counted when the stage sent this item; without it the depth
    // checks in the run helpers would not get back to zero.
    if (safety) safety->notify_frame_dequeued(0);
    out.push_back(std::move(*r));
  }
  return out;
}

// --- Image-embedding stage ---

struct SiglipRun {
  Status status = ok();
  std::vector<PipelineSiglipResult> results;
  std::shared_ptr<SiglipPipelineDiagnostics> diagnostics = std::make_shared<SiglipPipelineDiagnostics>();
  std::string out;
};

// Feeds the frames, runs the consumer to its end and collects status, results, counters and
// console text. Both channels hold 64 items and nothing empties them during filling or running, so
// a test must stay within that many frames.
SiglipRun run_siglip(FakeSiglip& engine, const std::vector<SharedJpeg>& frames, std::size_t batch,
                     bool abort = false) {
  SiglipRun run;
  auto safety = test_safety();
  auto [in_tx, in_rx] = concurrency::BoundedChannel<PipelineSiglipInput>::make(64);
  auto [out_tx, out_rx] = concurrency::BoundedChannel<PipelineSiglipResult>::make(64);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Position doubles as sample index and as time in seconds, and the last flag is set on even
    // positions: frame 2 carries index 2, time 2.0 and true, frame 3 carries false.
    EXPECT_TRUE(send_with_backpressure_blocking<PipelineSiglipInput>(
        in_tx, PipelineSiglipInput{"", frames[i], i, static_cast<double>(i), false, i % 2 == 0}, "in", 0, *safety));
  }
  drop_sender(in_tx);
  // Starts after the sends, so the captured text covers the consumer and not the filling of the
  // channel.
  base::ScopedConsoleCapture console;
  run.status = siglip_consumer(batch, *run.diagnostics, engine, stage_rx<PipelineSiglipInput>(std::move(in_rx), safety),
                               ResultSender<PipelineSiglipResult>(std::move(out_tx), nullptr),
                               std::make_shared<std::atomic<bool>>(abort), *safety);
  run.results = drain<PipelineSiglipResult>(out_rx, safety.get());
  run.out = console.out();
  // Holds after a failed encode as well: the inputs taken off must have been reported even though
  // no results came out.
  EXPECT_EQ(safety->queue_depth(), 0U);
  return run;
}

TEST(SiglipConsumerTest, BatchesWhatIsQueuedAndCopiesTheMarks) {
  FakeSiglip engine;
  std::vector<SharedJpeg> frames(5, shared(solid_jpeg(32, 24, 200, 100, 50)));
  auto run = run_siglip(engine, frames, 2);
  ZARVO_ASSERT_OK(run.status);
  // Five frames at batch size 2 make 2 + 2 + 1. The last, partial batch is encoded when the input
  // ends instead of being held for a second frame.
  EXPECT_EQ(engine.batch_sizes(), (std::vector<std::size_t>{2, 2, 1}));
  ASSERT_EQ(run.results.size(), 5U);
  EXPECT_EQ(run.results[2].sample_index, 2U);
  EXPECT_TRUE(run.results[2].plan_flag);
  EXPECT_FALSE(run.results[3].plan_flag);
  // The fake engine puts the image width first, so 32 shows that the frame was decoded at its real
  // size before it was encoded.
  EXPECT_EQ(run.results[0].embedding, (std::vector<float>{32.0F, 1.0F}));
  EXPECT_NE(run.out.find("[SigLIP] Consumer finished. Processed 5 frames."), std::string::npos);
  EXPECT_EQ(run.diagnostics->emitted_embeddings.load(), 5U);
  EXPECT_FALSE(all_inputs_skipped_as_black(*run.diagnostics));
}

TEST(SiglipConsumerTest, BlackFramesAreSkippedAndExplained) {
  FakeSiglip engine;
  auto run = run_siglip(engine, {shared(solid_jpeg(32, 24, 0, 0, 0)), shared(solid_jpeg(32, 24, 0, 0, 0))}, 8);
  ZARVO_ASSERT_OK(run.status);
  // Black frames are filtered out before the engine, so it sees no batch at all, not even an empty
  // one.
  EXPECT_TRUE(engine.batch_sizes().empty());
  EXPECT_TRUE(run.results.empty());
  EXPECT_TRUE(all_inputs_skipped_as_black(*run.diagnostics));
  // A skipped frame counts as received and as black, but not as decoded. The planned, extracted
  // and enqueued counters stay at zero because run_siglip fills the channel itself. The second
  // argument is the engine's loaded state at the time of the summary, which may differ from the
  // one recorded at the start.
  EXPECT_EQ(siglip_diagnostics_summary(*run.diagnostics, false),
            "siglip_loaded_at_consumer_start=true, siglip_loaded_at_failure=false, planned_timestamps=0, "
            "extracted_samples=0, enqueued_inputs=0, consumer_received_inputs=2, decoded_frames=0, "
            "skipped_black_frames=2, decode_failures=0, emitted_embeddings=0");
  SiglipPipelineDiagnostics none;
  // With no input, the skipped and received counts are equal at zero, yet that must not be
  // reported as "all black".
  EXPECT_FALSE(all_inputs_skipped_as_black(none));
}

TEST(SiglipConsumerTest, EncoderFailureAndShortAnswers) {
  FakeSiglip failing;
  failing.fail = true;
  auto run = run_siglip(failing, {shared(solid_jpeg(32, 24, 200, 0, 0)), shared(solid_jpeg(32, 24, 0, 200, 0))}, 8);
  ASSERT_FALSE(run.status.has_value());
  // The message spans the first and last timestamps of the failed batch. Both frames fit in a
  // batch of 8, hence 0.000s to 1.000s, with the engine's own error at the end.
  EXPECT_EQ(run.status.error().message(), "SigLIP encode failed for 0.000s..1.000s (2 frames): engine exploded");

  FakeSiglip short_engine;
  // The engine returns one vector for two images. The stage sends the one it got and still ends
  // without an error, so a short answer shows up in the emitted count and not in the status.
  short_engine.short_by = 1;
  auto short_run = run_siglip(short_engine, {shared(solid_jpeg(32, 24, 200, 0, 0)), shared(solid_jpeg(32, 24, 9, 200, 0))}, 8);
  ZARVO_ASSERT_OK(short_run.status);
  EXPECT_EQ(short_run.results.size(), 1U);
  EXPECT_EQ(short_run.diagnostics->emitted_embeddings.load(), 1U);
}

TEST(SiglipConsumerTest, BatchSizeFromOverrides) {
  EXPECT_EQ(siglip_batch_size(std::nullopt), 8U);
  records::VisualSearchBenchOverrides o;
  // Overrides that leave the field unset give the same default, 8, as having no overrides. Values
  // that are set are clamped to 1..64, so 0 becomes 1 and 500 becomes 64.
  EXPECT_EQ(siglip_batch_size(o), 8U);
  o.siglip_batch_size = 0;
  EXPECT_EQ(siglip_batch_size(o), 1U);
  o.siglip_batch_size = 500;
  EXPECT_EQ(siglip_batch_size(o), 64U);
}

// --- Vision stage ---

TEST(ParseStructuredSceneOutputTest, LadderAndLineFallback) {
  struct Case {
    std::string reply;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Accepted forms go from bare JSON through fenced JSON and JSON inside prose to "title" and
  // "description" lines. Those lines may use any letter case, ":" or "=", and quotes, and an empty
  // title line is filled by a later one. Text is trimmed. The last three replies must yield
  // nothing: an empty title rejects the whole reply even when a description is there.
  const std::vector<Case> cases{
      {"{\"title\": \"Beach\", \"description\": \" Waves roll in \"}", std::pair{"Beach", "Waves roll in"}},
      {"```json\n{\"title\": \"Fenced\", \"description\": \"In a fence\"}\n```", std::pair{"Fenced", "In a fence"}},
      {"Sure! Here: {\"title\": \"Prose\", \"description\": \"Around it\"} Hope it helps.",
       std::pair{"Prose", "Around it"}},
      {"Title: Sunset\r\nDESCRIPTION:  Orange sky over water ", std::pair{"Sunset", "Orange sky over water"}},
      {"TITLE = 'Quoted'\ndescription = \"Both kinds\"", std::pair{"Quoted", "Both kinds"}},
      {"title:\ntitle: Second\ndescription: Later lines fill it", std::pair{"Second", "Later lines fill it"}},
      {"{\"title\": \"\", \"description\": \"No title\"}", std::nullopt},
      {"<think>hmm</think>{\"title\": \"A\", \"description\": \"B\"}", std::nullopt},
      {"just words", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_structured_scene_output(c.reply), c.want) << c.reply;
}

struct VisionRun {
  std::vector<PipelineVisionResult> sent;
  std::vector<std::uint8_t> progress;
  std::size_t describe_calls = 0;
};

// Queues frames at 0, 1, 2... seconds, runs the vision stage to its end and reports what it sent,
// its progress percentages and how often the engine was called. With with_jpeg false the records
// carry no image.
VisionRun run_vision(std::size_t frames, VisionStageSettings settings, bool with_jpeg = true) {
  auto sink = std::make_shared<platform::shell::RecordingEventSink>();
  auto app = platform::shell::AppHandle::for_test({}, sink);
  VisionRun run;
  // The callback keeps just the percentage, in call order; the stage and message are dropped.
  StageReporting reporting{app, "v1", std::make_shared<scheduler::JobRegistry>(), nullptr,
                           [&run](auto, std::uint8_t p, std::string_view) { run.progress.push_back(p); }};
  auto vision = std::make_shared<FakeVision>();
  // Only the vision engine is supplied, so a test that needs another engine has to pass it here.
  ModelOrchestrator orchestrator(vision, nullptr, nullptr);
  auto safety = test_safety();
  auto [in_tx, in_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(64);
  auto [out_tx, out_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(64);
  for (std::size_t i = 0; i < frames; ++i) {
    PipelineVisionResult r;
    r.frame_id = i;
    r.timestamp = static_cast<double>(i);
    if (with_jpeg) r.jpeg_bytes = shared(solid_jpeg(16, 16, 10, 200, 10));
    EXPECT_TRUE(in_tx.try_send(std::move(r)).has_value());
    // try_send bypasses the safety manager, so the enqueue is reported by hand to match the
    // dequeue the stage reports for the same record.
    safety->notify_frame_enqueued(0);
  }
  drop_sender(in_tx);
  vision_consumer(stage_rx<PipelineVisionResult>(std::move(in_rx), safety),
                  ResultSender<PipelineVisionResult>(std::move(out_tx), nullptr),
                  std::make_shared<std::atomic<bool>>(false), *safety, settings, reporting, orchestrator, nullptr);
  run.sent = drain<PipelineVisionResult>(out_rx, safety.get());
  run.describe_calls = vision->calls();
  EXPECT_EQ(safety->queue_depth(), 0U);
  return run;
}

TEST(VisionConsumerTest, DescribesInBatchesOfFourWithProgress) {
  auto run = run_vision(6, {.scene_description = true, .scene_detection = true});
  EXPECT_EQ(run.describe_calls, 6U);
  // Six frames split into batches of 4 and 2, with one progress report for each, while the engine
  // is still called once per frame.
  EXPECT_EQ(run.progress, (std::vector<std::uint8_t>{50, 90}));
  ASSERT_EQ(run.sent.size(), 6U);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(run.sent[i].frame_id, i);  // order kept
  // The fake numbers its replies by call, so this ties the first frame to the first call's answer.
  EXPECT_NE(run.sent[0].description.find("shot number 1"), std::string::npos);
}

TEST(VisionConsumerTest, SwitchesDecideWhatHappens) {
  auto detect_only = run_vision(3, {.scene_description = false, .scene_detection = true});
  // With description off, the engine isn't called and no progress is reported, but the records
  // still go on to the next stage.
  EXPECT_EQ(detect_only.describe_calls, 0U);
  EXPECT_EQ(detect_only.sent.size(), 3U);
  EXPECT_TRUE(detect_only.progress.empty());
  auto neither = run_vision(5, {});
  EXPECT_EQ(neither.sent.size(), 5U);
  auto no_jpeg = run_vision(2, {.scene_description = true, .scene_detection = false}, false);
  // Description is on here, yet a record without image bytes can't be described: it is passed on
  // with empty text instead of being lost or causing an error.
  EXPECT_EQ(no_jpeg.describe_calls, 0U);
  EXPECT_EQ(no_jpeg.sent.size(), 2U);
  EXPECT_TRUE(no_jpeg.sent[0].description.empty());
}

// --- Face stage ---

TEST(FaceCropTest, ClippedAtTheEdges) {
  struct Case {
    std::array<float, 4> box;
    FaceCrop want;
  };
  // A box is centre x, centre y, width and height as fractions of the image; the crop is left,
  // top, width and height in pixels. On 100 x 100 the first case starts at 50 - 25 = 25. In the
  // second the right edge would be 105, so the width shrinks from 20 to 15. In the third the left
  // edge moves from -5 to 0, but the width stays 20. In the last, 49.75 truncates to 49 and half a
  // pixel to 0.
  const std::vector<Case> cases{
      {{0.5F, 0.5F, 0.5F, 0.5F}, {25, 25, 50, 50}},
      {{0.95F, 0.95F, 0.2F, 0.2F}, {85, 85, 15, 15}},   // past right and bottom
      {{0.05F, 0.05F, 0.2F, 0.2F}, {0, 0, 20, 20}},     // past left and top: starts at 0
      {{0.5F, 0.5F, 0.005F, 0.5F}, {49, 25, 0, 50}},    // under one pixel wide
  };
  for (const auto& c : cases) EXPECT_EQ(face_crop_rect(c.box, 100, 100), c.want);
}

TEST(FaceConsumerTest, CropsFacesAndPassesEveryRecordOn) {
  zarvo::testing::TempDir dir("zarvo-face-stage");
  // Thumbnails are written below the app data folder, so it points to a temporary one.
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path()});
  FakeFaces faces;
  // The second box is 0.001 x 100 = 0.1 pixel wide, which truncates to zero, so there is nothing
  // to cut out.
  faces.boxes = {{0.5F, 0.5F, 0.4F, 0.4F}, {0.5F, 0.5F, 0.001F, 0.001F}};
  auto safety = test_safety();
  auto [in_tx, in_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(8);
  auto [out_tx, out_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(8);
  PipelineFaceResult with_jpeg;
  with_jpeg.timestamp = 1.0;
  with_jpeg.jpeg_bytes = shared(solid_jpeg(100, 80, 200, 150, 120));
  PipelineFaceResult without;
  without.timestamp = 2.0;
  PipelineFaceResult garbage;
  // Three bytes that don't form a JPEG, to take the path where decoding fails.
  garbage.jpeg_bytes = shared({1, 2, 3});
  for (auto* r : {&with_jpeg, &without, &garbage}) ASSERT_TRUE(in_tx.try_send(*r).has_value());
  drop_sender(in_tx);
  face_consumer(stage_rx<PipelineFaceResult>(std::move(in_rx), safety),
                ResultSender<PipelineFaceResult>(std::move(out_tx), nullptr),
                std::make_shared<std::atomic<bool>>(false), *safety, faces, thumbnail_store(app), nullptr);
  // These inputs went in without being reported and the depth isn't checked here, so no safety
  // manager is passed.
  auto out = drain<PipelineFaceResult>(out_rx);
  ASSERT_EQ(out.size(), 3U);
  ASSERT_EQ(out[0].faces.size(), 2U);
  // Two detections from one frame need distinct ids, since the id is what tells their rows apart
  // later on.
  EXPECT_NE(out[0].faces[0].detection_id, out[0].faces[1].detection_id);
  EXPECT_TRUE(std::filesystem::exists(out[0].faces[0].thumbnail_path));
  EXPECT_TRUE(out[0].faces[1].thumbnail_path.empty());  // sub-pixel box: listed, no crop
  // Clustering belongs to the coordinator, so faces leave this stage without a cluster.
  EXPECT_FALSE(out[0].faces[0].cluster_id.has_value());
  EXPECT_TRUE(out[1].faces.empty());
  // An undecodable image costs the record its faces but not its place in the stream: three records
  // in, three out.
  EXPECT_TRUE(out[2].faces.empty());
  // One call for three records: those with no image or a broken one don't reach the detector.
  EXPECT_EQ(faces.calls.load(), 1);
}

// --- Coordinator ---

struct CoordinatorRig {
  std::shared_ptr<PipelineSafetyManager> safety = test_safety();
  std::shared_ptr<platform::shell::RecordingEventSink> sink = std::make_shared<platform::shell::RecordingEventSink>();
  zarvo::testing::TempDir dir{"zarvo-coordinator"};
  std::shared_ptr<FakeClusterer> clusterer = std::make_shared<FakeClusterer>();
  // Replaced on each run, whereas statuses keeps growing; a test that runs the rig twice would see
  // the status messages of both runs.
  std::vector<PipelinePersistenceEvent> persisted;
  std::vector<std::pair<int, std::string>> statuses;

  // Queues the given results, closes the three input channels and runs the coordinator to its end
  // on this thread. An empty quality function is passed on as it is, so tests that don't care
  // about face quality can leave it out.
  CoordinatorOutput run(std::vector<PipelineVisionResult> vision, std::vector<PipelineFaceResult> faces,
                        std::function<float(std::span<const float>, bool, float)> quality = {}) {
    auto app = platform::shell::AppHandle::for_test({.app_data = dir.path()}, sink);
    auto [v_tx, v_rx] = concurrency::BoundedChannel<PipelineVisionResult>::make(64);
    auto [f_tx, f_rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(64);
    auto [s_tx, s_rx] = concurrency::BoundedChannel<PipelineSiglipResult>::make(64);
    auto [p_tx, p_rx] = concurrency::BoundedChannel<PipelinePersistenceEvent>::make(64);
    for (auto& v : vision) EXPECT_TRUE(v_tx.try_send(std::move(v)).has_value());
    for (auto& f : faces) EXPECT_TRUE(f_tx.try_send(std::move(f)).has_value());
    // One embedding result at 3.0 s goes into every run, so even a run with no vision or face
    // results gives the coordinator something to handle.
    EXPECT_TRUE(s_tx.try_send(PipelineSiglipResult{"src", {1.0F}, 0, 3.0, false, true}).has_value());
    drop_sender(v_tx);
    drop_sender(f_tx);
    drop_sender(s_tx);
    CoordinatorInputs in{.reporting = {app, "v1", std::make_shared<scheduler::JobRegistry>(), nullptr,
                                       [this](auto, std::uint8_t p, std::string_view m) {
                                         statuses.emplace_back(p, std::string(m));
                                       }},
                         .vision = std::move(v_rx),
                         .faces = std::move(f_rx),
                         .siglip = std::move(s_rx),
                         .notifier = std::make_shared<concurrency::Notifier>(),
                         .safety = safety,
                         .text_embedder = std::make_shared<FakeTextEmbedder>(),
                         .clusterer = clusterer,
                         .persistence = std::move(p_tx),
                         .decode_position_ms = nullptr,
                         .sampler_position_ms = nullptr,
                         .duration = 100.0,
                         .vision_enabled = true,
                         .faces_enabled = true,
                         .siglip_enabled = true,
                         .store = thumbnail_store(app),
                         .face_quality = std::move(quality),
                         .clock = concurrency::real_clock()};
    auto out = run_stage_coordinator(std::move(in));
    // The batches wait in the 64-slot channel until the coordinator has returned, which keeps
    // their number and order observable.
    persisted = drain<PipelinePersistenceEvent>(p_rx);
    return out;
  }
};

PipelineVisionResult vision_at(double t, std::string description = "") {
  PipelineVisionResult r;
  r.timestamp = t;
  r.description = std::move(description);
  // Every record gets the same anchors, 7 and 10; the scene tests look for them again as
  // start_frame and end_frame.
  r.anchor_index = 7;
  r.anchor_end_index = 10;
  return r;
}

PipelineFaceResult faces_at(double t, std::size_t n) {
  PipelineFaceResult r;
  r.timestamp = t;
  r.jpeg_bytes = shared(solid_jpeg(40, 30, 90, 90, 90));
  for (std::size_t i = 0; i < n; ++i) {
    // Time and index together make the id unique within a test. The vector is non-empty so that
    // the face can be clustered, and the confidence of 0.9 can be lowered by a test to have the
    // face dropped.
    r.faces.push_back({fmt::format("d{}-{}", t, i), {0.5F, 0.5F, 0.3F, 0.3F}, {1.0F, 0.0F}, "", std::nullopt, 0.9F});
  }
  return r;
}

TEST(StageCoordinatorTest, SceneSpacing) {
  CoordinatorRig rig;
  base::ScopedConsoleCapture console;
  // 10.0005 is the same start, 10.1 and 10.2 closer than the spacing, 9.0
  // before the last scene.
  auto out = rig.run({vision_at(10.0, "  first  "), vision_at(10.0005), vision_at(10.1), vision_at(9.0),
                      vision_at(10.2), vision_at(20.0, "   ")},
                     {});
  // What the spacing let through is not merged again.
  EXPECT_EQ(console.out().find("Merged"), std::string::npos);
  // Six records leave two scenes, at 10.0 and 20.0; the other four are dropped, not folded into a
  // neighbour.
  ASSERT_EQ(out.scenes.size(), 2U);
  EXPECT_EQ(out.scenes[0].start_time, 10.0);
  // The spaces around "  first  " are trimmed before the text is stored. The vector on the next
  // line comes from the text embedder, whose fixed answer is {0.5, 0.5}.
  EXPECT_EQ(out.scenes[0].vision_description, "first");
  EXPECT_EQ(out.scenes[0].embedding, (std::vector<float>{0.5F, 0.5F}));
  EXPECT_EQ(out.scenes[0].start_frame, 7);
  EXPECT_EQ(out.scenes[0].end_frame, 10);
  EXPECT_EQ(out.scenes[1].start_time, 20.0);
  EXPECT_FALSE(out.scenes[1].vision_description.has_value());  // blank text: no description, no vector
  EXPECT_FALSE(out.scenes[1].embedding.has_value());
  ASSERT_EQ(out.siglip_embeddings.size(), 1U);
  EXPECT_EQ(out.siglip_embeddings[0].embedding_generation, "siglip-tiered-v1");
  // This is the embedding result the rig queues itself; its own timestamp becomes the start time,
  // independent of any scene.
  EXPECT_EQ(out.siglip_embeddings[0].start_time, 3.0);
  EXPECT_EQ(rig.safety->queue_depth(), 0U);
}

TEST(StageCoordinatorTest, FacesClusteredFilteredAndBatched) {
  CoordinatorRig rig;
  // Quality from the confidence, so one face can fall under the floor.
  auto quality = [](std::span<const float>, bool, float score) { return score; };
  std::vector<PipelineFaceResult> faces{faces_at(1.0, 9), faces_at(2.0, 12)};
  faces[0].faces[0].confidence = 0.1F;  // quality 0.1: dropped
  faces[1].faces[0].embedding.clear();  // no vector: kept, not clustered
  auto out = rig.run({}, std::move(faces), quality);
  ASSERT_EQ(out.face_results.size(), 2U);
  // Nine faces less the one with quality 0.1. The second frame keeps all twelve, as a face without
  // a vector fails no quality check.
  EXPECT_EQ(out.face_results[0].second.size(), 8U);
  EXPECT_EQ(out.face_results[1].second.size(), 12U);
  EXPECT_FALSE(out.face_results[1].second[0].face_id.has_value());
  EXPECT_EQ(out.face_results[1].second[1].face_id, "cluster-1");
  // The frame itself is saved to the store, and the faces found in it share that one file as their
  // source path.
  EXPECT_TRUE(std::filesystem::exists(out.face_results[0].first.source_frame_path));
  EXPECT_EQ(out.face_results[0].second[0].source_frame_path, out.face_results[0].first.source_frame_path);
  // Eight pending are held back; the twelve that follow go in one batch of twenty.
  ASSERT_EQ(rig.persisted.size(), 1U);
  EXPECT_EQ(rig.persisted[0].appearances.size(), 20U);
  // Neither the dropped face nor the one without a vector gets to the clusterer: 9 - 1 = 8 and 12
  // - 1 = 11, so 19 calls and, below, 19 events.
  EXPECT_EQ(rig.clusterer->count, 8U + 11U);
  const auto events = rig.sink->events_named("face-cluster-update");
  ASSERT_EQ(events.size(), 19U);
  std::vector<std::string> keys;
  for (auto it = events[0].payload.begin(); it != events[0].payload.end(); ++it) keys.push_back(it.key());
  // Pins the key order of the payload. Sorted keys would put "recent_member" before "size", so
  // this fails if the JSON object stops keeping insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster_id", "event", "size", "recent_member"}));
  EXPECT_EQ(events[0].payload["recent_member"]["source_path"], out.face_results[0].first.source_frame_path);
}

TEST(StageCoordinatorTest, ReportsThroughTheStatusFunctions) {
  CoordinatorRig rig;
  rig.run({}, {});
  const auto& statuses = rig.statuses;
  // Guards the size() - 2 index below from wrapping when too few messages arrive.
  ASSERT_GE(statuses.size(), 3U);
  // The expected text comes from the same function the status code uses, called with empty
  // arguments, so rewording the message doesn't break this test.
  EXPECT_EQ(statuses.front(),
            (std::pair<int, std::string>{90, std::string(resolve_candidate_building_message({}, {}, {}))}));
  // The last two reports are checked from the end, so extra progress messages in between are
  // allowed.
  EXPECT_EQ(statuses[statuses.size() - 2], (std::pair<int, std::string>{95, "Resolving trailing frames..."}));
  EXPECT_EQ(statuses.back(), (std::pair<int, std::string>{99, "Finalizing optimized analysis..."}));
}

// --- Persistence stage ---

records::FaceAppearance appearance(std::string id, std::optional<std::string> face) {
  // Everything but the id and the face is fixed; the persistence test below looks for this box and
  // source path in the stored row.
  return records::FaceAppearance{std::move(id), {0.5F, 0.25F, 0.1F, 0.2F}, {1.0F}, "/img.jpg", "/src.jpg",
                               std::move(face), 4.5, 0.75F};
}

struct PersistRun {
  // Waits the stage asked for; they are recorded, not slept, so the retry tests finish at once.
  std::vector<std::chrono::milliseconds> waits;
  int attempts = 0;
  std::string err;
  std::string out;
};

// Queues the batches, closes the channel and runs the persistence stage with a counting wrapper
// around the writer and a wait function that just takes notes. The channel holds 16 batches, and
// nothing is taken off until all have been queued.
PersistRun run_persistence(std::vector<std::vector<records::FaceAppearance>> batches, FaceBatchWriter writer) {
  PersistRun run;
  auto safety = test_safety();
  auto [tx, rx] = concurrency::BoundedChannel<PipelinePersistenceEvent>::make(16);
  for (auto& b : batches) {
    EXPECT_TRUE(send_with_backpressure_blocking<PipelinePersistenceEvent>(tx, {std::move(b)}, "persistence", 0, *safety));
  }
  drop_sender(tx);
  base::ScopedConsoleCapture console;
  run_face_persistence(FacePersistenceIo{
      "v1", std::move(rx),
      [&](std::string_view id, std::span<const records::FaceAppearance> batch) {
        // Counted before the writer runs, so failed tries are included.
        ++run.attempts;
        return writer(id, batch);
      },
      safety, [&](std::chrono::milliseconds d) { run.waits.push_back(d); }});
  run.err = console.err();
  run.out = console.out();
  EXPECT_EQ(safety->queue_depth(), 0U);  // every batch taken off is reported
  return run;
}

TEST(FacePersistenceTest, RetriesWithDoublingWaits) {
  using std::chrono::milliseconds;
  int failures_left = 3;
  auto flaky = run_persistence({{appearance("a", std::nullopt)}}, [&](auto, auto) -> Status {
    // The counter is tested before it is lowered: 3, 2 and 1 fail, 0 lets the fourth try through.
    // That makes three waits, of 100, 200 and 400 ms.
    if (failures_left-- > 0) return make_error("database is locked");
    return ok();
  });
  EXPECT_EQ(flaky.attempts, 4);
  EXPECT_EQ(flaky.waits, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
  // A batch that gets through in the end leaves nothing on the error stream.
  EXPECT_TRUE(flaky.err.empty());
  EXPECT_NE(flaky.out.find("[Persistence] Task finished (All pending items written)"), std::string::npos);

  auto broken = run_persistence({{appearance("a", std::nullopt)}, {}, {appearance("b", std::nullopt)}},
                                [](auto, auto) -> Status { return make_error("disk I/O error"); });
  // Two batches with five tries each; the empty one between them doesn't reach the writer. No wait
  // follows the fifth try, so each batch waits four times, the longest being 800 ms.
  EXPECT_EQ(broken.attempts, 10);
  EXPECT_EQ(broken.waits.size(), 8U);
  EXPECT_EQ(broken.waits[3], milliseconds(800));
  // Giving up on the first batch doesn't stop the stage: the second is still tried and gets its
  // own line.
  EXPECT_EQ(broken.err, "[Persistence] Failed to persist batch after 5 attempts: disk I/O error\n"
                        "[Persistence] Failed to persist batch after 5 attempts: disk I/O error\n");
}

TEST(FacePersistenceTest, WritesBothTablesAndKeepsExistingRows) {
  zarvo::testing::ScratchLibrary lib;
  ASSERT_TRUE(lib.ok());
  lib.add_video("v1");
  // A row that already uses one of the ids in the batch, with an image path that differs from the
  // new one.
  lib.run("INSERT INTO face_appearances (id, video_id, timestamp, image_path) VALUES ('old', 'v1', 1.0, '/kept.jpg')");
  auto writer = pool_face_batch_writer(lib.pool());
  auto run = run_persistence({{appearance("old", "b"), appearance("n1", "b"), appearance("n2", "a"),
                               appearance("n3", std::nullopt)}},
                             writer);
  // The clash on 'old' isn't an error; if it were, the batch would be tried again.
  EXPECT_EQ(run.attempts, 1);
  ZARVO_ASSERT_OK_AND_ASSIGN(auto faces, lib.pool().fetch_all("SELECT id FROM faces ORDER BY id"));
  // Three appearances name a face, but "b" comes twice, so the faces table gets one row for "a"
  // and one for "b". The appearance without a face adds none.
  ASSERT_EQ(faces.size(), 2U);
  ZARVO_ASSERT_OK_AND_ASSIGN(
      auto kept, lib.pool().fetch_scalar<std::string>("SELECT image_path FROM face_appearances WHERE id = 'old'"));
  EXPECT_EQ(kept, "/kept.jpg");
  ZARVO_ASSERT_OK_AND_ASSIGN(
      auto row, lib.pool().fetch_one("SELECT face_id, bounding_box, source_frame_path, confidence FROM "
                                     "face_appearances WHERE id = 'n2'"));
  EXPECT_EQ(row.get<std::string>(std::size_t{0}).value(), "a");
  // The box is stored as JSON text. The values are floats, and 0.1 must not turn into the long
  // digits it would show when widened to double.
  EXPECT_EQ(row.get<std::string>(std::size_t{1}).value(), "[0.5,0.25,0.1,0.2]");
  EXPECT_EQ(row.get<std::string>(std::size_t{2}).value(), "/src.jpg");
  ZARVO_ASSERT_OK_AND_ASSIGN(auto none,
                             lib.pool().fetch_one("SELECT face_id FROM face_appearances WHERE id = 'n3'"));
  // An appearance without a face is stored with NULL, not with an empty string.
  EXPECT_FALSE(none.get<std::optional<std::string>>(std::size_t{0}).value().has_value());
}

// --- Stored scene count ---

TEST(CountVideoScenesTest, PrefersTheCompressedRow) {
  zarvo::testing::ScratchLibrary lib;
  ASSERT_TRUE(lib.ok());
  lib.add_video("v1");
  lib.add_video("v2");
  lib.run("INSERT INTO scenes (id, video_id, start_time, end_time) VALUES ('s1', 'v1', 0, 1), ('s2', 'v1', 1, 2)");
  lib.run("INSERT INTO video_scene_data (video_id, scene_count) VALUES ('v2', 5)");
  // v1 has no summary row, so its two scene rows are counted. v2 has a summary but no scene rows,
  // and 5 comes from the summary. v3 is in neither table and gives zero, not an error.
  EXPECT_EQ(db::count_video_scenes_prefer_compressed(lib.pool(), "v1").value(), 2U);
  EXPECT_EQ(db::count_video_scenes_prefer_compressed(lib.pool(), "v2").value(), 5U);
  EXPECT_EQ(db::count_video_scenes_prefer_compressed(lib.pool(), "v3").value(), 0U);
  lib.run("UPDATE video_scene_data SET scene_count = -3 WHERE video_id = 'v2'");
  // A negative stored count is read as zero; converted to unsigned as it stands, it would become a
  // huge number.
  EXPECT_EQ(db::count_video_scenes_prefer_compressed(lib.pool(), "v2").value(), 0U);
}

// --- Replay image scan ---

class ReplayScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.ok());
    lib_.add_video("v1");
    jpeg_ = solid_jpeg(24, 16, 120, 60, 30);
  }
  std::string write_image(const std::string& name) {
    const auto path = dir_.path() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg_.data()),
                                                static_cast<std::streamsize>(jpeg_.size()));
    return path.string();
  }
  struct Scan {
    std::vector<PipelineFaceResult> sent;
    std::vector<std::pair<int, std::string>> statuses;
  };
  // Scans v1 to the end on this thread and returns the records sent and the status messages in
  // order. The abort flag is set before the start, not during the scan.
  Scan scan(bool faces_enabled, bool abort = false) {
    auto app = platform::shell::AppHandle::for_test({.app_data = dir_.path() / "data"}, sink_);
    auto [tx, rx] = concurrency::BoundedChannel<PipelineFaceResult>::make(64);
    auto safety = test_safety();
    Scan s;
    run_replay_image_scan(ReplayScanIo{{app, "v1", std::make_shared<scheduler::JobRegistry>(), nullptr,
                                        [&s](auto, std::uint8_t p, std::string_view m) {
                                          s.statuses.emplace_back(p, std::string(m));
                                        }},
                                       lib_.pool(), std::make_shared<std::atomic<bool>>(abort), std::move(tx), safety,
                                       faces_enabled, thumbnail_store(app)});
    s.sent = drain<PipelineFaceResult>(rx);
    return s;
  }
  zarvo::testing::ScratchLibrary lib_;
  zarvo::testing::TempDir dir_{"zarvo-replay"};
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
  std::vector<std::uint8_t> jpeg_;
};

TEST_F(ReplayScanTest, TwelveImagesReportAtOneFiveTenTwelve) {
  for (int i = 0; i < 12; ++i) {
    // Twelve scenes with a file each, so no two of them merge into one image.
    lib_.run(fmt::format("INSERT INTO scenes (id, video_id, start_time, end_time, thumbnail_path) VALUES "
                         "('s{}', 'v1', {}, {}, '{}')",
                         i, i, i + 1, write_image(fmt::format("s{:02}.jpg", i))));
  }
  auto s = scan(true);
  EXPECT_EQ(s.sent.size(), 12U);
  // Reports come at the first image, at every fifth and at the last. Percentages are cut, not
  // rounded: 5 / 12 is 41.6 and gives 41. The last is held at 99, which the closing message
  // repeats.
  EXPECT_EQ(s.statuses, (std::vector<std::pair<int, std::string>>{{8, "Scanning image 1/12"},
                                                                  {41, "Scanning image 5/12"},
                                                                  {83, "Scanning image 10/12"},
                                                                  {99, "Scanning image 12/12"},
                                                                  {99, "Image scan complete"}}));
  EXPECT_EQ(s.sent[0].width, 24U);
  // Stored images don't come from the frame sampler, so they carry no frame id.
  EXPECT_FALSE(s.sent[0].frame_id.has_value());
}

TEST_F(ReplayScanTest, SourcesMergeAndMissingFilesAreSkipped) {
  const std::string shared_path = write_image("shared.jpg");
  lib_.run(fmt::format("INSERT INTO scenes (id, video_id, start_time, end_time, thumbnail_path, thumbnail_timestamp) "
                       "VALUES ('s1', 'v1', 10, 20, '{}', 12.0)",
                       shared_path));
  // The first face names the same file as the scene but a different time, 12.4 against 12.0; the
  // second names a file that doesn't exist.
  lib_.run(fmt::format("INSERT INTO face_appearances (id, video_id, timestamp, source_frame_path) VALUES "
                       "('f1', 'v1', 12.4, '{}'), ('f2', 'v1', 3.0, '/gone/missing.jpg')",
                       shared_path));
  // The doubled braces are fmt escapes, so the column holds a JSON list with one object of path
  // and timestamp.
  lib_.run(fmt::format("UPDATE videos SET candidate_thumbnail_paths = '[{{\"path\": \"{}\", \"timestamp\": 3.5}}]'",
                       write_image("cand.jpg")));
  base::ScopedLogCapture logs;
  auto s = scan(true);
  // Four references to three files: the shared one is sent once and the missing one is skipped,
  // leaving two.
  ASSERT_EQ(s.sent.size(), 2U);
  std::map<std::string, double> times;
  // Keyed by file name, so the check doesn't depend on the order in which the images were sent.
  for (const auto& r : s.sent) times[std::filesystem::path(r.source_frame_path).filename().string()] = r.timestamp;
  EXPECT_EQ(times, (std::map<std::string, double>{{"cand.jpg", 3.5}, {"shared.jpg", 12.4}}));
  // The path of the skipped file has to be in the log, as nothing else tells that it was passed
  // over.
  EXPECT_TRUE(logs.sink().contains("/gone/missing.jpg"));
  EXPECT_TRUE(scan(false).sent.empty());  // read and decoded, nothing sent
}

TEST_F(ReplayScanTest, LazyMigrationRewritesEveryReference) {
  // Writes the JPEG as a hex blob literal, two digits per byte, so the image exists in the
  // database and not yet as a file.
  lib_.run("INSERT INTO thumbnails (id, data) VALUES ('t1', x'" + [&] {
    std::string hex;
    for (auto b : jpeg_) hex += fmt::format("{:02x}", b);
    return hex;
  }() + "')");
  const std::string ref = "zarvo://thumbnail/t1";
  lib_.add_video("v2");
  // There is no WHERE clause, so v1 and v2 both get the reference. The scan runs for v1 alone,
  // which makes v2's rows the proof that other videos are rewritten too.
  lib_.run("UPDATE videos SET thumbnail_path = '" + ref + "', candidate_thumbnail_paths = '[\"" + ref +
           "\", \"/other.jpg\"]'");
  lib_.run("INSERT INTO scenes (id, video_id, start_time, end_time, thumbnail_path) VALUES ('s1', 'v2', 0, 1, '" +
           ref + "')");
  lib_.run("INSERT INTO face_appearances (id, video_id, timestamp, image_path, source_frame_path) VALUES "
           "('f1', 'v2', 1.0, '" + ref + "', '" + ref + "')");
  auto s = scan(true);
  // v1 names the reference (thumbnail and candidate) and "/other.jpg", which does not exist.
  ASSERT_EQ(s.sent.size(), 1U);
  // The record sent still carries the reference it was found under, although the rows now hold a
  // file path.
  EXPECT_EQ(s.sent[0].source_frame_path, ref);
  ZARVO_ASSERT_OK_AND_ASSIGN(auto paths, lib_.pool().fetch_all(
      "SELECT thumbnail_path FROM videos UNION ALL SELECT thumbnail_path FROM scenes UNION ALL "
      "SELECT image_path FROM face_appearances UNION ALL SELECT source_frame_path FROM face_appearances"));
  // Covers the single-path columns of both videos, the scene and the face. Each must have left the
  // reference behind and name a file that exists.
  for (const auto& p : paths) {
    const auto text = p.get<std::string>(std::size_t{0}).value();
    EXPECT_NE(text, ref);
    EXPECT_TRUE(std::filesystem::exists(text)) << text;
  }
  ZARVO_ASSERT_OK_AND_ASSIGN(auto lists, lib_.pool().fetch_all("SELECT candidate_thumbnail_paths FROM videos"));
  // In the JSON lists the reference is replaced inside the text, so the check searches for it
  // instead of comparing whole values.
  for (const auto& l : lists) EXPECT_EQ(l.get<std::string>(std::size_t{0}).value().find(ref), std::string::npos);
  ZARVO_ASSERT_OK_AND_ASSIGN(auto kept, lib_.pool().fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM thumbnails"));
  // The migration copies the image out; the stored row stays, so a reference kept elsewhere would
  // still find its data.
  EXPECT_EQ(kept, 1);
}

TEST_F(ReplayScanTest, AbortStillEndsWithImageScanComplete) {
  lib_.run(fmt::format("UPDATE videos SET thumbnail_path = '{}'", write_image("v.jpg")));
  auto s = scan(true, /*abort=*/true);
  EXPECT_TRUE(s.sent.empty());
  // The abort stops the scan before the first image, so no "Scanning image" message appears, but
  // the closing message is still sent.
  EXPECT_EQ(s.statuses, (std::vector<std::pair<int, std::string>>{{99, "Image scan complete"}}));
  // Zero images must give 0 percent and not divide by zero.
  EXPECT_EQ(replay_scan_progress(0, 0), 0);
}

}  // namespace
}  // namespace zarvo::ingestion::visual
