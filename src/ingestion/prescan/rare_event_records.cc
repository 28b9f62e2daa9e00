/*
 * Results of two detectors become one record type, which is then ordered, counted and stored. The
 * converters fill in fixed review states, sources and timestamps; sorting and summarising work on
 * the resulting vector whichever detector it came from. Persisting takes one of two routes, chosen
 * by whether the job carries an application handle, and both hand the same profile, records and
 * summary to a replace function of the persist layer. No state is kept here between calls.
 */
#include "ingestion/prescan/rare_event_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "db/state.h"
#include "ingestion/persist/rare_event_tables.h"

namespace zarvo::ingestion::prescan {
namespace {

constexpr const char* kLogTarget = "zarvo::ingestion::prescan::rare_events";

// Static scan records are made with the kind "high_novelty_motion", so each of them lands in the
// generic count of the summary.
bool is_generic_motion(std::string_view kind) {
  return kind == "object_like" || kind == "high_novelty_motion" || kind == "high_novelty";
}

// The writer route: the application's database runtime must be published.
Status persist_through_db_state(const platform::shell::AppHandle& app,
                                const std::optional<records::VideoRareEventSummary>& summary,
                                const records::VideoRareEventProfile& profile,
                                const std::vector<records::VideoRareEvent>& records,
                                std::chrono::milliseconds limit) {
  // A failed lookup returns its error from here, and persist_snapshot logs it. The shared pointers
  // keep the state and the runtime alive until write_tx returns.
  ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<db::DbState> state, app.try_state<db::DbState>());
  std::shared_ptr<const db::DbRuntime> runtime = state->try_get_runtime();
  if (!runtime) return make_error("the library database is not open", ErrorKind::kUnavailable);
  // The job owns copies, so the caller's data may change while it waits.
  return runtime->writer.write_tx(
      kPersistRareEventsLabel, limit,
      [summary, profile, records](db::sqlite::Transaction& tx) -> Status {
        return persist::replace_video_rare_events_for_profile_with_tx(tx, profile, records, summary);
      });
}

}  // namespace

// The candidate's id is taken over unchanged, without the profile prefix that static scan records
// get.
records::VideoRareEvent event_to_record(const RareEventCandidate& c, std::string_view video_id) {
  records::VideoRareEvent r;
  r.id = c.id;
  r.video_id = std::string(video_id);
  r.start_time = c.start_time;
  r.end_time = c.end_time;
  r.peak_time = c.peak_time;
  r.event_kind = c.event_kind;
  r.reason = c.reason;
  r.event_score = c.event_score;
  r.motion_score = c.motion_score;
  r.novelty_score = c.novelty_score;
  r.stability_penalty = c.stability_penalty;
  r.review_state = "unreviewed";
  r.source = "static_experimental_dense_scan";
  // The clock is read once, so a new record has equal creation and update times; two reads could
  // differ.
  const std::string now = base::now_rfc3339();
  r.created_at = now;
  r.updated_at = now;
  return r;
}

records::VideoRareEvent static_scan_event_to_record(const records::VideoRareEventProfile& profile,
                                                  const static_scan::StaticCameraScanEvent& e) {
  records::VideoRareEvent r;
  // Profile "p1" and event "7" give "p1:7".
  r.id = fmt::format("{}:{}", profile.id, e.id);
  r.video_id = profile.video_id;
  r.start_time = e.start_sec;
  r.end_time = e.end_sec;
  r.peak_time = e.peak_sec;
  r.event_kind = "high_novelty_motion";
  r.reason = "Rare visual change detected by static scan";
  // The static scan supplies a single score, which serves as both event and novelty score; the
  // changed ratio stands in for motion.
  r.event_score = static_cast<double>(e.score);
  r.motion_score = static_cast<double>(e.changed_ratio);
  r.novelty_score = static_cast<double>(e.score);
  // With a zero penalty, a row built from this record by row_of_its_own gets stability 1 and
  // therefore turbulence 0.
  r.stability_penalty = 0;
  r.review_state = "unreviewed";
  r.source = "static_camera_scan";
  const std::string now = base::now_rfc3339();
  r.created_at = now;
  r.updated_at = now;
  return r;
}

void sort_records(std::vector<records::VideoRareEvent>& records) {
  // For example, scores 0.9 at 12 s, 0.9 at 4 s and 0.95 at 30 s come out as 0.95 at 30 s, 0.9 at
  // 4 s, 0.9 at 12 s. Records equal in both keys keep their incoming order.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.event_score > b.event_score) return true;
    if (a.event_score < b.event_score) return false;
    return total_order_less(a.start_time, b.start_time);
  });
}

records::VideoRareEventSummary build_summary(std::string_view video_id, std::string_view status,
                                           std::string_view scan_mode,
                                           const std::vector<records::VideoRareEvent>& records) {
  records::VideoRareEventSummary s;
  s.video_id = std::string(video_id);
  s.status = std::string(status);
  s.scan_mode = std::string(scan_mode);
  // This counts every record, while the counters below know only certain kinds, so their sum can
  // be smaller. Three records of kinds "animal_like", "object_like" and "other" give 3 events, 1
  // animal and 1 generic motion.
  s.event_count = static_cast<std::int64_t>(records.size());
  for (const records::VideoRareEvent& r : records) {
    if (r.event_kind == "animal_like") ++s.animal_like_count;
    if (r.event_kind == "person_like") ++s.person_like_count;
    if (is_generic_motion(r.event_kind)) ++s.generic_motion_count;
  }
  s.last_updated_at = base::now_rfc3339();
  return s;
}

void persist_snapshot(const scheduler::IngestionContext& context,
                      const std::optional<records::VideoRareEventSummary>& summary,
                      const records::VideoRareEventProfile& profile,
                      const std::vector<records::VideoRareEvent>& records,
                      std::chrono::milliseconds write_time_limit) {
  // The handle decides the route for good: when the writer fails, the error is logged and the pool
  // is not tried. The time limit applies to this route only.
  if (context.app_handle) {
    Status written =
        persist_through_db_state(*context.app_handle, summary, profile, records, write_time_limit);
    if (!written) {
      ZARVO_WARN(kLogTarget, "Failed to persist rare-event snapshot through DbState video_id={} error={}",
                 context.video_id, written.error().message());
    }
    return;
  }
  // A missing pool is turned into an error status, so it reaches the same log branch as a failed
  // write.
  Status written = context.db_pool
                       ? persist::replace_video_rare_events_for_profile(*context.db_pool, profile,
                                                                        records, summary)
                       : Status(make_error("the job has no library database pool", ErrorKind::kUnavailable));
  if (!written) {
    ZARVO_WARN(kLogTarget, "Failed to persist rare-event snapshot video_id={} error={}", context.video_id,
               written.error().message());
  }
}

}  // namespace zarvo::ingestion::prescan
