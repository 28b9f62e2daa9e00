// The transcription step end to end on a migrated library, with media made by
// ffmpeg and a scripted engine: resume rules, chunking, source fallback,
// cancellation, the empty-transcript rule, model preparation and a chunk
// whose rows cannot be stored.
#include "ingestion/steps/transcription_step.h"

#include <cmath>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "db/state.h"
#include "ingestion/persist/transcript_rows.h"
#include "ingestion/scheduler/step_checkpoints.h"
#include "media/audio_extract.h"
#include "platform/process/command.h"
#include "platform/shell/recording_event_sink.h"
#include "steps_media_fixtures.h"
#include "support/espeak.h"
#include "support/files.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::steps {
namespace {

using records::TranscriptionSegment;
using testing::Fixtures;
using testing::ScriptedEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Start and end are in seconds, counted from the start of the file.
TranscriptionSegment seg(std::string text, double start, double end) {
  TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

// Where sound is in 16 kHz samples: from the first to the end of the last
// 10 ms frame whose RMS is above a fixed level (espeak-ng speaks at a far
// higher level; its pauses and the clip's silence are far below it).
std::optional<std::pair<double, double>> loud_span(std::span<const float> samples) {
  // 160 samples at 16 kHz last 10 ms, which is also the resolution of the times returned.
  constexpr std::size_t kFrame = 160;
  constexpr double kLevel = 0.02;
  std::optional<std::pair<double, double>> span;
  // Only whole frames are measured, so a shorter rest at the end is ignored. Input with no
  // complete frame gives no span.
  for (std::size_t begin = 0; begin + kFrame <= samples.size(); begin += kFrame) {
    double sum = 0;
    // The squares are summed as double so that precision is not lost in float.
    for (std::size_t i = begin; i < begin + kFrame; ++i) sum += double(samples[i]) * samples[i];
    if (std::sqrt(sum / kFrame) <= kLevel) continue;
    const double start = double(begin) / 16000.0, end = double(begin + kFrame) / 16000.0;
    if (!span) span.emplace(start, end);
    // The start stays at the first loud frame while the end moves on with each later one, so
    // pauses between words fall inside the span.
    span->second = end;
  }
  return span;
}

// An engine that reports, as Whisper does, times counted from the first
// sample it was given: one segment over the sound it heard.
class SpeechLocatingEngine final : public TranscriptionEngineApi {
 public:
  Status load_model_with_runtime_policy(const std::string&, const std::string&,
                                        std::optional<model_store::ModelSelectionReason>,
                                        std::optional<std::string>) override {
    return ok();
  }
  Status ensure_model_loaded() override { return ok(); }
  Result<std::vector<TranscriptionSegment>> transcribe(std::span<const float> samples,
                                                       const std::optional<std::string>&, double, double time_offset,
                                                       const CancelFlag&, const perception::TranscriptionObserver&,
                                                       const perception::StatusCallback&) override {
    std::vector<TranscriptionSegment> out;
    if (auto heard = loud_span(samples)) {
      // Times within the slice are shifted by its offset: sound 1 s into a slice that starts at 30
      // s is reported at 31 s. A slice without sound gives an empty list, not an error.
      out.push_back(seg("speech", time_offset + heard->first, time_offset + heard->second));
    }
    return out;
  }
};

// Runs the real step against a scratch database with a fake model store and engine. The context
// lives as long as the test, so outputs, rows and checkpoints of one run are seen by the next
// unless the test clears them. The console and log captures are declared first and so destroyed
// last, covering the lifetime of the other members.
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

  // The resolver reads resolution_ when it is called, but store and engine are copied here. A test
  // that replaces engine_ must do so before calling services() or run().
  TranscriptionServices services() {
    TranscriptionServices s;
    s.model.resolve = [this](auto, auto) { return resolution_; };
    s.model.store = store_;
    s.model.engine = engine_;
    return s;
  }
  // Builds a new step for each run, so state can pass between runs only through the context and
  // the database.
  Status run(std::optional<records::TimeRange> range = std::nullopt, bool enabled = true, bool from_proxy = false) {
    TranscriptionStep step(range, enabled, from_proxy, services());
    return step.process(*context_);
  }
  void set_metadata(double duration, bool has_audio = true) {
    records::VideoMetadata m;
    m.duration = duration;
    m.has_audio = has_audio;
    context_->outputs->metadata.set(m);
  }
  // Opens a second access to the fixture's own database file for the application's writer. A
  // failing ASSERT in a helper like this leaves only the helper, not the calling test.
  void attach_app() {
    auto state = std::make_shared<db::DbState>();
    auto runtime = db::init_db_runtime_from_path(db_.db_path());
    ASSERT_TRUE(runtime.has_value());
    state->set_runtime(std::move(*runtime));
    context_->app_handle = platform::shell::AppHandle::for_test({}, sink_);
    context_->app_handle->manage(state);
  }
  // Stores a partial checkpoint as an interrupted run would leave it. The 10 is its progress; the
  // resume tests vary only the segment time.
  void save_checkpoint(double last_segment_time) {
    auto c = db_.open_connection();
    ASSERT_TRUE(scheduler::save_step_checkpoint(*c, "v1", "Transcription", scheduler::StepCheckpointStatus::kPartial, 10,
                                                nlohmann::json{{"last_segment_time", last_segment_time}}, std::nullopt));
  }
  void store_rows(std::vector<TranscriptionSegment> segments) {
    auto c = db_.open_connection();
    ASSERT_TRUE(persist::append_transcription_segments(*c, "v1", segments));
  }
  // The start time of the audio passed in each engine call, in call order.
  std::vector<double> call_offsets() {
    std::vector<double> out;
    for (const auto& c : engine_->calls_snapshot()) out.push_back(c.time_offset);
    return out;
  }
  // A failed read looks like an empty table, so tests that index the rows first assert their
  // number.
  std::vector<TranscriptionSegment> stored() {
    auto rows = persist::get_all_transcription_segments(db_.pool(), "v1");
    return rows ? *rows : std::vector<TranscriptionSegment>{};
  }
  // Gives nullopt when the step has no checkpoint row.
  std::optional<std::string> checkpoint_status() {
    auto row = db_.pool().fetch_optional(
        "SELECT status FROM ingestion_step_checkpoints WHERE video_id = 'v1' AND step_name = 'Transcription'");
    if (!row || !*row) return std::nullopt;
    return *(*row)->get<std::string>(std::size_t{0});
  }
  std::optional<records::TranscriptionResult> transcript() { return context_->outputs->transcription.get(); }

  base::ScopedConsoleCapture console_;
  base::ScopedLogCapture logs_;
  testing::SystemTools tools_;
  zarvo::testing::ScratchLibrary db_{"zarvo-steps-transcription"};
  std::shared_ptr<scheduler::IngestionContext> context_;
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<testing::FakeModelStore> store_ = std::make_shared<testing::FakeModelStore>();
  model_store::ModelResolution resolution_ = testing::resolution("whisper-small", {"whisper-tiny"});
  std::shared_ptr<platform::shell::RecordingEventSink> sink_ = std::make_shared<platform::shell::RecordingEventSink>();
};

TEST_F(TranscriptionStepTest, ChunksOfThirtySecondsAreTranscribedStoredAndCompleted) {
  set_metadata(65);
  ASSERT_TRUE(run()) << "run failed";
  // 65 s are cut at 30 and 60 s, which leaves a last chunk of 5 s.
  EXPECT_THAT(call_offsets(), ElementsAre(0.0, 30.0, 60.0));
  auto result = transcript();
  ASSERT_TRUE(result.has_value());
  // The scripted engine names each segment after its offset, so the joined text also shows that
  // the order was kept.
  EXPECT_EQ(result->text, "seg@0.0 seg@30.0 seg@60.0");
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(checkpoint_status(), "completed");
  auto speech = context_->outputs->speech_activity.get();
  ASSERT_TRUE(speech.has_value());
  EXPECT_NEAR(speech->analyzed_seconds, 65.0, 0.01);
  // The engine is warmed up once for the whole run, not once for each chunk.
  EXPECT_EQ(engine_->warmups.load(), 1);
  EXPECT_EQ(engine_->configured_directory, Fixtures::get().dir().string());
  EXPECT_THAT(console_.out(), HasSubstr("[used_alternate_source=false]"));
  EXPECT_THAT(console_.out(), HasSubstr("[Transcription] Step completed in "));
}

TEST_F(TranscriptionStepTest, TheGraphNodesSeamRunsTheStep) {
  // The old transcript is there to be overwritten; an output that was empty from the start would
  // also pass if the step wrote nothing.
  context_->outputs->transcription.set(records::TranscriptionResult{"old", {}});
  auto seam = transcription_step_seam(services());
  // Passing false for enabled and seeing the empty transcript shows that the seam hands its
  // arguments on to the step.
  ASSERT_TRUE(seam(*context_, std::nullopt, /*enabled=*/false, false));
  EXPECT_EQ(transcript(), records::TranscriptionResult{});
}

TEST_F(TranscriptionStepTest, DisabledAndSilentVideosStoreAnEmptyTranscript) {
  // An app handle is needed for the check on events to mean anything: without one, none would be
  // sent anyway.
  attach_app();
  context_->outputs->transcription.set(records::TranscriptionResult{"old", {seg("old", 0, 1)}});
  ASSERT_TRUE(run(std::nullopt, /*enabled=*/false));
  EXPECT_EQ(transcript(), records::TranscriptionResult{});
  EXPECT_TRUE(sink_->events().empty()) << "a disabled step reports nothing";

  records::IngestionJobStatus status;
  status.video_id = "v1";
  // Registered only now, because the run without audio updates the job's record and the checks
  // read it back.
  context_->job_registry->insert_or_assign("v1", status);
  set_metadata(65, /*has_audio=*/false);
  ASSERT_TRUE(run());
  EXPECT_EQ(context_->job_registry->get("v1")->message, "Start/End (No Audio)");
  EXPECT_EQ(context_->job_registry->get("v1")->progress, 100);
  // Both runs used this engine, so neither the disabled step nor the video without audio reached
  // it.
  EXPECT_TRUE(engine_->calls_snapshot().empty());
}

TEST_F(TranscriptionStepTest, ResumeDecisions) {
  // Each case sets up a stored state and checks where the first engine call starts. The two unused
  // checkpoints sit exactly on the limits for a 65 s video: 5.0 s, and 60.0 s, which is the
  // duration less 5. A usable resume time lies between them, such as 30.0 or 40.25.
  struct Case {
    const char* name;
    std::optional<double> checkpoint;
    std::vector<TranscriptionSegment> rows;
    std::optional<records::TimeRange> range;
    bool force;
    double first_chunk;  // the window start
    // The expected console text, or nullptr where the case checks none. The time is printed with
    // one decimal, so 40.25 appears as 40.2 although the run starts at 40.25.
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
      {"a time range makes no lookup", 30.0, {seg("kept", 0, 31)}, records::TimeRange{10, 40.0}, true, 10.0, nullptr},
  };
  // The database, console, engine and outputs are renewed for every case, since leftover rows
  // would give the next case a resume point.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.run("DELETE FROM transcriptions; DELETE FROM ingestion_step_checkpoints;");
    console_.console().clear();
    // A new engine starts with an empty call list, so the first offset below belongs to this case.
    engine_ = std::make_shared<ScriptedEngine>();
    context_->outputs = records::IngestionOutputs::create();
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
      // The range case also sets force, yet the force message must not appear: a range bypasses
      // the resume checks before force is considered.
      EXPECT_THAT(console_.out(), Not(HasSubstr("Force rerun")));
    }
    // A range starting at 10 s also begins after 0 but is no resume, so it must not pull in stored
    // segments.
    const bool resumed = c.first_chunk > 0 && !c.range;
    auto result = transcript();
    ASSERT_TRUE(result.has_value());
    // On a resume the stored segments come first in the transcript. The forced and ranged cases
    // have the same "kept" row in the table and must leave it out.
    EXPECT_EQ(result->text.starts_with("kept "), resumed) << result->text;
  }
}

