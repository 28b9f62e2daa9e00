/*
 * Runs the transcription of one video from resume decision to final checkpoint. The order matters:
 * a resume point is sought in the checkpoint and then in the stored segments, it fixes the window,
 * the model is loaded, and only then is audio opened and read chunk by chunk. Chunk results gather
 * in one outcome shared by the first pass and a possible retry, and are joined behind the segments
 * of earlier runs. Cancellation is polled between the stages and around each chunk, and ends the
 * step with an error. The small rule functions are pure, so each decision can be checked without
 * audio or a database.
 */
#include "ingestion/steps/transcription_step.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/debug_text.h"
#include "base/json/float_format.h"
#include "base/log.h"
#include "ingestion/persist/transcript_rows.h"
#include "ingestion/steps/audio_source.h"
#include "ingestion/steps/chunk_transcription.h"
#include "ingestion/steps/transcription_handlers.h"
#include "ingestion/steps/transcription_persistence.h"
#include "runtime/metrics.h"

namespace zarvo::ingestion::steps {
namespace {

using records::IngestionPhase;
using records::TranscriptionResult;
using records::TranscriptionSegment;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::steps";
constexpr const char* kPhase = "transcription";
// Seconds kept clear at both ends of the video: a resume point this close to the start saves too
// little, and one this close to the end counts as finished.
constexpr double kResumeMargin = 5.0;
// The task family a derived package lists its transcription audio under.
constexpr std::string_view kTranscriptionTaskFamily = "transcription";

constexpr const char* kCheckpointLookupSql =
    "SELECT step_outputs FROM ingestion_step_checkpoints\n"
    "         WHERE video_id = ? AND step_name = ? AND status = 'partial'";
// Sorted by end time, so the answer is the furthest stored point whatever order the rows were
// inserted in.
constexpr const char* kLastSegmentSql =
    "SELECT end_time FROM transcriptions WHERE video_id = ? ORDER BY end_time DESC LIMIT 1";

Error canceled_error() { return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled); }

void store_transcript(const scheduler::IngestionContext& context, std::string text,
                      std::vector<TranscriptionSegment> segments) {
  context.outputs->transcription.set(TranscriptionResult{std::move(text), std::move(segments)});
}

// A status report the user sees both as the job's status and as progress.
void report(const scheduler::IngestionContext& context, std::uint8_t progress, const char* message) {
  context.sync_runtime_status(IngestionPhase::kTranscription, progress, std::string(message));
  context.emit_progress(kPhase, message, progress);
}

// Each failure, be it a query error, a missing row, a null column, bad JSON or a non-numeric time,
// gives no value. The caller then falls back to the stored segments instead of failing the step.
std::optional<double> checkpoint_resume_time(db::DbPool pool, std::string_view video_id) {
  auto row = pool.fetch_optional(kCheckpointLookupSql, video_id, kTranscriptionStepName);
  if (!row || !*row) return std::nullopt;
  auto text = (*row)->get<std::optional<std::string>>(std::size_t{0});
  if (!text || !*text) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // is caught by the next check.
  nlohmann::json outputs = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!outputs.is_object()) return std::nullopt;
  auto it = outputs.find("last_segment_time");
  if (it == outputs.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<double> last_stored_segment_end(db::DbPool pool, std::string_view video_id) {
  auto row = pool.fetch_optional(kLastSegmentSql, video_id);
  if (!row || !*row) return std::nullopt;
  auto end = (*row)->get<double>(std::size_t{0});
  if (!end) return std::nullopt;
  return *end;
}

// What the chunk loop hands on to the finishing phase.
struct ChunkLoopOutcome {
  std::vector<TranscriptionSegment> segments;
  SpeechActivityAccumulator speech;
  bool got_chunk = false;
};

}  // namespace

std::optional<records::ResolvedDerivedArtifact> staged_transcription_audio_artifact(
    const scheduler::IngestionContext& context) {
  if (!context.derived_package) return std::nullopt;
  return context.derived_package->audio_artifact_for_task(kTranscriptionTaskFamily);
}

TranscriptionWindow transcription_window(const std::optional<records::TimeRange>& time_range, double resume_point,
                                         double duration) {
  TranscriptionWindow w;
  if (time_range) {
    w.present = true;
    w.start = time_range->start;
    // An open-ended range runs to the end of the video: a start of 60 s in a 300 s video gives 240
    // s. A range whose end lies before its start gives a negative length, which the step treats as
    // nothing left to do.
    w.effective_duration = time_range->end.value_or(duration) - time_range->start;
  } else if (resume_point > 0.0) {
    w.present = true;
    w.start = resume_point;
    w.effective_duration = duration - resume_point;
  } else {
    w.effective_duration = duration;
  }
  return w;
}

bool usable_resume_point(double t, double duration) {
  // Both bounds are strict. For a 600 s video the usable points lie between 5 s and 595 s, and a
  // video of 10 s or less has none.
  return t > kResumeMargin && t < duration - kResumeMargin;
}

bool derived_audio_artifact_covers(double artifact_start, std::optional<double> artifact_end,
                                   const TranscriptionWindow& window) {
  const double window_start = window.present ? window.start : 0.0;
  if (!(artifact_start <= window_start + 0.01)) return false;
  // A window from 60 s lasting 30 s needs an artifact that ends at 89.99 s or later. An artifact
  // with an unknown end is accepted, and without a window the end is not compared at all.
  if (window.present && artifact_end && *artifact_end + 0.01 < window_start + window.effective_duration) {
    return false;
  }
  return true;
}

bool empty_transcript_is_an_error(const std::string& text, bool audio_present,
                                  const std::optional<records::SpeechActivitySummary>& summary, double duration) {
  if (!text.empty() || !audio_present) return false;
  // Measured speech takes precedence over length: an hour of music with a speech ratio of 0.02 may
  // give an empty transcript, while a ratio of 0.05 may not.
  if (summary && summary->analyzed_seconds > 0) {
    return std::clamp(summary->speech_ratio, 0.0, 1.0) >= 0.05;
  }
  // Without a measurement the length alone decides, so a clip under 5 s may come out empty.
  return duration >= 5.0;
}

double completed_transcription_progress(const std::vector<TranscriptionSegment>& segments, double duration) {
  if (duration > 0 && !segments.empty()) return std::fmin(segments.back().end / duration * 100.0, 100.0);
  return 100.0;
}

std::string join_segment_texts(const std::vector<TranscriptionSegment>& segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += ' ';
    text += segments[i].text;
  }
  return text;
}

