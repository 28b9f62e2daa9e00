/*
 * Stores what a transcription run produces: segment rows for each chunk and checkpoint rows that
 * record how far the run has come. Both kinds of write take the same fork: a context with an app
 * handle goes through the application's writer, one with just a pool runs on that pool, and one
 * with neither gets an error. Within a chunk the rows go first and the checkpoint second, so a
 * checkpoint is written only for rows already stored. Errors end here as warnings, and a failed
 * append also sets a flag that stops the run's later writes.
 */
#include "ingestion/steps/transcription_persistence.h"

#include <cmath>
#include <memory>

#include "base/log.h"
#include "db/state.h"
#include "ingestion/persist/transcript_rows.h"

namespace zarvo::ingestion::steps {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::steps";

// The application's writer; the database runtime must be published before
// any job runs.
Result<db::DbWriterHandle> application_writer(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<db::DbState> state, app.try_state<db::DbState>());
  // The state can be registered before its runtime is published, so a null runtime is reported as
  // unavailable and not dereferenced.
  std::shared_ptr<const db::DbRuntime> runtime = state->try_get_runtime();
  if (!runtime) return make_error("the library database is not open", ErrorKind::kUnavailable);
  return runtime->writer;
}

Error no_pool_error() { return Error("the job has no library database pool", ErrorKind::kUnavailable); }

Status append_segments(const scheduler::IngestionContext& context,
                       const std::vector<records::TranscriptionSegment>& segments) {
  if (context.app_handle) {
    ZARVO_ASSIGN_OR_RETURN(db::DbWriterHandle writer, application_writer(*context.app_handle));
    // The closure takes its own copies of the id and the segments, so it does not depend on the
    // caller's vector.
    return writer.write(kPersistTranscriptionChunkLabel, kTranscriptionWriteLimit,
                        [video_id = context.video_id, segments](db::DbPool& pool) -> Status {
                          return pool.with_connection([&](db::sqlite::Connection& c) {
                            return persist::append_transcription_segments(c, video_id, segments);
                          });
                        });
  }
  if (!context.db_pool) return std::unexpected(no_pool_error());
  db::DbPool pool = *context.db_pool;
  return pool.with_connection([&](db::sqlite::Connection& c) {
    return persist::append_transcription_segments(c, context.video_id, segments);
  });
}

}  // namespace

double transcription_chunk_progress(double last_end, double duration) {
  // Written as a negated comparison so that a NaN duration also gives 0; this also keeps the
  // division below away from zero.
  if (!(duration > 0)) return 0;
  return std::fmin(last_end / duration * 100.0, 100.0);
}

bool transcription_checkpoint_due(double last_end, double duration) {
  // Makes the tail of a video count even off a multiple of ten: with a duration of 605 s, a chunk
  // ending at 604.2 s is due although it stands at 99%.
  if (last_end >= duration - 1.0) return true;
  const double percent = transcription_chunk_progress(last_end, duration);
  // A saturating cast to u32, as the resume rule was first written with.
  std::uint64_t whole = 0;
  // A percentage of zero or less stays at 0, because converting a negative double to an unsigned
  // type is undefined.
  if (percent > 0) whole = percent >= 4294967295.0 ? 4294967295ULL : static_cast<std::uint64_t>(percent);
  // For a 600 s video, a chunk ending at 245 s is at 40.8%, whole 40, and is due; one ending at
  // 270 s is at 45% and is not.
  return whole % 10 == 0;
}

void save_transcription_step_checkpoint(const std::optional<std::string>& error_message,
                                        const std::optional<nlohmann::json>& step_outputs,
                                        const scheduler::IngestionContext& context, double progress,
                                        scheduler::StepCheckpointStatus status) {
  auto save = [&](db::sqlite::Connection& c, const std::string& video_id) {
    return scheduler::save_step_checkpoint(c, video_id, kTranscriptionStepName, status, progress, step_outputs,
                                           error_message);
  };
  Status saved;
  if (context.app_handle) {
    auto writer = application_writer(*context.app_handle);
    // Failing to get the writer becomes the save's own status, so it reaches the same warning as a
    // failed write.
    saved = !writer ? Status(std::unexpected(writer.error()))
                    : writer->write(kSaveTranscriptionCheckpointLabel, kTranscriptionWriteLimit,
                                    [save, video_id = context.video_id](db::DbPool& pool) -> Status {
                                      return pool.with_connection(
                                          [&](db::sqlite::Connection& c) { return save(c, video_id); });
                                    });
  } else if (context.db_pool) {
    db::DbPool pool = *context.db_pool;
    saved = pool.with_connection([&](db::sqlite::Connection& c) { return save(c, context.video_id); });
  } else {
    saved = std::unexpected(no_pool_error());
  }
  if (!saved) {
    ZARVO_WARN(kLogTarget, "[Transcription] Failed to save transcription checkpoint for {}: {}", context.video_id,
               saved.error().message());
  }
}

std::vector<records::TranscriptionSegment> TranscriptionChunkPersistence::persist_transcription_chunk(
    std::vector<records::TranscriptionSegment> segments) {
  if (segments.empty() || rows_lost_) return segments;
  // Takes the end of the last element, so the segments must arrive in time order for this to be
  // the chunk's furthest point.
  const double last_end = segments.back().end;
  const double progress = transcription_chunk_progress(last_end, duration_);
  const bool due = transcription_checkpoint_due(last_end, duration_);

  // The append must succeed before any checkpoint is saved. In the other order, a failed append
  // would leave a checkpoint past the stored rows, and a resumed run would skip that speech.
  if (Status appended = append_segments(context_, segments); !appended) {
    ZARVO_WARN(kLogTarget, "[Transcription] Failed to append {} segments for {}: {}", segments.size(),
               context_.video_id, appended.error().message());
    rows_lost_ = true;
    return segments;
  }
  if (due) {
    nlohmann::json outputs = {{"last_segment_time", last_end}, {"total_duration", duration_}};
    save_transcription_step_checkpoint(std::nullopt, outputs, context_, progress,
                                       scheduler::StepCheckpointStatus::kPartial);
  }
  return segments;
}

void TranscriptionChunkPersistence::save_completed_checkpoint(double progress) {
  if (rows_lost_) {
    ZARVO_WARN(kLogTarget,
               "[Transcription] Keeping the resume checkpoint of {}: a chunk's segments could not be stored",
               context_.video_id);
    return;
  }
  // No step outputs are passed, since a completed row carries no resume time; the lookup for a
  // resume point reads partial rows alone.
  save_transcription_step_checkpoint(std::nullopt, std::nullopt, context_, progress,
                                     scheduler::StepCheckpointStatus::kCompleted);
}

}  // namespace zarvo::ingestion::steps