TEST_F(TranscriptionStepTest, AVideoTranscribedToItsLastSecondsIsReadBack) {
  attach_app();
  set_metadata(8);
  // The last segment ends at 3.5 s, leaving 4.5 s of 8: less than the 5 s limit, so nothing
  // remains to be transcribed.
  store_rows({seg("hello", 0.5, 2), seg("world", 2, 3.5)});
  ASSERT_TRUE(run());
  EXPECT_TRUE(engine_->calls_snapshot().empty());
  // The step ends before the engine is warmed up, so a finished video does not pay for loading the
  // model.
  EXPECT_EQ(engine_->warmups.load(), 0);
  EXPECT_EQ(transcript()->text, "hello world");
  EXPECT_THAT(console_.out(),
              HasSubstr("[Transcription] Already fully transcribed (last segment at 3.5s / duration 8.0s). Skipping."));
  auto progress = sink_->events_named("ingestion-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["message"], "Transcription already complete.");
  // The last progress event says 99, not 100, although the transcript is complete.
  EXPECT_EQ(progress.back().payload["progress"], 99);
}

TEST_F(TranscriptionStepTest, AnEmptyProxyStreamIsRetriedOnceOnTheSource) {
  set_metadata(65);
  context_->video_path = Fixtures::get().path("tone_speech.wav").string();
  // The proxy opens but yields no audio, which is what triggers the second attempt.
  context_->outputs->proxy_path.set(Fixtures::get().path("no_samples.wav").string());
  ASSERT_TRUE(run(std::nullopt, true, /*from_proxy=*/true));
  auto warnings = logs_.sink().messages_for("app_lib::ingestion::runtime::steps");
  // Exactly one warning means that the source was tried once and not in a loop.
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
    // Index 1 is the second call. The script cancels and still returns a normal answer, so the
    // step has to notice the flag after the engine is done and drop that answer.
    if (index == 1) context_->cancel.cancel();
    return ScriptedEngine::default_answer(call);
  };
  Status done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Canceled by user");
  // Rows are written chunk by chunk, so the first one survives the cancellation.
  EXPECT_THAT(stored(), ElementsAre(seg("seg@0.0", 0, 30)));
  EXPECT_EQ(checkpoint_status(), "partial");
  // A cancelled run publishes neither a transcript nor a speech summary; what was done remains
  // only in the database for a later run.
  EXPECT_EQ(transcript(), std::nullopt);
  EXPECT_EQ(context_->outputs->speech_activity.get(), std::nullopt);
}