std::function<Status(scheduler::IngestionContext&, const std::optional<records::TimeRange>&, bool, bool)>
transcription_step_seam(TranscriptionServices services) {
  // The services are kept in the returned function and copied into a new step on each call, so it
  // can be called repeatedly.
  return [services = std::move(services)](scheduler::IngestionContext& context,
                                          const std::optional<records::TimeRange>& time_range, bool enabled,
                                          bool analyze_from_proxy) {
    return TranscriptionStep(time_range, enabled, analyze_from_proxy, services).process(context);
  };
}

Status TranscriptionStep::process(scheduler::IngestionContext& context) const {
  if (!enabled_) {
    // A disabled step still sets its output, so a reader of the transcript finds an empty result
    // and not an unset one.
    store_transcript(context, "", {});
    return ok();
  }
  const Clock::time_point step_start = Clock::now();
  // The engine reads a plain shared flag; the job's token sets it.
  const CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // The callback holds its own reference to the flag, so the flag stays valid for as long as the
  // callback exists.
  concurrency::CancelRegistration cancel_bridge =
      context.cancel.on_cancel([cancel_flag] { cancel_flag->store(true, std::memory_order_release); });
  // Looks at the token as well as the flag, so a cancellation is seen here even if the callback
  // has not yet stored it.
  auto canceled = [&] { return transcription_canceled(cancel_flag) || context.cancel.is_cancelled(); };
  if (canceled()) return std::unexpected(canceled_error());

  // Placeholder used when there is no metadata. At 1.0 it still passes the minimum window length
  // below, so a run without metadata goes on to transcribe, and it leaves no usable resume point.
  double duration = 1.0;
  bool audio_present = true;
  // Segments never end past the video; unknown without metadata.
  std::optional<double> video_duration;
  {
    // The inner scope releases the read access to the metadata before the long work starts.
    auto metadata = context.outputs->metadata.read();
    if (metadata.value) {
      duration = metadata.value->duration;
      audio_present = metadata.value->has_audio;
      video_duration = duration;
    }
  }
  if (!audio_present) {
    store_transcript(context, "", {});
    context.update_status(IngestionPhase::kTranscription, 100, "Start/End (No Audio)");
    return ok();
  }

  // --- Resume decision ---
  std::vector<TranscriptionSegment> prior_segments;
  double resume_point = 0.0;
  // Leaves the resume point at 0 and the prior segments empty, so the transcript is built from
  // this run alone. A run with a time range does not look for a resume point either, because its
  // window is already given.
  if (context.force_rerun) {
    if (!time_range_) base::print_console_line("[Transcription] Force rerun enabled; skipping resume checks.");
  } else if (!time_range_ && context.db_pool) {
    // The checkpoint is asked first. If it is missing or outside the usable span, the resume point
    // stays 0 and the stored segments are asked next.
    if (auto t = checkpoint_resume_time(*context.db_pool, context.video_id); t && usable_resume_point(*t, duration)) {
      base::print_console_line(fmt::format("[Transcription] Found checkpoint, resuming from {}s", json::fixed(*t, 1)));
      resume_point = *t;
    }
    if (resume_point == 0.0) {
      if (auto e = last_stored_segment_end(*context.db_pool, context.video_id)) {
        if (usable_resume_point(*e, duration)) {
          base::print_console_line(fmt::format("[Transcription] Resuming from {}s", json::fixed(*e, 1)));
          resume_point = *e;
        } else if (*e >= duration - kResumeMargin) {
          base::print_console_line(fmt::format(
              "[Transcription] Already fully transcribed (last segment at {}s / duration {}s). Skipping.",
              json::fixed(*e, 1), json::fixed(duration, 1)));
          db::DbPool pool = *context.db_pool;
          // Skipping depends on reading the stored rows. If that read fails, control falls through
          // with a resume point of 0 and the whole video is transcribed.
          if (auto stored = persist::get_all_transcription_segments(pool, context.video_id)) {
            std::string text = join_segment_texts(*stored);
            store_transcript(context, std::move(text), std::move(*stored));
            context.emit_progress(kPhase, "Transcription already complete.", 99);
            return ok();
          }
        }
      }
    }
  }
  if (resume_point > 0.0 && context.db_pool) {
    db::DbPool pool = *context.db_pool;
    // Loads what earlier runs stored, so that the final transcript covers the video from its start
    // and not just from the resume point.
    if (auto stored = persist::get_all_transcription_segments(pool, context.video_id)) {
      prior_segments = std::move(*stored);
    }
  }

  const TranscriptionWindow window = transcription_window(time_range_, resume_point, duration);
  // Reached by a very short or inverted time range, or by a video under a second. A resumed run
  // cannot get here, as a usable resume point leaves more than 5 s; the prior segments are
  // therefore empty, and so is the stored transcript. No checkpoint is written.
  if (window.effective_duration < 1.0) {
    base::print_console_line("[Transcription] effective_duration < 1.0s, treating as complete.");
    std::string text = join_segment_texts(prior_segments);
    store_transcript(context, std::move(text), std::move(prior_segments));
    report(context, 99, "Transcription complete.");
    return ok();
  }

  // --- Model preparation ---
  const std::shared_ptr<TranscriptionProgressHandlers> handlers =
      TranscriptionProgressHandlers::create(context, duration);
  report(context, 0, "Loading AI models...");
  if (canceled()) return std::unexpected(canceled_error());
  const TranscriptionModelHints hints = read_transcription_model_hints(context.db_pool, context.video_id);
  auto prepared = prepare_transcription_model(services_.model, hints);
  if (!prepared) {
    // Rewords the message but keeps the error's kind, so a caller that branches on the kind sees
    // the cause unchanged.
    return make_error(wrap_transcription_model_error(prepared.error().message()), prepared.error().kind());
  }
  base::print_console_line(fmt::format(
      "[Transcription][phase=transcription][model=whisper][attempt=ensure][result=success][model_id={}]"
      "[used_alternate_source={}]",
      prepared->model_id, prepared->used_alternate_source));
  report(context, 1, "Preparing transcription engine...");
  if (canceled()) return std::unexpected(canceled_error());
  // Loads the model before any audio is opened, so a load failure ends the step with its own
  // message and without a stream to tear down.
  if (Status warmed = services_.model.engine->ensure_model_loaded(); !warmed) {
    base::print_console_line(fmt::format(
        "[Transcription][phase=transcription][model=whisper][attempt=warmup][result=failure][error={}]",
        warmed.error().message()));
    return make_errorf(warmed.error().kind(), "Failed to prepare transcription engine: {}", warmed.error().message());
  }
  report(context, 2, "Transcribing audio...");
  if (canceled()) return std::unexpected(canceled_error());

  // --- Audio source ---
  std::string media_source = context.video_path;
  if (analyze_from_proxy_) {
    if (auto proxy = context.outputs->proxy_path.get()) media_source = *proxy;
  }
  std::optional<std::string> source_fallback;
  // Set only when the proxy really replaces the source. Otherwise a fallback would reopen the very
  // file that had just failed or come out empty.
  if (analyze_from_proxy_ && media_source != context.video_path) source_fallback = context.video_path;
  // Start and length are both left unset without a window, so the whole file is requested.
  const std::optional<double> audio_start = window.present ? std::optional<double>(window.start) : std::nullopt;
  const std::optional<double> audio_length =
      window.present ? std::optional<double>(window.effective_duration) : std::nullopt;

  std::optional<TranscriptionAudioStream> stream;
  bool from_derived = false;
  if (services_.derived_audio_artifact) {
    if (auto artifact = services_.derived_audio_artifact(context)) {
      const double artifact_start = artifact->artifact.start_seconds;
      if (derived_audio_artifact_covers(artifact_start, artifact->artifact.end_seconds, window)) {
        // Converts video time to the artifact's own time: a window at 90 s in an artifact that
        // starts at 60 s seeks 30 s in. The coverage check allows an artifact to start up to 0.01
        // s late, and the lower bound of 0 absorbs that negative offset.
        const double seek = std::max((window.present ? window.start : 0.0) - artifact_start, 0.0);
        const std::string artifact_path = artifact->path.string();
        auto opened = media::extract_audio_pcm_streaming(
            artifact_path, seek > 0.01 ? std::optional<double>(seek) : std::nullopt, audio_length);
        // A failed open is just logged. The stream stays empty, and that is what sends control on
        // to the media source below.
        if (opened) {
          stream.emplace(std::move(*opened));
          from_derived = true;
          base::print_console_line(fmt::format("[Transcription] Using staged derived audio artifact {} for {}",
                                               artifact_path, context.video_id));
        } else {
          ZARVO_WARN(kLogTarget, "[Transcription] Derived audio extraction failed for {} ({}). Falling back to media source {}",
                     artifact_path, opened.error().message(), media_source);
        }
      }
    }
  }
  if (!stream) {
    std::optional<std::string_view> fallback_view;
    // The view refers to the string in source_fallback, which must stay unchanged while the call
    // uses it.
    if (source_fallback) fallback_view = *source_fallback;
    ZARVO_ASSIGN_OR_RETURN(TranscriptionAudioStream opened,
                           open_transcription_audio_stream(audio_start, audio_length, context, media_source,
                                                           fallback_view));
    stream.emplace(std::move(opened));
  }
  const Clock::time_point inference_start = Clock::now();

  // --- Chunk loop ---
  TranscriptionChunkPersistence persistence(context, duration);
  ChunkLoopOutcome outcome;
  const perception::TranscriptionObserver observer = handlers->observer();
  const perception::StatusCallback status = handlers->status_callback();
  // Returns whether the stream gave any chunk, which is a different question from whether any
  // speech was found. Results are appended to the shared outcome, so a second pass is correct only
  // after one that gave no chunk.
  auto run_loop = [&](TranscriptionAudioStream& chunks) -> Result<bool> {
    bool got_chunk = false;
    // Counted in video time even for a derived artifact or a seek, so that segment times from
    // every source fit together. It starts afresh on each call.
    double chunk_start = window.present ? window.start : 0.0;
    while (std::optional<media::PcmChunk> chunk = chunks.next()) {
      if (canceled()) return std::unexpected(canceled_error());
      got_chunk = true;
      ZARVO_ASSIGN_OR_RETURN(ChunkTranscription transcribed,
                             transcribe_chunk_with_vad(hints.language, *services_.model.engine, *chunk, cancel_flag,
                                                       duration, chunk_start, observer, status, video_duration));
      // Checked again after the engine returns, since a chunk cancelled midway may be incomplete;
      // its segments must not be stored as if they were whole.
      if (canceled()) return std::unexpected(canceled_error());
      for (TranscriptionSegment& s : persistence.persist_transcription_chunk(std::move(transcribed.segments))) {
        outcome.segments.push_back(std::move(s));
      }
      outcome.speech.push(std::move(transcribed.summary));
      // Advances by the samples received, not by a nominal length, so a short chunk does not shift
      // later ones. With a window at 90 s, chunks of 30 s start at 90, 120 and 150.
      chunk_start += static_cast<double>(chunk->size()) / kTranscriptionSampleRate;
    }
    return got_chunk;
  };

  ZARVO_ASSIGN_OR_RETURN(bool got_chunk, run_loop(*stream));
  // An empty stream is retried once at most: a derived artifact gives way to the media source, a
  // proxy to the original video. A stream that gave chunks without speech is not retried.
  if (!got_chunk) {
    std::optional<std::string> retry_path;
    if (from_derived) {
      ZARVO_WARN(kLogTarget, "[Transcription] No audio chunks from derived artifact. Retrying transcription extraction with media source {}",
                 media_source);
      retry_path = media_source;
    } else if (source_fallback) {
      ZARVO_WARN(kLogTarget, "[Transcription] No audio chunks from proxy source {}. Retrying transcription extraction with original {}",
                 media_source, *source_fallback);
      retry_path = *source_fallback;
    }
    if (retry_path) {
      // Drops the exhausted stream before the next one is opened, so the two never exist together.
      stream.reset();
      // Uses the same window as the first attempt. The media source runs on video time, so the
      // artifact's seek offset does not apply.
      auto reopened = media::extract_audio_pcm_streaming(*retry_path, audio_start, audio_length);
      if (!reopened) return std::unexpected(reopened.error());
      stream.emplace(std::move(*reopened));
      ZARVO_ASSIGN_OR_RETURN(got_chunk, run_loop(*stream));
    }
  }

  // --- Completion ---
  std::optional<records::SpeechActivitySummary> summary = std::move(outcome.speech).into_summary();
  // Set before the check for an empty transcript, so the speech summary is available even when
  // that check fails the step.
  context.outputs->speech_activity.set(summary);

  const auto inference_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - inference_start);
  base::print_console_line(
      fmt::format("[Transcription] Total inference took {}", base::debug_duration(inference_time)));
  runtime::record_ingestion_step_duration("transcription.inference", inference_time);
  if (context.resource_manager) context.resource_manager->record_transcription_use();

  // Earlier segments go first. This keeps the joined text in time order and makes the last element
  // the furthest point, which the completed percentage relies on.
  std::vector<TranscriptionSegment> final_segments = std::move(prior_segments);
  for (TranscriptionSegment& s : outcome.segments) final_segments.push_back(std::move(s));
  std::string text = join_segment_texts(final_segments);
  // Tests the joined text, earlier runs included, so a resumed run whose remainder is silent does
  // not fail. On failure the step returns before the transcript is set and before the completed
  // checkpoint, so partial checkpoints already saved are not replaced.
  if (empty_transcript_is_an_error(text, audio_present, summary, duration)) {
    runtime::increment_transcription_decode_empty_output();
    return make_error(kEmptyTranscriptError, ErrorKind::kGeneric);
  }
  // Taken before the segments are moved into the outputs, because the vector must not be read
  // after that.
  const double completed_progress = completed_transcription_progress(final_segments, duration);
  store_transcript(context, std::move(text), std::move(final_segments));
  persistence.save_completed_checkpoint(completed_progress);

  const auto step_time = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - step_start);
  base::print_console_line(fmt::format("[Transcription] Step completed in {}", base::debug_duration(step_time)));
  runtime::record_ingestion_step_duration("transcription", step_time);
  runtime::increment_ingestion_step("transcription", "completed");
  return ok();
}

}  // namespace zarvo::ingestion::steps
