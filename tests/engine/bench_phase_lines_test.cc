/*
 * Checks the progress lines logged while an ingestion phase runs long. The first test calls the
 * line-making function directly with hand-picked times, so each boundary is exact. The second puts
 * a job and its timing into shared maps, starts the watcher on them and moves a manual clock until
 * the line reaches the captured log.
 */
#include "engine/bench_phase_lines.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/eventually.h"

namespace zarvo::engine {
namespace {

using namespace std::chrono_literals;
using concurrency::Clock;
using ingestion::scheduler::IngestionPhaseTimingState;

// The fixed id "v" matches the key under which the watcher test stores the job and its timing.
records::IngestionJobStatus status_of(records::IngestionPhase phase, std::uint8_t progress, std::string message) {
  records::IngestionJobStatus status;
  status.video_id = "v";
  status.phase = phase;
  status.progress = progress;
  status.message = std::move(message);
  return status;
}

IngestionPhaseTimingState timing_of(std::string phase, Clock::TimePoint started) {
  IngestionPhaseTimingState timing;
  timing.current_phase = std::move(phase);
  timing.started_at = started;
  return timing;
}

// Lines once a phase has run for the interval, then at most one per
// interval; none for the encode (it writes its own) or a phase the status
// and the timing disagree on.
TEST(PhaseProgressLineTest, ALineEveryIntervalOfALongPhase) {
  const Clock::TimePoint t0{};
  const auto transcription = status_of(records::IngestionPhase::kTranscription, 40, "Transcribing audio...");
  const auto timing = timing_of("transcription", t0);
  // Carried from call to call: it holds when the last line was made, which is what spaces the
  // lines out.
  std::optional<Clock::TimePoint> last;
  std::vector<std::string> lines;
  // With a 10 s interval, 9 s is too early, 10 s gives a line, 15 s and 19 s fall within 10 s of
  // it, and 20 s is due again. The jump to 41 s gives one line, not one for each interval passed.
  for (auto at : {9s, 10s, 15s, 19s, 20s, 41s}) {
    if (auto line = phase_progress_line(transcription, timing, t0 + at, 10s, last)) lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[Ingestion] transcription: 40% after 10 s (Transcribing audio...)",
                                             "[Ingestion] transcription: 40% after 20 s (Transcribing audio...)",
                                             "[Ingestion] transcription: 40% after 41 s (Transcribing audio...)"}));
  // Stays empty with 60 s elapsed, so the spacing rule cannot be what suppresses these lines.
  std::optional<Clock::TimePoint> none;
  EXPECT_EQ(phase_progress_line(status_of(records::IngestionPhase::kProxy, 12, "Generating proxy video..."),
                                timing_of("proxy", t0), t0 + 60s, 10s, none),
            std::nullopt);
  EXPECT_EQ(phase_progress_line(transcription, timing_of("thumbnail", t0), t0 + 60s, 10s, none), std::nullopt);
  EXPECT_EQ(phase_progress_line(transcription, IngestionPhaseTimingState{}, t0 + 60s, 10s, none), std::nullopt);
  // A new phase waits its own interval.
  std::optional<Clock::TimePoint> earlier = t0 + 50s;
  // The previous line is 14 s old, but this phase has run only 9 s, so nothing is due.
  EXPECT_EQ(phase_progress_line(status_of(records::IngestionPhase::kTranscription, 5, ""),
                                timing_of("transcription", t0 + 55s), t0 + 64s, 10s, earlier),
            std::nullopt);
  // At 10 s into the phase the line appears; an empty message drops the parentheses too.
  EXPECT_EQ(phase_progress_line(status_of(records::IngestionPhase::kTranscription, 5, ""),
                                timing_of("transcription", t0 + 55s), t0 + 65s, 10s, earlier),
            "[Ingestion] transcription: 5% after 10 s");
}

// The watcher reads the pipeline's registry and timings on its own thread.
TEST(BenchPhaseLinesTest, LogsTheRunningPhaseOfTheVideo) {
  auto clock = std::make_shared<concurrency::ManualClock>();
  auto jobs = std::make_shared<ingestion::scheduler::JobRegistry>();
  auto timings = std::make_shared<ingestion::scheduler::PhaseTimingMap>();
  jobs->insert("v", status_of(records::IngestionPhase::kTranscription, 30, "Transcribing audio..."));
  timings->insert("v", timing_of("transcription", clock->now()));
  // Declared before the watcher, so capture is in place when it starts and outlives it.
  base::ScopedLogCapture logs;
  BenchPhaseLines lines(jobs, timings, "v", 10s, clock);
  clock->advance(11s);
  // Polls because the line comes from another thread; it reports the 11 s elapsed, not the 10 s
  // interval.
  EXPECT_TRUE(zarvo::testing::eventually(
      [&] { return logs.sink().contains("[Ingestion] transcription: 30% after 11 s (Transcribing audio...)"); }));
}

}  // namespace
}  // namespace zarvo::engine