TEST_F(TranscriptionStepTest, NoAudioChunksAtAll) {
  context_->video_path = Fixtures::get().path("no_samples.wav").string();
  // At 4 s a video without any audio samples is accepted with an empty transcript. At 6 s, below,
  // the same file is an error.
  set_metadata(4);
  ASSERT_TRUE(run());
  EXPECT_EQ(transcript(), records::TranscriptionResult{});
  EXPECT_EQ(checkpoint_status(), "completed");
  // The completed checkpoint left by the first run does not make this run stop early: it still
  // reaches the error.
  set_metadata(6);
  Status failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Transcription produced no text segments for audio content");
}

TEST_F(TranscriptionStepTest, ModelPreparationFailuresAndFallback) {
  set_metadata(65);
  // Removes the entry made in SetUp, so the resolved model is missing and only "whisper-tiny" is
  // on disk.
  store_->local.clear();
  store_->local["whisper-tiny"] = "/models/whisper-tiny/model.safetensors";
  // The silent file gives no text, and without speech an empty transcript is accepted even for 65
  // s. The model is prepared all the same, which is what this test looks at.
  context_->video_path = Fixtures::get().path("silence4.wav").string();
  ASSERT_TRUE(run());
  EXPECT_THAT(console_.out(), HasSubstr("[model_id=whisper-tiny][used_alternate_source=true]"));
  EXPECT_EQ(engine_->configured_note, "transcription_local_fallback");

  // run() asks the resolver again each time, so this change takes effect on the next run. With the
  // user's own choice, the local "whisper-tiny" must not be used.
  resolution_.selection_reason = model_store::ModelSelectionReason::kUserOverride;
  Status refused = run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Whisper model unavailable after provisioning attempt: download failed: Failed to provision Whisper model: "
            "Model whisper-small is not downloaded and auto-download is disabled.");

  // Back to a choice that allows the fallback, so that preparation succeeds and the warm-up error
  // is reached.
  resolution_.selection_reason = model_store::ModelSelectionReason::kProfile;
  engine_->warmup_error = "weights unreadable";
  Status cold = run();
  ASSERT_FALSE(cold.has_value());
  // A warm-up failure has its own prefix and is not reported as an unavailable model.
  EXPECT_EQ(cold.error().message(), "Failed to prepare transcription engine: weights unreadable");
}

