// The transcription step end to end on a migrated library, with media made by
// ffmpeg and a scripted engine: resume rules, chunking, source fallback,
// cancellation, the empty-transcript rule, model preparation and a chunk
// whose rows cannot be stored.
#include "ingestion/steps/transcription_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "db/state.h"
#include "ingestion/persist/transcript_rows.h"
#include "ingestion/scheduler/step_checkpoints.h"
#include "platform/shell/recording_event_sink.h"
#include "steps_media_fixtures.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::steps {
namespace {

using model::TranscriptionSegment;
using testing::Fixtures;
using testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TranscriptionSegment seg(std::string text, double start, double end) {
  TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

class TranscriptionStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    db_.add_video("v1");
    context_ = std::make_shared<scheduler::IngestionContext>();
    context_->video_id = "v1";
    context_->video_path = Fixtures::get().path("tone65.wav").string();
    context_->db_pool = db_.pool();
    // A real file: the engine is given the folder that holds it.
    store_->local["whisper-small"] = Fixtures::get().path("empty.bin");
  }

  TranscriptionServices services() {
    TranscriptionServices s;
    s.model.resolve = [this](auto, auto) { return resolution_; };
    s.model.store = store_;
    s.model.engine = engine_;
    return s;
  }
  Status run(std::optional<model::TimeRange> range = std::nullopt, bool enabled = true, bool from_proxy = false) {
    TranscriptionStep step(range, enabled, from_proxy, services());
    return step.process(*context_);
  }
  void set_metadata(double duration, bool has_audio = true) {
    model::VideoMetadata m;
    m.duration = duration;
    m.has_audio = has_audio;
    context_->outputs->metadata.set(m);
  }
  void attach_app() {
    auto state = std::make_shared<db::DbState>();
    auto runtime = db::init_db_runtime_from_path(db_.db_path());
    ASSERT_TRUE(runtime.has_value());
    state->set_runtime(std::move(*runtime));
    context_->app_handle = platform::shell::AppHandle::for_test({}, sink_);
    context_->app_handle->manage(state);
  }
  void save_checkpoint(double last_segment_time) {
    auto c = db_.open_connection();
    ASSERT_TRUE(scheduler::save_step_checkpoint(*c, "v1", "Transcription", scheduler::StepCheckpointStatus::kPartial, 10,
                                                nlohmann::json{{"last_segment_time", last_segment_time}}, std::nullopt));
  }
  void store_rows(std::vector<TranscriptionSegment> segments) {
    auto c = db_.open_connection();
    ASSERT_TRUE(persist::append_transcription_segments(*c, "v1", segments));
  }
  std::vector<double> call_offsets() {
    std::vector<double> out;
    for (const auto& c : engine_->calls_snapshot()) out.push_back(c.time_offset);
    return out;
  }
  std::vector<TranscriptionSegment> stored() {
    auto rows = persist::get_all_transcription_segments(db_.pool(), "v1");
    return rows ? *rows : std::vector<TranscriptionSegment>{};
  }
  std::optional<std::string> checkpoint_status() {
    auto row = db_.pool().fetch_optional(
        "SELECT status FROM ingestion_step_checkpoints WHERE video_id = 'v1' AND step_name = 'Transcription'");
    if (!row || !*row) return std::nullopt;
    return *(*row)->get<std::string>(std::size_t{0});
  }
  std::optional<model::TranscriptionResult> transcript() { return context_->outputs->transcription.get(); }

  base::ScopedConsoleCapture console_;
  base::ScopedLogCapture logs_;
  testing::SystemTools tools_;
  zarvo::testing::ScratchLibrary db_{"zarvo-steps-transcription"};
  std::shared_ptr<scheduler::IngestionContext> context_;
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<testing::FakeModelStore> store_ = std::make_shared<testing::FakeModelStore>();
  models::ModelResolution resolution_ = testing::resolution("whisper-small", {"whisper-tiny"});
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
};

