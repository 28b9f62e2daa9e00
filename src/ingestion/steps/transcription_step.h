// TranscriptionStep: turns the speech of one video into timed text segments.
// It resumes from what an earlier run stored, prepares the Whisper model,
// streams the audio of its window in 30-second chunks (from a staged derived
// artifact, the job's proxy or the source video), transcribes the speech of
// each chunk and stores its segments at once, then leaves the transcript and
// the speech-activity summary in the job's outputs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "ingestion/steps/transcription_model_preparation.h"
#include "records/derived_package.h"
#include "records/ingestion_options.h"
#include "records/transcription_types.h"

namespace zarvo::ingestion::steps {

inline constexpr const char* kEmptyTranscriptError = "Transcription produced no text segments for audio content";

struct TranscriptionServices {
  TranscriptionModelServices model;
  // The audio artifact of the job's derived package for "transcription",
  // when the job has a resolved package; may be left empty.
  std::function<std::optional<records::ResolvedDerivedArtifact>(const scheduler::IngestionContext&)>
      derived_audio_artifact;
};

// The audio artifact for "transcription" of the run's resolved derived
// package, when the run has one: what the application gives the step as
// TranscriptionServices::derived_audio_artifact.
std::optional<records::ResolvedDerivedArtifact> staged_transcription_audio_artifact(
    const scheduler::IngestionContext& context);

class TranscriptionStep final : public scheduler::IngestionStep {
 public:
  TranscriptionStep(std::optional<records::TimeRange> time_range, bool enabled, bool analyze_from_proxy,
                    TranscriptionServices services)
      : time_range_(std::move(time_range)),
        enabled_(enabled),
        analyze_from_proxy_(analyze_from_proxy),
        services_(std::move(services)) {}

  std::string node_name() const override { return scheduler::node_names::kTranscription; }
  // Errors containing "Canceled by user" mark a cancellation.
  Status process(scheduler::IngestionContext& context) const override;

 private:
  std::optional<records::TimeRange> time_range_;
  bool enabled_;
  bool analyze_from_proxy_;
  TranscriptionServices services_;
};

// What the "Transcription" graph node calls (NodeSeams::transcription_step):
// a step built from the node's time range, switch and proxy choice.
std::function<Status(scheduler::IngestionContext&, const std::optional<records::TimeRange>&, bool, bool)>
transcription_step_seam(TranscriptionServices services);

// --- The step's rules, exposed for their tests ---

// The part of the video a run transcribes: a time range wins over a resume
// point; the range's end is not clamped to the duration.
struct TranscriptionWindow {
  bool present = false;
  double start = 0;
  double effective_duration = 0;
};
TranscriptionWindow transcription_window(const std::optional<records::TimeRange>& time_range, double resume_point,
                                         double duration);

// Whether a resume point t is usable: 5 s < t < duration - 5 s.
bool usable_resume_point(double t, double duration);

// A staged artifact serves the window when it starts no later than the window
// (0.01 s slack) and, for a window, does not end before it.
bool derived_audio_artifact_covers(double artifact_start, std::optional<double> artifact_end,
                                   const TranscriptionWindow& window);

// True when an empty transcript of audio that is present must fail the run:
// the speech ratio is at least 0.05, or, without analysed audio, the video
// lasts at least 5 s.
bool empty_transcript_is_an_error(const std::string& text, bool audio_present,
                                  const std::optional<records::SpeechActivitySummary>& summary, double duration);

// The completed checkpoint's percentage: the last segment's end over the
// duration (capped at 100), or 100 without segments or duration.
double completed_transcription_progress(const std::vector<records::TranscriptionSegment>& segments, double duration);

// Segment texts joined with one space.
std::string join_segment_texts(const std::vector<records::TranscriptionSegment>& segments);

}  // namespace zarvo::ingestion::steps