TEST_F(TranscriptionStepTest, AChunkThatCouldNotBeStoredIsRedoneByTheNextRun) {
  set_metadata(65);
  // Only starts from 30 up to 60 s are refused, so the third chunk could be stored by itself. It
  // would leave a gap in the table, which the persistence prevents by writing nothing after a
  // loss.
  db_.run(
      "CREATE TRIGGER refuse_second_chunk BEFORE INSERT ON transcriptions "
      "WHEN NEW.start_time >= 30 AND NEW.start_time < 60 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Losing rows does not fail the run: the transcript in memory is still whole.
  ASSERT_TRUE(run());
  EXPECT_EQ(transcript()->segments.size(), 3u) << "the run itself kept every segment";
  db_.run("DROP TRIGGER refuse_second_chunk");

  // A fresh engine and fresh outputs leave the database as the only memory of the first run.
  engine_ = std::make_shared<ScriptedEngine>();
  context_->outputs = records::IngestionOutputs::create();
  set_metadata(65);
  ASSERT_TRUE(run());
  auto offsets = call_offsets();
  ASSERT_FALSE(offsets.empty());
  // The first chunk ends at 30 of 65 s, 46 %, where no checkpoint is due, so the stored row has to
  // provide the resume point.
  EXPECT_LE(offsets.front(), 30.0) << "the next run resumes before the lost chunk";
  std::vector<double> starts;
  for (const auto& s : stored()) starts.push_back(s.start);
  // Each start appears once: the lost chunk is filled in and the first one is not stored again.
  EXPECT_THAT(starts, ElementsAre(0.0, 30.0, 60.0));
  EXPECT_EQ(transcript()->text, "seg@0.0 seg@30.0 seg@60.0");
  EXPECT_EQ(checkpoint_status(), "completed");
}

TEST_F(TranscriptionStepTest, StoredSpeechTimesMatchTheSpokenWords) {
  // One spoken phrase, placed twice in a 36 s clip: at 3 s (first chunk) and
  // at 31 s (second chunk, offset 30 s).
  zarvo::testing::TempDir dir("zarvo-speech-times");
  const std::string speech = (dir.path() / "speech.wav").string();
  zarvo::testing::speak(speech, "hello world, this is a test of speech timing", dir / "espeak");
  auto spoken = media::extract_audio_pcm(speech);
  ASSERT_TRUE(spoken) << spoken.error().message();
  // The phrase is measured alone first. Its own leading and trailing silence is thereby known and
  // can be added to the two positions in the clip.
  const auto words = loud_span(*spoken);
  ASSERT_TRUE(words);
  ASSERT_LT(words->second, 4.5) << "the phrase must fit in the clip's last 5 s";
  const std::string clip = (dir.path() / "clip.mp4").string();
  // The first copy is delayed by 3000 ms and padded to 31 s, the second is padded to 5 s, and the
  // two are joined. The second copy therefore starts at exactly 31 s and the sound lasts 36 s, as
  // long as the picture.
  zarvo::testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=36:size=160x120:rate=10", "-i", speech, "-i",
                              speech, "-filter_complex",
                              "[1]aresample=16000,adelay=3000,apad=whole_dur=31[a];"
                              "[2]aresample=16000,apad=whole_dur=5[b];[a][b]concat=n=2:v=0:a=1[speech]",
                              "-map", "0:v", "-map", "[speech]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                              "aac", "-t", "36", clip});
  // If the words begin 0.2 s into the recording, they are expected at 3.2 and 31.2 s. The second
  // copy lies in the second chunk, so a missing chunk offset would show it near 1.2 s.
  const std::pair<double, double> truth[] = {{3.0 + words->first, 3.0 + words->second},
                                             {31.0 + words->first, 31.0 + words->second}};

  context_->video_path = clip;
  set_metadata(36);
  TranscriptionServices real_speech = services();
  // Only the engine is replaced; model choice and storage stay those of the fixture.
  real_speech.model.engine = std::make_shared<SpeechLocatingEngine>();
  ASSERT_TRUE(TranscriptionStep(std::nullopt, true, false, real_speech).process(*context_));

  // The speech analysis may split a phrase at its pauses; the stored pieces
  // of each phrase must together cover the words and nothing more.
  const auto rows = stored();
  ASSERT_FALSE(rows.empty());
  for (const auto& [start, end] : truth) {
    // The start values lie far outside the clip, so a phrase with no matching row fails both
    // EXPECT_NEAR checks below.
    double first = 1e9, last = -1e9;
    for (const auto& row : rows) {
      // Rows are picked with a wide margin of 1 s and then judged by 0.1 s, so a row that is half
      // a second off is reported instead of being skipped.
      if (row.end < start - 1.0 || row.start > end + 1.0) continue;
      EXPECT_GE(row.start, start - 0.1) << row.start << "-" << row.end;
      EXPECT_LE(row.end, end + 0.1) << row.start << "-" << row.end;
      first = std::min(first, row.start);
      last = std::max(last, row.end);
    }
    EXPECT_NEAR(first, start, 0.1) << "words spoken " << start << "-" << end;
    EXPECT_NEAR(last, end, 0.1) << "words spoken " << start << "-" << end;
  }
  // The loop above passes over rows far from both phrases, so they are caught here.
  for (const auto& row : rows) {
    const bool in_a_phrase = (row.start >= truth[0].first - 1.0 && row.end <= truth[0].second + 1.0) ||
                             (row.start >= truth[1].first - 1.0 && row.end <= truth[1].second + 1.0);
    EXPECT_TRUE(in_a_phrase) << "a row outside the speech: " << row.start << "-" << row.end;
  }
}

TEST_F(TranscriptionStepTest, AStagedAudioArtifactIsTranscribedInsteadOfTheSource) {
  zarvo::testing::TempDir staging("zarvo-staged-audio");
  set_metadata(8);
  // The source holds no speech; the staged audio has its tone at 2-4 s.
  context_->video_path = Fixtures::get().path("silence6.wav").string();
  context_->derived_package =
      testing::staged_audio_package(staging.path(), Fixtures::get().path("tone_speech.wav"), 0.0, 8.0);
  TranscriptionServices staged = services();
  // Looking for a staged artifact is a service of its own; the fixture's services() leaves it
  // unset.
  staged.derived_audio_artifact = staged_transcription_audio_artifact;
  ASSERT_TRUE(TranscriptionStep(std::nullopt, true, false, staged).process(*context_));
  const std::string artifact = (staging.path() / "audio" / "tone_speech.wav").string();
  EXPECT_THAT(console_.out(), HasSubstr("[Transcription] Using staged derived audio artifact " + artifact + " for v1"));
  auto offsets = call_offsets();
  // The silent source would give the engine nothing to hear, so this one call already shows which
  // file was read.
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_NEAR(offsets[0], 1.8, 0.05) << "the tone at 2 s, with its lead-in";
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(TranscriptionStepTest, AStagedArtifactWithoutAudioIsRetriedOnTheMediaSource) {
  zarvo::testing::TempDir staging("zarvo-staged-audio");
  set_metadata(8);
  context_->video_path = Fixtures::get().path("tone_speech.wav").string();
  // The staged file exists but has no samples, so finding an artifact is not enough: the step must
  // still be able to return to the media source.
  context_->derived_package =
      testing::staged_audio_package(staging.path(), Fixtures::get().path("no_samples.wav"), 0.0, std::nullopt);
  TranscriptionServices staged = services();
  staged.derived_audio_artifact = staged_transcription_audio_artifact;
  ASSERT_TRUE(TranscriptionStep(std::nullopt, true, false, staged).process(*context_));
  EXPECT_THAT(console_.out(), HasSubstr("[Transcription] Using staged derived audio artifact "));
  auto warnings = logs_.sink().messages_for("app_lib::ingestion::runtime::steps");
  ASSERT_EQ(warnings.size(), 1u);
  // The wording differs from the warning for an empty proxy, so a log reader can tell which source
  // failed.
  EXPECT_EQ(warnings[0], "[Transcription] No audio chunks from derived artifact. Retrying transcription extraction "
                         "with media source " + context_->video_path);
  EXPECT_EQ(engine_->calls_snapshot().size(), 1u) << "the source's one tone";

  // Without a staged package the step reads the source and says nothing of it.
  console_.console().clear();
  context_->derived_package.reset();
  // The first run has stored rows for this video; forcing the rerun keeps them from shortening or
  // skipping the second one.
  context_->force_rerun = true;
  EXPECT_EQ(staged_transcription_audio_artifact(*context_), std::nullopt);
  ASSERT_TRUE(TranscriptionStep(std::nullopt, true, false, staged).process(*context_));
  EXPECT_THAT(console_.out(), Not(HasSubstr("staged derived audio")));
}

TEST_F(TranscriptionStepTest, StoredSegmentsStayInsideTheAudioHeardAndTheVideo) {
  // Whisper pads its input to 30 s and may put text anywhere in it: this
  // engine answers every call with one segment running 27.76 s on.
  engine_->script = [](const testing::EngineCall& call, std::size_t, const auto&, const auto&, const auto&)
      -> Result<std::vector<TranscriptionSegment>> {
    return std::vector<TranscriptionSegment>{seg("long", call.time_offset, call.time_offset + 27.76)};
  };
  // Tone at 2-4 s of an 8 s file: one padded slice from about 1.8 s.
  context_->video_path = Fixtures::get().path("tone_speech.wav").string();
  set_metadata(8);
  ASSERT_TRUE(run());
  // The call record holds the number of samples passed in, from which the true end of the slice is
  // worked out below.
  auto calls = engine_->calls_snapshot();
  ASSERT_EQ(calls.size(), 1u);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0].start, 1.8, 0.05);
  // The engine claimed 27.76 s, but the end is cut to the slice's offset plus its length in
  // samples at 16 kHz.
  EXPECT_DOUBLE_EQ(rows[0].end, calls[0].time_offset + static_cast<double>(calls[0].samples) / 16000.0);
  EXPECT_LT(rows[0].end, 4.5) << "the end of the audio the engine heard";

  // 65 s of audio under a video said to last 62 s: the last chunk's slice
  // (60-65 s) is cut at the video's end.
  db_.run("DELETE FROM transcriptions; DELETE FROM ingestion_step_checkpoints;");
  context_->video_path = Fixtures::get().path("tone65.wav").string();
  // Outputs are renewed together with the deleted rows and checkpoints, so that the second half
  // starts from nothing.
  context_->outputs = records::IngestionOutputs::create();
  set_metadata(62);
  ASSERT_TRUE(run());
  rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NEAR(rows[0].end, 27.76, 0.01) << "inside its slice: kept as told";
  // The second slice starts at 30 s, and 30 + 27.76 = 57.76 still lies before its end at 60.
  EXPECT_NEAR(rows[1].end, 57.76, 0.01);
  EXPECT_NEAR(rows[2].start, 60.0, 0.01);
  // The engine's end would be 60 + 27.76 = 87.76. The audio ends at 65 s and the video at 62 s,
  // and the smaller limit wins.
  EXPECT_DOUBLE_EQ(rows[2].end, 62.0);
  // The transcript in memory carries the same cut as the stored row, so the two do not drift
  // apart.
  EXPECT_DOUBLE_EQ(transcript()->segments.back().end, 62.0);
}