TEST_F(TranscriptionStepTest, ChunksOfThirtySecondsAreTranscribedStoredAndCompleted) {
  set_metadata(65);
  ASSERT_TRUE(run()) << "run failed";
  EXPECT_THAT(call_offsets(), ElementsAre(0.0, 30.0, 60.0));
  auto result = transcript();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "seg@0.0 seg@30.0 seg@60.0");
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(checkpoint_status(), "completed");
  auto speech = context_->outputs->speech_activity.get();
  ASSERT_TRUE(speech.has_value());
  EXPECT_NEAR(speech->analyzed_seconds, 65.0, 0.01);
  EXPECT_EQ(engine_->warmups.load(), 1);
  EXPECT_EQ(engine_->configured_directory, Fixtures::get().dir().string());
  EXPECT_THAT(console_.out(), HasSubstr("[used_alternate_source=false]"));
  EXPECT_THAT(console_.out(), HasSubstr("[Transcription] Step completed in "));
}

TEST_F(TranscriptionStepTest, TheGraphNodesSeamRunsTheStep) {
  context_->outputs->transcription.set(model::TranscriptionResult{"old", {}});
  auto seam = transcription_step_seam(services());
  ASSERT_TRUE(seam(*context_, std::nullopt, /*enabled=*/false, false));
  EXPECT_EQ(transcript(), model::TranscriptionResult{});
}

TEST_F(TranscriptionStepTest, DisabledAndSilentVideosStoreAnEmptyTranscript) {
  attach_app();
  context_->outputs->transcription.set(model::TranscriptionResult{"old", {seg("old", 0, 1)}});
  ASSERT_TRUE(run(std::nullopt, /*enabled=*/false));
  EXPECT_EQ(transcript(), model::TranscriptionResult{});
  EXPECT_TRUE(sink_->events().empty()) << "a disabled step reports nothing";

  model::IngestionJobStatus status;
  status.video_id = "v1";
  context_->job_registry->insert_or_assign("v1", status);
  set_metadata(65, /*has_audio=*/false);
  ASSERT_TRUE(run());
  EXPECT_EQ(context_->job_registry->get("v1")->message, "Start/End (No Audio)");
  EXPECT_EQ(context_->job_registry->get("v1")->progress, 100);
  EXPECT_TRUE(engine_->calls_snapshot().empty());
}

TEST_F(TranscriptionStepTest, ResumeDecisions) {
  struct Case {
    const char* name;
    std::optional<double> checkpoint;
    std::vector<TranscriptionSegment> rows;
    std::optional<model::TimeRange> range;
    bool force;
    double first_chunk;  // the window start
    const char* printed;
  } cases[] = {
      {"checkpoint at 5.0 is not used", 5.0, {}, std::nullopt, false, 0.0, nullptr},
      {"checkpoint at duration - 5 is not used", 60.0, {}, std::nullopt, false, 0.0, nullptr},
      {"checkpoint inside", 30.0, {seg("kept", 0, 31)}, std::nullopt, false, 30.0,
       "[Transcription] Found checkpoint, resuming from 30.0s"},
      {"last segment inside", std::nullopt, {seg("kept", 0, 40.25)}, std::nullopt, false, 40.25,
       "[Transcription] Resuming from 40.2s"},
      {"forced rerun makes no lookup", 30.0, {seg("kept", 0, 31)}, std::nullopt, true, 0.0,
       "[Transcription] Force rerun enabled; skipping resume checks."},
      {"a time range makes no lookup", 30.0, {seg("kept", 0, 31)}, model::TimeRange{10, 40.0}, true, 10.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.run("DELETE FROM transcriptions; DELETE FROM ingestion_step_checkpoints;");
    console_.console().clear();
    engine_ = std::make_shared<ScriptedEngine>();
    context_->outputs = model::IngestionOutputs::create();
    context_->force_rerun = c.force;
    set_metadata(65);
    if (c.checkpoint) save_checkpoint(*c.checkpoint);
    if (!c.rows.empty()) store_rows(c.rows);
    ASSERT_TRUE(run(c.range));
    auto offsets = call_offsets();
    ASSERT_FALSE(offsets.empty());
    EXPECT_NEAR(offsets.front(), c.first_chunk, 0.02);
    if (c.printed) {
      EXPECT_THAT(console_.out(), HasSubstr(c.printed));
    }
    if (c.range) {
      EXPECT_THAT(console_.out(), Not(HasSubstr("Force rerun")));
    }
    const bool resumed = c.first_chunk > 0 && !c.range;
    auto result = transcript();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text.starts_with("kept "), resumed) << result->text;
  }
}

