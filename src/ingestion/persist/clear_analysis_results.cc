/*
 * Deletes a video's earlier object detections and tracks of one source inside a single
 * transaction. Commit is reached only after both tables were cleared, and with scene description
 * off it commits without deleting anything.
 */
#include "ingestion/persist/clear_analysis_results.h"

#include <fmt/format.h>

namespace zarvo::ingestion::persist {
namespace {

Status clear_table(db::sqlite::Transaction& tx, std::string_view table, std::string_view video_id,
                   const std::optional<records::TimeRange>& range, std::string_view what) {
  // `table` is one of two fixed names, never outside input.
  std::string sql = fmt::format("DELETE FROM {} WHERE video_id = ? AND source = ?", table);
  // Both bounds must hold, so only rows wholly inside go: for 10 to 20, a row 12 to 18 is deleted
  // and one 8 to 12 stays. Without an end, everything starting at or after the start goes.
  if (range) sql += " AND start_time >= ?";
  if (range && range->end) sql += " AND end_time <= ?";
  auto deleted = tx.with_connection([&](db::sqlite::Connection& c) -> Status {
    ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
    // Binding order must follow the order in which the placeholders were appended above, under the
    // same conditions.
    int index = 0;
    ZARVO_TRY(stmt.bind(++index, video_id));
    ZARVO_TRY(stmt.bind(++index, kObjectEnrichmentSource));
    if (range) ZARVO_TRY(stmt.bind(++index, range->start));
    if (range && range->end) ZARVO_TRY(stmt.bind(++index, *range->end));
    ZARVO_TRY(stmt.run());
    return ok();
  });
  if (!deleted) {
    // Adds the context but keeps the error kind for callers that branch on it.
    return make_error(fmt::format("{}: {}", what, deleted.error().message()), deleted.error().kind());
  }
  return ok();
}

}  // namespace

Status clear_analysis_results(const db::DbPool& pool, std::string_view video_id,
                              const records::IngestionOptions& options) {
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  if (options.scene_description) {
    ZARVO_TRY(clear_table(tx, "video_object_detections", video_id, options.time_range,
                          "Failed to clear object detections"));
    ZARVO_TRY(clear_table(tx, "video_object_tracks", video_id, options.time_range,
                          "Failed to clear object tracks"));
  }
  return tx.commit();
}

}  // namespace zarvo::ingestion::persist