TEST(TranscriptionStepRules, WindowAndArtifactCoverage) {
  EXPECT_EQ(transcription_window(std::nullopt, 0, 100).effective_duration, 100);
  // A resume time acts like a window from there to the end: 100 - 40 = 60 s remain.
  TranscriptionWindow resumed = transcription_window(std::nullopt, 40, 100);
  EXPECT_TRUE(resumed.present);
  EXPECT_EQ(resumed.start, 40);
  EXPECT_EQ(resumed.effective_duration, 60);
  // 150 - 90 = 60, although the video ends at 100 s.
  TranscriptionWindow ranged = transcription_window(records::TimeRange{90, 150.0}, 0, 100);
  EXPECT_EQ(ranged.effective_duration, 60) << "the range is not clamped";
  // A range without an end runs to the end of the video: 100 - 99.5 = 0.5.
  EXPECT_EQ(transcription_window(records::TimeRange{99.5, std::nullopt}, 0, 100).effective_duration, 0.5);

  TranscriptionWindow whole;
  // Without a window the artifact has to begin at the start of the file. Half a second late is
  // refused, while 0.005 s is tolerated.
  EXPECT_FALSE(derived_audio_artifact_covers(0.5, std::nullopt, whole));
  EXPECT_TRUE(derived_audio_artifact_covers(0.005, 1.0, whole)) << "no window: the end is not compared";
  // The window runs from 10 to 30 s. An artifact ending at 29.98 is 0.02 s short and refused; one
  // that starts at 9.995 and ends at 29.995 is within the tolerance.
  TranscriptionWindow w{true, 10, 20};
  EXPECT_FALSE(derived_audio_artifact_covers(0, 29.98, w));
  EXPECT_TRUE(derived_audio_artifact_covers(9.995, 29.995, w));
}

