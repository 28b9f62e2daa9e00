/*
 * Folds changes into a video's settings row: a mark first makes sure the row exists, then widens
 * the stored range or sets dirty_full. dirty_full = 1 outranks the range, so widening leaves such
 * a row untouched and a full mark clears both bounds. Widening reads before it writes and
 * therefore runs inside a transaction; the full mark overwrites without reading.
 */
#include "runtime/moments_triage.h"

#include <algorithm>
#include <cmath>

#include "base/time.h"

namespace zarvo::runtime {
namespace {

constexpr std::string_view kEnsureRowSql =
    "INSERT OR IGNORE INTO video_moment_triage_settings "
    "(video_id, enabled, status, dirty_full, dirty_from_time, dirty_to_time) "
    "VALUES (?, 1, 'dirty', 1, NULL, NULL)";

// Stored bounds that are not numbers count as absent.
constexpr std::string_view kReadRangeSql =
    "SELECT dirty_full, "
    "CASE WHEN typeof(dirty_from_time) IN ('integer', 'real') THEN dirty_from_time END, "
    "CASE WHEN typeof(dirty_to_time) IN ('integer', 'real') THEN dirty_to_time END "
    "FROM video_moment_triage_settings WHERE video_id = ?";

// Expects lower <= upper; the caller orders the two times.
template <typename Executor>
Status widen_range(Executor& tx, std::string_view video_id, double lower, double upper) {
  ZARVO_ASSIGN_OR_RETURN(auto row, tx.fetch_one(kReadRangeSql, video_id));
  ZARVO_ASSIGN_OR_RETURN(auto dirty_full, row.template get<std::optional<std::int64_t>>(0));
  // A row inserted a moment ago in the same transaction already has dirty_full = 1, so the first
  // mark of a new video ends here.
  if (dirty_full == 1) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto from, row.template get<std::optional<double>>(1));
  ZARVO_ASSIGN_OR_RETURN(auto to, row.template get<std::optional<double>>(2));
  // An absent bound takes the new value. A stored 10 to 20 widened by 15 to 30 becomes 10 to 30.
  const double start = from && *from <= lower ? *from : lower;
  const double end = to ? std::max(upper, *to) : upper;
  ZARVO_TRY(tx.execute(
      "UPDATE video_moment_triage_settings SET status = 'dirty', dirty_from_time = ?, "
      "dirty_to_time = ?, updated_at = ? WHERE video_id = ?",
      start, end, base::now_rfc3339(), video_id));
  return ok();
}

}  // namespace

Status ensure_settings_row(const db::DbPool& pool, std::string_view video_id) {
  ZARVO_TRY(db::DbPool(pool).execute(kEnsureRowSql, video_id));
  return ok();
}

Status mark_video_moments_dirty_if_enabled(const db::DbPool& pool, std::string_view video_id,
                                           double from_time, double to_time) {
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  ZARVO_TRY(tx.execute(kEnsureRowSql, video_id));
  // Checked before std::min and std::max, whose result with a NaN depends on argument order. The
  // commit below still keeps the inserted row.
  if (!std::isnan(from_time) && !std::isnan(to_time)) {
    auto widened = widen_range(tx, video_id, std::min(from_time, to_time),
                               std::max(from_time, to_time));
    if (!widened) return widened;  // the transaction rolls back
  }
  return tx.commit();
}

Status mark_video_moments_dirty_full_if_enabled(const db::DbPool& pool,
                                                std::string_view video_id) {
  ZARVO_TRY(ensure_settings_row(pool, video_id));
  ZARVO_TRY(db::DbPool(pool).execute(
      "UPDATE video_moment_triage_settings SET status = 'dirty', dirty_full = 1, "
      "dirty_from_time = NULL, dirty_to_time = NULL, updated_at = ? WHERE video_id = ?",
      base::now_rfc3339(), video_id));
  return ok();
}

}  // namespace zarvo::runtime
