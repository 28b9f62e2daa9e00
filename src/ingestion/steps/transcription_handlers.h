// The two callbacks the transcription step hands its engine: engine progress
// becomes the job's status and "processing-progress" events, status texts go
// out with the progress last seen. The engine calls them from its worker
// thread while the step waits, so they never wait on a lock another task may
// hold for long: the progress only rises (compare-and-swap) and the
// thumbnail list is read only when its lock is free at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingestion/scheduler/context.h"
#include "perception/native_whisper_engine.h"
#include "perception/transcription_engine.h"
#include "records/outputs.h"

namespace zarvo::ingestion::steps {

// Raises `cell` to at least `value`; returns the value it holds afterwards.
std::int32_t raise_progress(std::atomic<std::int32_t>& cell, std::int32_t value);

class TranscriptionProgressHandlers : public std::enable_shared_from_this<TranscriptionProgressHandlers> {
 public:
  // Copies what it needs from `context`; `duration` maps a percentage to a
  // video time when picking the thumbnail to show.
  static std::shared_ptr<TranscriptionProgressHandlers> create(const scheduler::IngestionContext& context,
                                                               double duration);

  // A progress event raises the shared progress, records the job status and
  // sends the events; a log event goes out as a log line; the decoded text
  // is ignored.
  void on_event(const perception::TranscriptionEvent& event) const;
  // A log line of the engine: sent at once with the current progress.
  void on_log_line(std::string_view line) const;
  // A short status text of the engine ("Transcribing...").
  void on_status(const std::string& message) const;

  std::int32_t progress() const { return progress_->load(std::memory_order_acquire); }

  // Callables for the engine that keep these handlers alive.
  perception::TranscriptionObserver observer() const;
  perception::StatusCallback status_callback() const;

 private:
  TranscriptionProgressHandlers() = default;
  void send(std::string_view event, scheduler::Payload payload) const;

  std::optional<platform::shell::AppHandle> app_;
  std::string video_id_;
  std::shared_ptr<std::atomic<std::int32_t>> progress_ = std::make_shared<std::atomic<std::int32_t>>(0);
  std::shared_ptr<scheduler::JobRegistry> job_registry_;
  std::shared_ptr<scheduler::PhaseTimingMap> phase_timings_;
  std::shared_ptr<scheduler::ProgressCoalescer> coalescer_;
  std::shared_ptr<records::IngestionOutputs> outputs_;
  double duration_ = 0;
};

}  // namespace zarvo::ingestion::steps