TEST(TranscriptionStepRules, EmptyTranscriptAndCompletedProgress) {
  records::SpeechActivitySummary silent{{}, {}, 0.0, 0, 30};
  records::SpeechActivitySummary speechy{{}, {}, 0.05, 1.5, 30};
  // An empty text is an error only if there is audio and a reason to expect words: speech found by
  // the analysis or, without a summary, a duration that is not short. In these rows 4 s passes and
  // 6 s does not, while a silent summary excuses even 60 s.
  struct Case {
    std::string text;
    bool audio;
    std::optional<records::SpeechActivitySummary> summary;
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
  // The last element's end counts, not the largest: 90 of 120 s is 75 %, although an earlier
  // segment ends at 100.
  EXPECT_EQ(completed_transcription_progress({seg("a", 0, 100), seg("b", 80, 90)}, 120), 75.0);
  EXPECT_EQ(completed_transcription_progress({seg("a", 0, 200)}, 120), 100.0);
  // With no segments, or with no known duration below, a completed step counts as 100 %. The
  // progress of a single chunk is 0 when the duration is 0.
  EXPECT_EQ(completed_transcription_progress({}, 120), 100.0);
  EXPECT_EQ(completed_transcription_progress({seg("a", 0, 5)}, 0), 100.0);
  // Two empty segments still join to one space. That is not an empty string, so by the rule above
  // such a transcript is no error.
  EXPECT_EQ(join_segment_texts({seg("", 0, 1), seg("", 1, 2)}), " ");
}

}  // namespace
}  // namespace zarvo::ingestion::steps
