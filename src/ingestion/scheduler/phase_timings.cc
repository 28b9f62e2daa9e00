/*
 * Keeps a stopwatch per video over its ingestion phases. A transition closes the span of the phase
 * being left and adds it to that phase's total, then starts a new span only if the phase entered
 * is on the timed list. The state lives in the caller's map under the video id, so a running span
 * reaches a snapshot only after a further transition has closed it.
 */
#include "ingestion/scheduler/phase_timings.h"

#include <array>
#include <chrono>
#include <limits>

namespace zarvo::ingestion::scheduler {
namespace {

// Matched against the text phase_id returns; entering a phase whose text is not listed here stops
// the clock.
constexpr std::array<std::string_view, 9> kTimedPhases = {
    "proxy",      "vision",        "analysis",       "embedding",        "finalizing",
    "preprocessing", "transcription", "face-detection", "speaker-matching"};

bool is_timed(std::string_view id) {
  for (std::string_view timed : kTimedPhases) {
    if (timed == id) return true;
  }
  return false;
}

// Fractions are cut off, so 1.9 ms counts as 1 and 0.9 ms as 0. The early return keeps a negative
// span out of the unsigned result.
std::uint64_t whole_millis(concurrency::Clock::Duration elapsed) {
  if (elapsed <= concurrency::Clock::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::string phase_id(records::IngestionPhase phase) { return std::string(records::json_text(phase)); }

void track_ingestion_phase_transition(PhaseTimingMap& timings, std::string_view video_id,
                                      records::IngestionPhase phase,
                                      const concurrency::Clock& clock) {
  const auto now = clock.now();
  const std::string id = phase_id(phase);
  const bool timed = is_timed(id);
  timings.upsert(std::string(video_id), IngestionPhaseTimingState{},
                 [&](IngestionPhaseTimingState& state) {
                   if (state.current_phase == id) return;  // the clock keeps running
                   if (state.current_phase) {
                     const std::string left = std::move(*state.current_phase);
                     state.current_phase.reset();
                     const auto started = state.started_at;
                     state.started_at.reset();
                     if (started) {
                       const std::uint64_t ms = whole_millis(now - *started);
                       // Skipping zero keeps operator[] from creating an entry for the phase, so a
                       // video with only such spans still has no snapshot.
                       if (ms != 0) {
                         std::uint64_t& total = state.durations[left];
                         // The total sticks at the maximum instead of wrapping; comparing against
                         // max - ms avoids doing the overflowing addition in the test itself.
                         total = total > std::numeric_limits<std::uint64_t>::max() - ms
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : total + ms;
                       }
                     }
                   }
                   // An untimed phase leaves both fields empty, so the time until the next timed
                   // phase is charged to none.
                   if (timed) {
                     state.current_phase = id;
                     state.started_at = now;
                   }
                 });
}

std::optional<std::map<std::string, std::uint64_t>> snapshot_ingestion_phase_durations_ms(
    const PhaseTimingMap& timings, std::string_view video_id) {
  auto state = timings.get(std::string(video_id));
  if (!state || state->durations.empty()) return std::nullopt;
  return std::move(state->durations);
}

void clear_ingestion_phase_timings(PhaseTimingMap& timings, std::string_view video_id) {
  (void)timings.erase(std::string(video_id));  // the removed state is discarded
}

}  // namespace zarvo::ingestion::scheduler
