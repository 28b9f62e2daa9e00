// Progress lines for a long phase of the bench's ingestion: while the run
// goes on, a phase that has run for an interval or more gets a log line at
// least every interval (which phase, for how long, the progress and message
// of the job's status), so a long run is never silent. The proxy encode
// writes its own lines with its position, speed and time left, so the proxy
// phase gets none here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "concurrency/clock.h"
#include "concurrency/periodic_task.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/phase_timings.h"
#include "records/job_status.h"

namespace zarvo::engine {

inline constexpr std::chrono::seconds kPhaseLineInterval{10};

// The line for a video whose status is `status` and whose running phase is
// timed by `timing`, or none when none is due at `now`: the phase must have
// run for `interval` and the last line (`last_line`, set when a line is
// given) be `interval` old. "[Ingestion] {phase}: {progress}% after {N} s
// ({message})".
std::optional<std::string> phase_progress_line(const records::IngestionJobStatus& status,
                                               const ingestion::scheduler::IngestionPhaseTimingState& timing,
                                               concurrency::Clock::TimePoint now, concurrency::Clock::Duration interval,
                                               std::optional<concurrency::Clock::TimePoint>& last_line);

// Looks at one video's status every second on a thread of its own and logs
// the lines phase_progress_line gives, until it is destroyed. `clock` must be
// the one the phase timings were taken on.
class BenchPhaseLines {
 public:
  BenchPhaseLines(std::shared_ptr<ingestion::scheduler::JobRegistry> jobs,
                  std::shared_ptr<ingestion::scheduler::PhaseTimingMap> timings, std::string video_id,
                  concurrency::Clock::Duration interval = kPhaseLineInterval,
                  std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock());
  ~BenchPhaseLines();  // stops the thread

  BenchPhaseLines(const BenchPhaseLines&) = delete;
  BenchPhaseLines& operator=(const BenchPhaseLines&) = delete;

 private:
  // One look, on the task's thread.
  void check();

  std::shared_ptr<ingestion::scheduler::JobRegistry> jobs_;
  std::shared_ptr<ingestion::scheduler::PhaseTimingMap> timings_;
  const std::string video_id_;
  const concurrency::Clock::Duration interval_;
  std::shared_ptr<concurrency::Clock> clock_;
  std::optional<concurrency::Clock::TimePoint> last_line_;  // only the task's thread touches it
  std::unique_ptr<concurrency::PeriodicTask> task_;         // last: stopped first
};

}  // namespace zarvo::engine
