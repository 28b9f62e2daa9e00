// Rare-event records from either detector, their order, the per-video
// summary, and the snapshot of a profile (row, records, summary) written to
// the library database through the single writer or straight on the pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/prescan/rare_event_detection.h"
#include "ingestion/scheduler/context.h"
#include "records/rare_event_profile.h"
#include "records/records.h"
#include "static_scan/records.h"

namespace zarvo::ingestion::prescan {

inline constexpr std::string_view kPersistRareEventsLabel = "ingestion.persist_rare_events";
inline constexpr std::chrono::milliseconds kPersistRareEventsTimeLimit{30'000};

// A dense candidate as a record of `video_id`.
records::VideoRareEvent event_to_record(const RareEventCandidate& candidate, std::string_view video_id);

// A static scan event as a record of the profile; its id is
// "{profile id}:{event id}" so profiles never share event ids.
records::VideoRareEvent static_scan_event_to_record(const records::VideoRareEventProfile& profile,
                                                  const static_scan::StaticCameraScanEvent& event);

// Event score descending, then start time ascending (NaN scores compare
// equal); stable.
void sort_records(std::vector<records::VideoRareEvent>& records);

records::VideoRareEventSummary build_summary(std::string_view video_id, std::string_view status,
                                           std::string_view scan_mode,
                                           const std::vector<records::VideoRareEvent>& records);

// Writes the snapshot: through the application's DbState writer when the
// job has an application handle, else on the job's pool. Failures are
// logged, never returned: a lost snapshot must not end the scan.
void persist_snapshot(const scheduler::IngestionContext& context,
                      const std::optional<records::VideoRareEventSummary>& summary,
                      const records::VideoRareEventProfile& profile,
                      const std::vector<records::VideoRareEvent>& records,
                      std::chrono::milliseconds write_time_limit = kPersistRareEventsTimeLimit);

}  // namespace zarvo::ingestion::prescan
