/*
 * Creates and upgrades the rare event tables, and replaces the stored events of one profile
 * together with its counts. A profile covers a full video or one segment, and its id ties the
 * events to it. Each write first ensures the schema, then upserts the profile, deletes that
 * profile's old events, and inserts the new ones in batches. The summaries table is touched only
 * for full-video profiles. Functions ending in `_with_tx` leave the commit to their caller.
 */
#include "ingestion/persist/rare_event_tables.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/time.h"

namespace zarvo::ingestion::persist {
namespace {

using db::sqlite::Transaction;
using records::VideoRareEvent;
using records::VideoRareEventProfile;
using records::VideoRareEventSummary;

// One row per video, since video_id is the primary key; a second insert for the same video fails
// unless the old row is deleted first.
constexpr const char* kCreateSummaries =
    "CREATE TABLE IF NOT EXISTS video_rare_event_summaries ( video_id TEXT PRIMARY KEY NOT NULL, "
    "status TEXT NOT NULL, scan_mode TEXT NOT NULL, event_count INTEGER NOT NULL DEFAULT 0, "
    "animal_like_count INTEGER NOT NULL DEFAULT 0, person_like_count INTEGER NOT NULL DEFAULT 0, "
    "generic_motion_count INTEGER NOT NULL DEFAULT 0, last_updated_at TEXT, FOREIGN KEY (video_id) "
    "REFERENCES videos(id) ON DELETE CASCADE )";

// segment_id is NULL for a full-video profile. Deleting the video or the segment removes the
// profile through the cascades, provided foreign keys are enforced on the connection.
constexpr const char* kCreateProfiles =
    "CREATE TABLE IF NOT EXISTS video_rare_event_profiles ( id TEXT PRIMARY KEY NOT NULL, video_id "
    "TEXT NOT NULL, segment_id TEXT, scope_kind TEXT NOT NULL DEFAULT 'full_video', "
    "auto_run_enabled INTEGER NOT NULL DEFAULT 1, reference_windows_json TEXT NOT NULL DEFAULT '[]', "
    "scan_settings_json TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'idle', last_error "
    "TEXT, last_run_at TEXT, event_count INTEGER NOT NULL DEFAULT 0, animal_like_count INTEGER NOT "
    "NULL DEFAULT 0, person_like_count INTEGER NOT NULL DEFAULT 0, generic_motion_count INTEGER NOT "
    "NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
    "updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), FOREIGN KEY "
    "(video_id) REFERENCES videos(id) ON DELETE CASCADE, FOREIGN KEY (segment_id) REFERENCES "
    "video_index_segments(id) ON DELETE CASCADE )";

// profile_id is nullable and has no foreign key, the same shape the ALTER TABLE step gives to a
// table that lacks the column. Rows with NULL there are assigned to the full-video profile by the
// last ensure step.
constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS video_rare_events ( id TEXT PRIMARY KEY NOT NULL, profile_id TEXT, "
    "video_id TEXT NOT NULL, start_time REAL NOT NULL, end_time REAL NOT NULL, peak_time REAL NOT "
    "NULL, event_kind TEXT NOT NULL, reason TEXT NOT NULL, event_score REAL NOT NULL, motion_score "
    "REAL NOT NULL, novelty_score REAL NOT NULL, stability_penalty REAL NOT NULL DEFAULT 0, "
    "objectness_score REAL, semantic_hint TEXT, thumbnail_path TEXT, crop_path TEXT, review_state "
    "TEXT NOT NULL DEFAULT 'unreviewed', source TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), updated_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), FOREIGN KEY (video_id) REFERENCES videos(id) ON "
    "DELETE CASCADE )";

// Shared start of both backfills, whose SELECT lists must supply these 16 columns in this order.
// OR IGNORE skips a row whose id or unique index entry already exists, so repeated runs never
// overwrite a stored profile.
constexpr const char* kProfileColumnsHead =
    "INSERT OR IGNORE INTO video_rare_event_profiles ( id, video_id, segment_id, scope_kind, "
    "auto_run_enabled, reference_windows_json, scan_settings_json, status, last_error, last_run_at, "
    "event_count, animal_like_count, person_like_count, generic_motion_count, created_at, "
    "updated_at ) SELECT ";

// A statement without parameters, paired with the message for its failure; the message needs one
// {} for the cause.
struct Step {
  const char* sql;
  const char* error;
};

// Steps 6 to 14: the nine indexes.
constexpr std::array<Step, 9> kIndexSteps{{
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_video_rare_event_profiles_full_video ON "
     "video_rare_event_profiles(video_id) WHERE scope_kind = 'full_video' AND segment_id IS NULL",
     "Failed to ensure full-video rare event profile index: {}"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS idx_video_rare_event_profiles_segment ON "
     "video_rare_event_profiles(segment_id) WHERE scope_kind = 'segment' AND segment_id IS NOT NULL",
     "Failed to ensure segment rare event profile index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_event_profiles_video_scope ON "
     "video_rare_event_profiles(video_id, scope_kind)",
     "Failed to ensure rare event profile scope index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_score ON video_rare_events(video_id, "
     "event_score DESC)",
     "Failed to ensure rare event score index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_peak ON video_rare_events(video_id, "
     "peak_time)",
     "Failed to ensure rare event peak index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_events_video_review ON video_rare_events(video_id, "
     "review_state)",
     "Failed to ensure rare event review index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_events_profile_score ON "
     "video_rare_events(profile_id, event_score DESC)",
     "Failed to ensure rare event profile score index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_events_profile_peak ON "
     "video_rare_events(profile_id, peak_time)",
     "Failed to ensure rare event profile peak index: {}"},
    {"CREATE INDEX IF NOT EXISTS idx_video_rare_events_profile_review ON "
     "video_rare_events(profile_id, review_state)",
     "Failed to ensure rare event profile review index: {}"},
}};

// Only a clash on id turns into an update. A different id that breaks one of the partial unique
// indexes, such as a second full-video profile for the same video, makes the statement fail.
// created_at is absent from the update list, so an existing profile keeps its first value.
constexpr const char* kUpsertProfileSql =
    "INSERT INTO video_rare_event_profiles ( id, video_id, segment_id, scope_kind, auto_run_enabled, "
    "reference_windows_json, scan_settings_json, status, last_error, last_run_at, event_count, "
    "animal_like_count, person_like_count, generic_motion_count, created_at, updated_at ) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET video_id = "
    "excluded.video_id, segment_id = excluded.segment_id, scope_kind = excluded.scope_kind, "
    "auto_run_enabled = excluded.auto_run_enabled, reference_windows_json = "
    "excluded.reference_windows_json, scan_settings_json = excluded.scan_settings_json, status = "
    "excluded.status, last_error = excluded.last_error, last_run_at = excluded.last_run_at, "
    "event_count = excluded.event_count, animal_like_count = excluded.animal_like_count, "
    "person_like_count = excluded.person_like_count, generic_motion_count = "
    "excluded.generic_motion_count, updated_at = excluded.updated_at";

// A plain INSERT, so callers delete the video's summary row beforehand.
constexpr const char* kInsertSummarySql =
    "INSERT INTO video_rare_event_summaries ( video_id, status, scan_mode, event_count, "
    "animal_like_count, person_like_count, generic_motion_count, last_updated_at ) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?)";

constexpr const char* kLoadProfileSql =
    "SELECT id, video_id, segment_id, scope_kind, auto_run_enabled, reference_windows_json, "
    "scan_settings_json, status, last_error, last_run_at, event_count, animal_like_count, "
    "person_like_count, generic_motion_count, created_at, updated_at FROM "
    "video_rare_event_profiles WHERE id = ?";

// Puts the cause's message into the step's text and keeps its kind, so callers can still branch on
// the kind. The format is picked at run time, which is why it goes through fmt::runtime.
std::unexpected<Error> step_error(const char* format, const Error& cause) {
  return make_error(fmt::format(fmt::runtime(format), cause.message()), cause.kind());
}

Status run_step(Transaction& tx, const char* sql, const char* error) {
  if (auto done = tx.execute(sql); !done) return step_error(error, done.error());
  return ok();
}

// Builds one full-video profile per summary row; video v1 gets the id rare-profile-full:v1. The
// quoted {} is a format placeholder filled with the settings constant, which lands directly in the
// SQL text and so must not contain a single quote. Both timestamps fall back to the current time
// when the summary has none.
std::string backfill_from_summaries_sql() {
  return fmt::format(
      "{}'rare-profile-full:' || summary.video_id, summary.video_id, NULL, 'full_video', 1, '[]', "
      "'{}', summary.status, NULL, summary.last_updated_at, summary.event_count, "
      "summary.animal_like_count, summary.person_like_count, summary.generic_motion_count, "
      "COALESCE(summary.last_updated_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
      "COALESCE(summary.last_updated_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) FROM "
      "video_rare_event_summaries AS summary",
      kProfileColumnsHead, kBackfilledRareEventScanSettingsJson);
}

// Covers videos that have events but no profile yet, deriving the counts from the events
// themselves. GROUP BY yields one row per video, created at its earliest event's created_at and
// last run at its latest updated_at. The kinds summed here must match those in rare_event_counts,
// or backfilled and freshly written counts would differ.
std::string backfill_from_events_sql() {
  return fmt::format(
      "{}'rare-profile-full:' || events.video_id, events.video_id, NULL, 'full_video', 1, '[]', "
      "'{}', 'ready', NULL, MAX(events.updated_at), COUNT(*), SUM(CASE WHEN events.event_kind = "
      "'animal_like' THEN 1 ELSE 0 END), SUM(CASE WHEN events.event_kind = 'person_like' THEN 1 "
      "ELSE 0 END), SUM(CASE WHEN events.event_kind IN ('high_novelty', 'high_novelty_motion', "
      "'object_like') THEN 1 ELSE 0 END), MIN(events.created_at), MAX(events.updated_at) FROM "
      "video_rare_events AS events GROUP BY events.video_id",
      kProfileColumnsHead, kBackfilledRareEventScanSettingsJson);
}

// The same three kinds as the IN list of the events backfill; change both together.
bool is_generic_motion(std::string_view kind) {
  return kind == "object_like" || kind == "high_novelty_motion" || kind == "high_novelty";
}

// Each group holds 20 placeholders, one per listed column, so rows = 2 gives 40 parameters. Adding
// a column means changing this text, bind_event and the factor 20 in insert_event_batches.
std::string insert_batch_sql(std::size_t rows) {
  return "INSERT INTO video_rare_events ( id, profile_id, video_id, start_time, end_time, peak_time, "
         "event_kind, reason, event_score, motion_score, novelty_score, stability_penalty, "
         "objectness_score, semantic_hint, thumbnail_path, crop_path, review_state, source, "
         "created_at, updated_at ) VALUES " +
         db::sqlite::repeat_joined(rows, "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

// Binds one event in the column order of insert_batch_sql. base is the number of parameters taken
// by earlier rows, and SQLite counts parameters from 1, hence the increment before each bind: the
// third row has base 40 and fills 41 to 60. Profile and video ids come from the arguments, so the
// whole list lands under one profile.
Status bind_event(db::sqlite::Statement& stmt, int base, const VideoRareEvent& e,
                  std::string_view profile_id, std::string_view video_id, const std::string& now) {
  int i = base;
  ZARVO_TRY(stmt.bind(++i, e.id));
  ZARVO_TRY(stmt.bind(++i, profile_id));
  ZARVO_TRY(stmt.bind(++i, video_id));
  ZARVO_TRY(stmt.bind(++i, e.start_time));
  ZARVO_TRY(stmt.bind(++i, e.end_time));
  ZARVO_TRY(stmt.bind(++i, e.peak_time));
  ZARVO_TRY(stmt.bind(++i, e.event_kind));
  ZARVO_TRY(stmt.bind(++i, e.reason));
  ZARVO_TRY(stmt.bind(++i, e.event_score));
  ZARVO_TRY(stmt.bind(++i, e.motion_score));
  ZARVO_TRY(stmt.bind(++i, e.novelty_score));
  ZARVO_TRY(stmt.bind(++i, e.stability_penalty));
  ZARVO_TRY(stmt.bind(++i, e.objectness_score));
  ZARVO_TRY(stmt.bind(++i, e.semantic_hint));
  ZARVO_TRY(stmt.bind(++i, e.thumbnail_path));
  ZARVO_TRY(stmt.bind(++i, e.crop_path));
  ZARVO_TRY(stmt.bind(++i, e.review_state));
  ZARVO_TRY(stmt.bind(++i, e.source));
  // Events without their own times take the caller's single now, so they all share one timestamp.
  ZARVO_TRY(stmt.bind(++i, e.created_at.value_or(now)));
  ZARVO_TRY(stmt.bind(++i, e.updated_at.value_or(now)));
  return ok();
}

// One multi-row statement per batch, in list order; the first failure stops.
Status insert_event_batches(Transaction& tx, const std::vector<VideoRareEvent>& events,
                            std::string_view profile_id, std::string_view video_id,
                            const std::string& now) {
  // The last batch takes what is left: with a batch size of 50, 120 events would go in as 50, 50
  // and 20. An empty list prepares and runs nothing.
  for (std::size_t first = 0; first < events.size(); first += kRareEventInsertBatch) {
    const std::size_t n = std::min(kRareEventInsertBatch, events.size() - first);
    // Prepared anew for each batch because the number of value groups is part of the SQL text.
    ZARVO_ASSIGN_OR_RETURN(db::sqlite::Statement stmt, tx.connection().prepare(insert_batch_sql(n)));
    for (std::size_t k = 0; k < n; ++k) {
      ZARVO_TRY(bind_event(stmt, static_cast<int>(k * 20), events[first + k], profile_id, video_id, now));
    }
    ZARVO_TRY(stmt.run());
  }
  return ok();
}

// Writes the summary's own video_id, not one passed separately by the caller.
Status insert_summary(Transaction& tx, const VideoRareEventSummary& s) {
  ZARVO_TRY(tx.execute(kInsertSummarySql, s.video_id, s.status, s.scan_mode, s.event_count,
                       s.animal_like_count, s.person_like_count, s.generic_motion_count,
                       s.last_updated_at));
  return ok();
}

}  // namespace

// A given summary wins outright and the events are not counted, even if the numbers differ.
// Without one, the events animal_like, object_like and an unlisted kind give event_count 3, animal
// 1, person 0 and generic 1, so the three kind counts need not add up to the total.
RareEventCounts rare_event_counts(const std::vector<VideoRareEvent>& events,
                                  const std::optional<VideoRareEventSummary>& summary) {
  if (summary) {
    return {summary->event_count, summary->animal_like_count, summary->person_like_count,
            summary->generic_motion_count};
  }
  RareEventCounts counts;
  counts.event_count = static_cast<std::int64_t>(events.size());
  for (const VideoRareEvent& e : events) {
    if (e.event_kind == "animal_like") ++counts.animal_like_count;
    if (e.event_kind == "person_like") ++counts.person_like_count;
    if (is_generic_motion(e.event_kind)) ++counts.generic_motion_count;
  }
  return counts;
}

// Brings the schema and older rows up to date, and can be repeated because each step skips what is
// already there. The order matters: tables come before the column check, the column before the
// indexes that use it, the unique indexes before the backfills that rely on them to skip
// duplicates, and profiles before events are pointed at them.
Status ensure_video_rare_event_tables_with_tx(Transaction& tx) {
  ZARVO_TRY(run_step(tx, kCreateSummaries, "Failed to ensure rare event summaries table: {}"));
  ZARVO_TRY(run_step(tx, kCreateProfiles, "Failed to ensure rare event profiles table: {}"));
  ZARVO_TRY(run_step(tx, kCreateEvents, "Failed to ensure rare events table: {}"));

  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without
  // profile_id is only noticed by listing its columns.
  auto columns = tx.fetch_all("PRAGMA table_info(video_rare_events)");
  if (!columns) return step_error("Failed to inspect rare event table columns: {}", columns.error());
  const bool has_profile_id = std::any_of(columns->begin(), columns->end(), [](const auto& row) {
    auto name = row.template get<std::string>("name");
    return name && *name == "profile_id";
  });
  if (!has_profile_id) {
    // Guarded by the check because SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column
    // that is already there.
    ZARVO_TRY(run_step(tx, "ALTER TABLE video_rare_events ADD COLUMN profile_id TEXT",
                       "Failed to add profile_id to rare events: {}"));
  }
  for (const Step& step : kIndexSteps) ZARVO_TRY(run_step(tx, step.sql, step.error));

  // Summaries go first: where a video has both a summary and events, the summary's status and
  // counts become the profile, and the events backfill then skips that video.
  ZARVO_TRY(run_step(tx, backfill_from_summaries_sql().c_str(),
                     "Failed to backfill rare event profiles from summaries: {}"));
  ZARVO_TRY(run_step(tx, backfill_from_events_sql().c_str(),
                     "Failed to backfill rare event profiles from events: {}"));
  // Uses the same id expression as the two backfills, so the events join the profiles made there.
  ZARVO_TRY(run_step(tx,
                     "UPDATE video_rare_events SET profile_id = 'rare-profile-full:' || video_id "
                     "WHERE profile_id IS NULL",
                     "Failed to backfill rare event profile ids: {}"));
  return ok();
}

// Stores a scan result for a video or one of its segments when the caller holds no profile. The
// profile id is derived from the video or segment, and an existing profile's scope and settings
// are read back and kept, so a new scan does not reset them.
Status persist_video_rare_events_with_tx(Transaction& tx, std::string_view video_id,
                                         const std::optional<std::string>& source_segment_id,
                                         const std::vector<VideoRareEvent>& events,
                                         std::optional<VideoRareEventSummary> summary) {
  ZARVO_TRY(ensure_video_rare_event_tables_with_tx(tx));
  // Taken once, so the profile and all events lacking their own times carry the same stamp.
  const std::string now = base::now_rfc3339();
  // The full-video form equals the id built by the backfills, so a backfilled profile is found and
  // updated here and not doubled.
  const std::string profile_id = source_segment_id
                                     ? fmt::format("rare-profile-segment:{}", *source_segment_id)
                                     : fmt::format("rare-profile-full:{}", video_id);

  auto loaded = tx.fetch_optional(kLoadProfileSql, profile_id);
  if (!loaded) return step_error("Failed to load rare event profile: {}", loaded.error());
  std::optional<records::VideoRareEventProfileRow> existing;
  // The outer result reports a failed query, the inner optional a missing row. A missing row is
  // normal and means a new profile; a row that cannot be read stops the write before anything is
  // replaced.
  if (*loaded) {
    auto row = records::read_rare_event_profile_row(**loaded);
    if (!row) return step_error("Failed to load rare event profile: {}", row.error());
    existing = std::move(*row);
  }

  // Defaults for a profile seen for the first time; a stored profile replaces each of them below.
  std::string scope_kind = source_segment_id ? "segment" : "full_video";
  std::optional<std::string> segment_id = source_segment_id;
  bool auto_run = true;
  std::string windows_json = "[]";
  std::string settings_json = "{}";
  std::string created_at = now;
  if (existing) {
    scope_kind = existing->scope_kind;
    segment_id = existing->segment_id;
    auto_run = existing->auto_run_enabled;
    windows_json = existing->reference_windows_json;
    settings_json = existing->scan_settings_json;
    created_at = existing->created_at;
  }
  // Counted from this call's input alone; the stored profile's old counts are not added.
  const RareEventCounts counts = rare_event_counts(events, summary);
  // The summary's status comes first, then the stored one, then idle. A stored ready profile
  // written without a summary therefore stays ready.
  const std::string status = summary    ? summary->status
                             : existing ? existing->status
                                        : std::string("idle");
  // Same precedence as the status, ending in now. Without a summary time, a stored last_run_at is
  // carried over and not advanced.
  std::string last_run_at = now;
  if (summary && summary->last_updated_at) {
    last_run_at = *summary->last_updated_at;
  } else if (existing && existing->last_run_at) {
    last_run_at = *existing->last_run_at;
  }

  // The nullopt clears last_error, so an earlier failure text does not outlive this write.
  // created_at counts only when the row is new.
  if (auto upserted = tx.execute(kUpsertProfileSql, profile_id, video_id, segment_id, scope_kind,
                                 auto_run, windows_json, settings_json, status, std::nullopt,
                                 last_run_at, counts.event_count, counts.animal_like_count,
                                 counts.person_like_count, counts.generic_motion_count, created_at,
                                 now);
      !upserted) {
    return step_error("Failed to upsert rare event profile: {}", upserted.error());
  }
  // Limited to this profile, so events of the video's other profiles stay.
  if (auto cleared = tx.execute("DELETE FROM video_rare_events WHERE profile_id = ?", profile_id);
      !cleared) {
    return step_error("Failed to clear rare events: {}", cleared.error());
  }
  // The summary row describes the full video, so a segment's scan must not replace it. For a
  // full-video profile the old row is deleted even without a new summary, which leaves the video
  // with none.
  if (scope_kind == "full_video") {
    if (auto cleared = tx.execute("DELETE FROM video_rare_event_summaries WHERE video_id = ?", video_id);
        !cleared) {
      return step_error("Failed to clear rare event summary: {}", cleared.error());
    }
    if (summary) {
      if (auto inserted = insert_summary(tx, *summary); !inserted) {
        return step_error("Failed to persist rare event summary: {}", inserted.error());
      }
    }
  }
  // The events go in last, after their profile exists and its old rows are gone, so a reused event
  // id from the previous set does not clash.
  if (auto inserted = insert_event_batches(tx, events, profile_id, video_id, now); !inserted) {
    return make_error(fmt::format("Failed to persist rare event batch for video {}: {}", video_id,
                                  inserted.error().message()),
                      inserted.error().kind());
  }
  return ok();
}

// For callers that hold the whole profile: nothing is read back, and the passed scope, settings
// and last_error overwrite the stored ones. Apart from the ensure steps, database errors are
// returned without an added message.
Status replace_video_rare_events_for_profile_with_tx(
    Transaction& tx, const VideoRareEventProfile& profile, const std::vector<VideoRareEvent>& events,
    const std::optional<VideoRareEventSummary>& summary) {
  ZARVO_TRY(ensure_video_rare_event_tables_with_tx(tx));
  const RareEventCounts counts = rare_event_counts(events, summary);
  const std::string now = base::now_rfc3339();
  const std::string windows_json = records::to_json_text(profile.reference_windows);
  const std::string settings_json = records::to_json_text(profile.scan_settings);
  const std::string& status = summary ? summary->status : profile.status;
  // A summary's time is preferred, then the profile's own, then now.
  std::string last_run_at = now;
  if (summary && summary->last_updated_at) {
    last_run_at = *summary->last_updated_at;
  } else if (profile.last_run_at) {
    last_run_at = *profile.last_run_at;
  }
  // Every scope other than kFullVideo is stored as segment.
  const bool full_video = profile.scope == records::RareEventProfileScope::kFullVideo;

  ZARVO_TRY(tx.execute(kUpsertProfileSql, profile.id, profile.video_id, profile.segment_id,
                       full_video ? "full_video" : "segment", profile.auto_run_enabled, windows_json,
                       settings_json, status, profile.last_error, last_run_at, counts.event_count,
                       counts.animal_like_count, counts.person_like_count,
                       counts.generic_motion_count, profile.created_at, now));
  ZARVO_TRY(tx.execute("DELETE FROM video_rare_events WHERE profile_id = ?", profile.id));
  // Without a summary the stored summary row is left alone, unlike in
  // persist_video_rare_events_with_tx, which deletes it. The delete makes room for the plain
  // INSERT that follows.
  if (summary && full_video) {
    ZARVO_TRY(tx.execute("DELETE FROM video_rare_event_summaries WHERE video_id = ?", profile.video_id));
    ZARVO_TRY(insert_summary(tx, *summary));
  }
  return insert_event_batches(tx, events, profile.id, profile.video_id, now);
}

Status replace_video_rare_events_for_profile(const db::DbPool& pool,
                                             const VideoRareEventProfile& profile,
                                             const std::vector<VideoRareEvent>& events,
                                             const std::optional<VideoRareEventSummary>& summary) {
  // The transaction also spans the ensure steps; SQLite rolls back table and index creation too,
  // so a failure undoes those along with the rows.
  ZARVO_ASSIGN_OR_RETURN(Transaction tx, pool.begin());
  // Any failure drops the transaction uncommitted, which rolls it back.
  ZARVO_TRY(replace_video_rare_events_for_profile_with_tx(tx, profile, events, summary));
  return tx.commit();
}

}  // namespace zarvo::ingestion::persist