TEST_F(TranscriptionStepTest, AVideoTranscribedToItsLastSecondsIsReadBack) {
  attach_app();
  set_metadata(8);
  store_rows({seg("hello", 0.5, 2), seg("world", 2, 3.5)});
  ASSERT_TRUE(run());
  EXPECT_TRUE(engine_->calls_snapshot().empty());
  EXPECT_EQ(engine_->warmups.load(), 0);
  EXPECT_EQ(transcript()->text, "hello world");
  EXPECT_THAT(console_.out(),
              HasSubstr("[Transcription] Already fully transcribed (last segment at 3.5s / duration 8.0s). Skipping."));
  auto progress = sink_->events_named("ingestion-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["message"], "Transcription already complete.");
  EXPECT_EQ(progress.back().payload["progress"], 99);
}

TEST_F(TranscriptionStepTest, AnEmptyProxyStreamIsRetriedOnceOnTheSource) {
  set_metadata(65);
  context_->video_path = Fixtures::get().path("tone_speech.wav").string();
  context_->outputs->proxy_path.set(Fixtures::get().path("no_samples.wav").string());
  ASSERT_TRUE(run(std::nullopt, true, /*from_proxy=*/true));
  auto warnings = logs_.sink().messages_for("app_lib::ingestion::runtime::steps");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[Transcription] No audio chunks from proxy source " +
                             Fixtures::get().path("no_samples.wav").string() +
                             ". Retrying transcription extraction with original " + context_->video_path);
  EXPECT_EQ(engine_->calls_snapshot().size(), 1u) << "one speech span in the source";
}

TEST_F(TranscriptionStepTest, CancelDuringTheSecondChunkKeepsTheFirst) {
  set_metadata(75);  // chunk 1 ends at 40 %: a checkpoint is due
  engine_->script = [this](const testing::EngineCall& call, std::size_t index, const auto&, const auto&,
                           const auto&) {
    if (index == 1) context_->cancel.cancel();
    return ScriptedEngine::default_answer(call);
  };
  Status done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_THAT(stored(), ElementsAre(seg("seg@0.0", 0, 30)));
  EXPECT_EQ(checkpoint_status(), "partial");
  EXPECT_EQ(transcript(), std::nullopt);
  EXPECT_EQ(context_->outputs->speech_activity.get(), std::nullopt);
}

TEST_F(TranscriptionStepTest, NoAudioChunksAtAll) {
  context_->video_path = Fixtures::get().path("no_samples.wav").string();
  set_metadata(4);
  ASSERT_TRUE(run());
  EXPECT_EQ(transcript(), model::TranscriptionResult{});
  EXPECT_EQ(checkpoint_status(), "completed");
  set_metadata(6);
  Status failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Transcription produced no text segments for audio content");
}

TEST_F(TranscriptionStepTest, ModelPreparationFailuresAndFallback) {
  set_metadata(65);
  store_->local.clear();
  store_->local["whisper-tiny"] = "/models/whisper-tiny/model.safetensors";
  context_->video_path = Fixtures::get().path("silence4.wav").string();
  ASSERT_TRUE(run());
  EXPECT_THAT(console_.out(), HasSubstr("[model_id=whisper-tiny][used_alternate_source=true]"));
  EXPECT_EQ(engine_->configured_note, "transcription_local_fallback");

  resolution_.selection_reason = models::ModelSelectionReason::kUserOverride;
  Status refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Whisper model unavailable after provisioning attempt: download failed: Failed to provision Whisper model: "
            "Model whisper-small is not downloaded and auto-download is disabled.");

  resolution_.selection_reason = models::ModelSelectionReason::kProfile;
  engine_->warmup_error = "weights unreadable";
  Status cold = run();
  ASSERT_FALSE(cold.has_value());
  EXPECT_EQ(cold.error().message(), "Failed to prepare transcription engine: weights unreadable");
}

