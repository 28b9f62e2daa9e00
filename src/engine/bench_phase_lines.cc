/*
 * Logs progress for one video's ingestion from a periodic task. Each tick fetches the job status
 * and the phase timing by video id, and a function without state of its own decides whether a line
 * is due. The time of the last line lives in the object and is passed by reference, so that
 * function both tests it and moves it on. A tick that finds either record absent logs nothing.
 */
#include "engine/bench_phase_lines.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace zarvo::engine {

namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::visual_search_bench";
constexpr std::chrono::seconds kLookEvery{1};

}  // namespace

std::optional<std::string> phase_progress_line(const records::IngestionJobStatus& status,
                                               const ingestion::scheduler::IngestionPhaseTimingState& timing,
                                               concurrency::Clock::TimePoint now, concurrency::Clock::Duration interval,
                                               std::optional<concurrency::Clock::TimePoint>& last_line) {
  if (!timing.current_phase || !timing.started_at) return std::nullopt;
  const std::string phase = ingestion::scheduler::phase_id(status.phase);
  // The status and the timing can be a moment apart; a line names only a
  // phase both agree on.
  if (phase != *timing.current_phase || status.phase == records::IngestionPhase::kProxy) return std::nullopt;
  const auto running = now - *timing.started_at;
  if (running < interval) return std::nullopt;
  // With an interval of 10 s, a phase begun at 0 s gets nothing at 9 s, a line at 10 s, nothing at
  // 19 s and the next at 20 s.
  if (last_line && now - *last_line < interval) return std::nullopt;
  last_line = now;
  // The cast drops the fraction, so 10.9 s is shown as 10.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(running).count();
  std::string line = fmt::format("[Ingestion] {}: {}% after {} s", phase, status.progress, seconds);
  if (!status.message.empty()) line += fmt::format(" ({})", status.message);
  return line;
}

BenchPhaseLines::BenchPhaseLines(std::shared_ptr<ingestion::scheduler::JobRegistry> jobs,
                                 std::shared_ptr<ingestion::scheduler::PhaseTimingMap> timings, std::string video_id,
                                 concurrency::Clock::Duration interval, std::shared_ptr<concurrency::Clock> clock)
    : jobs_(std::move(jobs)), timings_(std::move(timings)), video_id_(std::move(video_id)), interval_(interval),
      clock_(std::move(clock)) {
  // Created after the members that check() reads through the captured pointer are set.
  task_ = std::make_unique<concurrency::PeriodicTask>("bench-phases", kLookEvery, [this] { check(); }, clock_);
}

// The stop comes before any member goes away, because the callback still uses them.
BenchPhaseLines::~BenchPhaseLines() { task_->stop(); }

void BenchPhaseLines::check() {
  if (!jobs_ || !timings_) return;
  std::optional<records::IngestionJobStatus> status = jobs_->get(video_id_);
  std::optional<ingestion::scheduler::IngestionPhaseTimingState> timing = timings_->get(video_id_);
  if (!status || !timing) return;
  if (auto line = phase_progress_line(*status, *timing, clock_->now(), interval_, last_line_)) {
    ZARVO_INFO(kLogTarget, "{}", *line);
  }
}

}  // namespace zarvo::engine
