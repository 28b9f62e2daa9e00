/*
 * Swaps one video's detections and tracks from one source for a new set, then flags the video's
 * graph for a rebuild. Both deletes and the inserts share one transaction, so a failure part-way
 * leaves the previous rows standing. The flag is written through the pool after that transaction
 * has committed and gone out of scope.
 */
#include "ingestion/persist/object_enrichment_rows.h"

#include "db/sqlite/transaction.h"

namespace zarvo::ingestion::persist {

Status replace_object_enrichment(db::DbPool& pool, std::string_view video_id,
                                 std::string_view source,
                                 const std::vector<PersistedObjectDetection>& detections,
                                 const std::vector<PersistedObjectTrack>& tracks) {
  {
    // Dropped without commit on any error, which rolls the transaction back.
    ZARVO_ASSIGN_OR_RETURN(db::sqlite::Transaction tx, pool.begin());
    // Both deletes filter on source as well as video, so rows that another source wrote for the
    // same video survive.
    ZARVO_TRY(tx.execute("DELETE FROM video_object_detections WHERE video_id = ? AND source = ?",
                         video_id, source));
    ZARVO_TRY(tx.execute("DELETE FROM video_object_tracks WHERE video_id = ? AND source = ?",
                         video_id, source));
    // Empty lists are valid input: the loops do nothing, and the call simply clears this source's
    // rows.
    for (const PersistedObjectDetection& row : detections) {
      ZARVO_TRY(tx.execute(
          "INSERT INTO video_object_detections ( id, video_id, label, confidence, start_time, "
          "end_time, source, normalized_box_json, attributes_json, mask_artifact_path, track_id, "
          "detector, prompt_text, created_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "datetime('now'))",
          row.id, video_id, row.label, row.confidence, row.start_time, row.end_time, source,
          row.normalized_box_json, row.attributes_json, row.mask_artifact_path, row.track_id,
          row.detector, row.prompt_text));
    }
    for (const PersistedObjectTrack& row : tracks) {
      ZARVO_TRY(tx.execute(
          "INSERT INTO video_object_tracks ( id, video_id, label, confidence, start_time, end_time, "
          "source, track_key, attributes_json, created_at, updated_at ) VALUES (?, ?, ?, ?, ?, ?, "
          "?, ?, ?, datetime('now'), datetime('now'))",
          row.id, video_id, row.label, row.confidence, row.start_time, row.end_time, source,
          row.track_key, row.attributes_json));
    }
    // A failed commit returns from here, so the graph is not marked dirty for rows that were never
    // stored.
    ZARVO_TRY(tx.commit());
  }
  // Marked even when nothing was deleted or inserted, so the graph is rebuilt
  // after every enrichment run; the track triggers only cover changed rows.
  ZARVO_TRY(pool.execute(
      "INSERT INTO graph_build_state (video_id, dirty, source_signature, updated_at) VALUES (?, 1, "
      "'', datetime('now')) ON CONFLICT(video_id) DO UPDATE SET dirty = 1, source_signature = '', "
      "updated_at = datetime('now'), retry_after = NULL, failure_count = 0, last_error = NULL",
      video_id));
  return ok();
}

}  // namespace zarvo::ingestion::persist