TEST_F(TranscriptionStepTest, AChunkThatCouldNotBeStoredIsRedoneByTheNextRun) {
  set_metadata(65);
  db_.run(
      "CREATE TRIGGER refuse_second_chunk BEFORE INSERT ON transcriptions "
      "WHEN NEW.start_time >= 30 AND NEW.start_time < 60 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  ASSERT_TRUE(run());
  EXPECT_EQ(transcript()->segments.size(), 3u) << "the run itself kept every segment";
  db_.run("DROP TRIGGER refuse_second_chunk");

  engine_ = std::make_shared<ScriptedEngine>();
  context_->outputs = model::IngestionOutputs::create();
  set_metadata(65);
  ASSERT_TRUE(run());
  auto offsets = call_offsets();
  ASSERT_FALSE(offsets.empty());
  EXPECT_LE(offsets.front(), 30.0) << "the next run resumes before the lost chunk";
  std::vector<double> starts;
  for (const auto& s : stored()) starts.push_back(s.start);
  EXPECT_THAT(starts, ElementsAre(0.0, 30.0, 60.0));
  EXPECT_EQ(transcript()->text, "seg@0.0 seg@30.0 seg@60.0");
  EXPECT_EQ(checkpoint_status(), "completed");
}

TEST(TranscriptionStepRules, WindowAndArtifactCoverage) {
  EXPECT_EQ(transcription_window(std::nullopt, 0, 100).effective_duration, 100);
  TranscriptionWindow resumed = transcription_window(std::nullopt, 40, 100);
  EXPECT_TRUE(resumed.present);
  EXPECT_EQ(resumed.start, 40);
  EXPECT_EQ(resumed.effective_duration, 60);
  TranscriptionWindow ranged = transcription_window(model::TimeRange{90, 150.0}, 0, 100);
  EXPECT_EQ(ranged.effective_duration, 60) << "the range is not clamped";
  EXPECT_EQ(transcription_window(model::TimeRange{99.5, std::nullopt}, 0, 100).effective_duration, 0.5);

  TranscriptionWindow whole;
  EXPECT_FALSE(derived_audio_artifact_covers(0.5, std::nullopt, whole));
  EXPECT_TRUE(derived_audio_artifact_covers(0.005, 1.0, whole)) << "no window: the end is not compared";
  TranscriptionWindow w{true, 10, 20};
  EXPECT_FALSE(derived_audio_artifact_covers(0, 29.98, w));
  EXPECT_TRUE(derived_audio_artifact_covers(9.995, 29.995, w));
}

TEST(TranscriptionStepRules, EmptyTranscriptAndCompletedProgress) {
  model::SpeechActivitySummary silent{{}, {}, 0.0, 0, 30};
  model::SpeechActivitySummary speechy{{}, {}, 0.05, 1.5, 30};
  struct Case {
    std::string text;
    bool audio;
    std::optional<model::SpeechActivitySummary> summary;
    double duration;
    bool error;
  } cases[] = {
      {"", true, std::nullopt, 4.0, false},  {"", true, std::nullopt, 6.0, true},
      {"", true, silent, 60.0, false},       {"", true, speechy, 60.0, true},
      {" ", true, speechy, 60.0, false},     {"kept", true, speechy, 60.0, false},
      {"", false, speechy, 60.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(empty_transcript_is_an_error(c.text, c.audio, c.summary, c.duration), c.error)
        << "'" << c.text << "' " << c.duration;
  }
  EXPECT_EQ(completed_transcription_progress({seg("a", 0, 100), seg("b", 80, 90)}, 120), 75.0);
  EXPECT_EQ(completed_transcription_progress({seg("a", 0, 200)}, 120), 100.0);
  EXPECT_EQ(completed_transcription_progress({}, 120), 100.0);
  EXPECT_EQ(completed_transcription_progress({seg("a", 0, 5)}, 0), 100.0);
  EXPECT_EQ(join_segment_texts({seg("", 0, 1), seg("", 1, 2)}), " ");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
