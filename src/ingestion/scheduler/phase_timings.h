// Per-video phase timings of ingestion jobs: which phase runs since when and
// the milliseconds already spent in each phase left, for the performance
// summary at the end of a run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "concurrency/clock.h"
#include "concurrency/sharded_map.h"
#include "records/job_status.h"

namespace zarvo::ingestion::scheduler {

struct IngestionPhaseTimingState {
  std::optional<std::string> current_phase;  // the phase id being timed
  std::optional<concurrency::Clock::TimePoint> started_at;
  std::map<std::string, std::uint64_t> durations;  // phase id -> milliseconds
};

// One per ingestion pipeline, shared with every job context.
using PhaseTimingMap = concurrency::ShardedMap<std::string, IngestionPhaseTimingState>;

// The phase's JSON text ("face-detection", "vision", ...).
std::string phase_id(records::IngestionPhase phase);

// Records that the video entered `phase` now: the running phase's span is
// added to its total (spans under a millisecond are not counted); re-entering
// the running phase changes nothing. Terminal and idle phases stop the clock.
void track_ingestion_phase_transition(
    PhaseTimingMap& timings, std::string_view video_id, records::IngestionPhase phase,
    const concurrency::Clock& clock = concurrency::RealClock::instance());

// The accumulated totals; none when the video has no entry or no total yet.
// The phase still running is not included.
std::optional<std::map<std::string, std::uint64_t>> snapshot_ingestion_phase_durations_ms(
    const PhaseTimingMap& timings, std::string_view video_id);

void clear_ingestion_phase_timings(PhaseTimingMap& timings, std::string_view video_id);

}  // namespace zarvo::ingestion::scheduler
