// The rare-event tables (profiles, events, per-video summaries): their
// run-time creation and upgrade, and the two writers that replace one
// profile's events as a whole: the result-bundle import's, inside the
// import transaction, and the rare-event scan's, in a transaction of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/transaction.h"
#include "records/rare_event_profile.h"
#include "records/records.h"

namespace zarvo::ingestion::persist {

// The scan settings the backfills give profiles made for older rows.
inline constexpr std::string_view kBackfilledRareEventScanSettingsJson =
    R"({"preset":"balanced","scanMode":"uniform","scanFps":2.0,"scanWidth":320,"diffThreshold":30,"minChangedRatio":0.0025,"mergeGapSec":1.5})";

// Events per INSERT statement (20 bound values each).
inline constexpr std::size_t kRareEventInsertBatch = 100;

// The four counts a profile row stores.
struct RareEventCounts {
  std::int64_t event_count = 0;
  std::int64_t animal_like_count = 0;
  std::int64_t person_like_count = 0;
  std::int64_t generic_motion_count = 0;
  friend bool operator==(const RareEventCounts&, const RareEventCounts&) = default;
};

// The summary's counts when there is one, else counted from `events` (kinds
// compared whole and case-sensitively).
RareEventCounts rare_event_counts(const std::vector<records::VideoRareEvent>& events,
                                  const std::optional<records::VideoRareEventSummary>& summary);

// Creates the three tables and nine indexes when missing, adds profile_id to
// an events table that predates profiles, and backfills full-video profiles
// (and the events' profile ids) for rows written before profiles existed.
// Idempotent; the error names the failing step.
Status ensure_video_rare_event_tables_with_tx(db::sqlite::Transaction& tx);

// The import's writer: upserts the video's (or the source segment's)
// profile, replaces its events and, for a full-video profile, the video's
// summary. Runs on the import's transaction and never commits it.
Status persist_video_rare_events_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                         const std::optional<std::string>& source_segment_id,
                                         const std::vector<records::VideoRareEvent>& events,
                                         std::optional<records::VideoRareEventSummary> summary);

// The scan's writer on an open transaction: afterwards the profile row is
// `profile`, its events are exactly `events`, and a full-video profile with
// a summary has that summary as the video's. The caller commits.
Status replace_video_rare_events_for_profile_with_tx(
    db::sqlite::Transaction& tx, const records::VideoRareEventProfile& profile,
    const std::vector<records::VideoRareEvent>& events,
    const std::optional<records::VideoRareEventSummary>& summary);

// The same in one transaction of its own on `pool`: all or nothing.
Status replace_video_rare_events_for_profile(
    const db::DbPool& pool, const records::VideoRareEventProfile& profile,
    const std::vector<records::VideoRareEvent>& events,
    const std::optional<records::VideoRareEventSummary>& summary);

}  // namespace zarvo::ingestion::persist
