// The transcription step's writes while it runs: each chunk's segments go to
// the `transcriptions` table at once (searchable, and resumable after an
// interruption), and a resume checkpoint is saved every tenth percent and
// near the end. With a user interface the writes go through the process's
// single database writer, otherwise straight to the job's pool. None of them
// fails the step: a write that goes wrong is logged and the step goes on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/step_checkpoints.h"
#include "records/transcription_types.h"

namespace zarvo::ingestion::steps {

inline constexpr const char* kTranscriptionStepName = "Transcription";
inline constexpr const char* kPersistTranscriptionChunkLabel = "ingestion.persist_transcription_chunk";
inline constexpr const char* kSaveTranscriptionCheckpointLabel = "ingestion.save_transcription_checkpoint";
inline constexpr std::chrono::seconds kTranscriptionWriteLimit{30};

// min(last_end / duration * 100, 100), or 0 when the duration is not positive.
double transcription_chunk_progress(double last_end, double duration);
// Due when the chunk ends within 1 s of the duration, or when its whole
// percentage (saturated to 0..4294967295) is a multiple of ten (0 included).
bool transcription_checkpoint_due(double last_end, double duration);

// Writes the video's "Transcription" checkpoint row; logs and swallows failure.
void save_transcription_step_checkpoint(const std::optional<std::string>& error_message,
                                        const std::optional<nlohmann::json>& step_outputs,
                                        const scheduler::IngestionContext& context, double progress,
                                        scheduler::StepCheckpointStatus status);

// One run's chunk writes. Once a chunk's rows fail to store, the run writes
// no further rows and no further checkpoint: the table then stays a prefix of
// the transcript and the last checkpoint points inside it, so the next run
// resumes before the lost chunk instead of taking the video as transcribed.
class TranscriptionChunkPersistence {
 public:
  TranscriptionChunkPersistence(const scheduler::IngestionContext& context, double duration)
      : context_(context), duration_(duration) {}

  // Appends the chunk's segments and, when due, saves the 'partial'
  // checkpoint {"last_segment_time", "total_duration"}. Gives the segments
  // back unchanged; never fails.
  std::vector<records::TranscriptionSegment> persist_transcription_chunk(
      std::vector<records::TranscriptionSegment> segments);

  // The run's final checkpoint; skipped after a lost chunk (see above).
  void save_completed_checkpoint(double progress);

  bool rows_lost() const { return rows_lost_; }

 private:
  const scheduler::IngestionContext& context_;
  double duration_;
  bool rows_lost_ = false;
};

}  // namespace zarvo::ingestion::steps
