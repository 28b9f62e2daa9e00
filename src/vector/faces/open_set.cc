/*
 * Rebuilds the face tracks of one video from its unidentified appearances and decides for each
 * track whether it belongs to a known identity. The rebuild seeds missing prototypes, reads
 * appearances and embeddings, drops the old tracks, groups the new points, stores the resulting
 * tracks and then matches them one by one. match_track is pure arithmetic over centroid, quality
 * and candidates; write_outcome turns its verdict into rows and counters. The outcome updates
 * address track rows by id, so the rows must be stored before matching. An error that reaches the
 * rebuild ends it, and what earlier statements wrote stays.
 */
#include "vector/faces/open_set.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/uuid.h"
#include "vector/faces/face_embeddings.h"
#include "vector/faces/face_vectors.h"
#include "vector/faces/id_list_sql.h"
#include "base/float_order.h"

namespace zarvo::vector {
namespace {

using db::sqlite::Row;
using db::sqlite::Value;

constexpr const char* kLogTarget = "app_lib::db::face_identity";

constexpr float kAutoAssignScore = 0.78f;
constexpr float kAutoAssignMargin = 0.06f;
constexpr float kAutoAssignQuality = 0.25f;
// Each suggestion limit lies below its automatic counterpart, so match_track must test the
// automatic case first or that branch would never be reached.
constexpr float kSuggestScore = 0.68f;
constexpr float kSuggestMargin = 0.03f;
constexpr float kSuggestQuality = 0.2f;
// A cosine of at most 1 times 0.35 stays under both score limits, so a learnt prototype cannot by
// its own score bring about a suggestion or an assignment.
constexpr float kLearntPrototypeWeight = 0.35f;

// The LEFT JOIN keeps appearances that have no face or whose face row is gone; an inner join would
// lose them. Names are trimmed and lowercased first, so " Unknown " counts as unidentified too.
// unidentified_appearances reads the columns by position, so their order is fixed.
constexpr const char* kUnidentifiedAppearancesSql =
    "SELECT fa.id, fa.timestamp, fa.bounding_box, fa.confidence\n         FROM face_appearances fa\n"
    "         LEFT JOIN faces f ON fa.face_id = f.id\n         WHERE fa.video_id = ?\n"
    "           AND (\n             fa.face_id IS NULL\n"
    "             OR TRIM(COALESCE(f.name, '')) = ''\n"
    "             OR LOWER(TRIM(COALESCE(f.name, ''))) IN ('unknown', 'unknown person')\n"
    "           )\n         ORDER BY fa.timestamp ASC, fa.id ASC";

constexpr const char* kDeleteTracksSql = "DELETE FROM face_tracks WHERE video_id = ?";

// The placeholders go between prefix and suffix. The suffix tests the name again at the time of
// the update, so an appearance whose face has been given a real name since the select keeps its
// face.
constexpr const char* kReleasePrefixSql = "UPDATE face_appearances SET face_id = NULL WHERE id IN (";
constexpr const char* kReleaseSuffixSql =
    ") AND (face_id IS NULL OR face_id NOT IN (\n                SELECT id FROM faces\n"
    "                WHERE TRIM(COALESCE(name, '')) != ''\n"
    "                  AND LOWER(TRIM(name)) NOT IN ('unknown', 'unknown person')\n            ))";

// A track starts as unknown, so one that matching has not reached yet already holds a valid
// status.
constexpr const char* kInsertTrackSql =
    "INSERT INTO face_tracks (\n                id,\n                video_id,\n"
    "                start_ts,\n                end_ts,\n                representative_appearance_id,\n"
    "                appearance_count,\n                quality_score,\n                embedding,\n"
    "                assignment_status,\n                assignment_source,\n                created_at,\n"
    "                updated_at\n             ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'unknown', 'system', "
    "datetime('now'), datetime('now'))";

constexpr const char* kInsertMemberSql =
    "INSERT INTO face_track_members (track_id, appearance_id, rank_index, created_at)\n"
    "                 VALUES (?, ?, ?, datetime('now'))";

// Clears both face columns but keeps the scores. With no usable candidate, best and second are
// both stored as -1 and the margin as 0.
constexpr const char* kUnknownSql =
    "UPDATE face_tracks\n                     SET assigned_face_id = NULL,\n"
    "                         suggested_face_id = NULL,\n"
    "                         assignment_status = 'unknown',\n"
    "                         assignment_source = 'system',\n"
    "                         assignment_confidence = NULL,\n                         best_score = ?,\n"
    "                         second_score = ?,\n                         margin_score = ?,\n"
    "                         updated_at = datetime('now')\n                     WHERE id = ?";

// Only the track row names the suggested face; write_outcome leaves the face_id of the appearances
// alone in this case.
constexpr const char* kSuggestedSql =
    "UPDATE face_tracks\n                     SET assigned_face_id = NULL,\n"
    "                         suggested_face_id = ?,\n"
    "                         assignment_status = 'suggested',\n"
    "                         assignment_source = 'system',\n"
    "                         assignment_confidence = ?,\n                         best_score = ?,\n"
    "                         second_score = ?,\n                         margin_score = ?,\n"
    "                         updated_at = datetime('now')\n                     WHERE id = ?";

constexpr const char* kAutoAssignedSql =
    "UPDATE face_tracks\n                     SET assigned_face_id = ?,\n"
    "                         suggested_face_id = NULL,\n"
    "                         assignment_status = 'auto_assigned',\n"
    "                         assignment_source = 'auto_high',\n"
    "                         assignment_confidence = ?,\n                         best_score = ?,\n"
    "                         second_score = ?,\n                         margin_score = ?,\n"
    "                         updated_at = datetime('now')\n                     WHERE id = ?";

constexpr const char* kFeedbackSql =
    "INSERT INTO face_identity_feedback (id, track_id, face_id, action, created_at)\n"
    "         VALUES (?, ?, ?, ?, datetime('now'))";

// NaN comes out as lo, because std::max returns its first argument when the comparison is false.
// Swapping the arguments of max would turn NaN into hi instead.
float clamp(float x, float lo, float hi) { return std::min(hi, std::max(lo, x)); }

struct AppearanceRow {
  std::string id;
  double timestamp = 0;
  std::optional<std::string> bounding_box;
  std::optional<double> confidence;
};

// A column that cannot be read fails the whole list instead of dropping its row.
Result<std::vector<AppearanceRow>> unidentified_appearances(db::DbPool& pool, std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(auto rows, pool.fetch_all(kUnidentifiedAppearancesSql, video_id));
  std::vector<AppearanceRow> out;
  for (const Row& row : rows) {
    AppearanceRow a;
    ZARVO_ASSIGN_OR_RETURN(a.id, row.get<std::string>(std::size_t{0}));
    ZARVO_ASSIGN_OR_RETURN(a.timestamp, row.get<double>(std::size_t{1}));
    ZARVO_ASSIGN_OR_RETURN(a.bounding_box, row.get<std::optional<std::string>>(std::size_t{2}));
    ZARVO_ASSIGN_OR_RETURN(a.confidence, row.get<std::optional<double>>(std::size_t{3}));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<AppearancePoint> appearance_points(const std::vector<AppearanceRow>& rows,
                                               const FaceEmbeddingMap& embeddings) {
  std::vector<AppearancePoint> points;
  for (const AppearanceRow& row : rows) {
    auto found = embeddings.find(row.id);
    // An appearance without an embedding, or with one that cannot be normalised, joins no track,
    // but its id still stands in the list that the rebuild releases.
    if (found == embeddings.end()) continue;
    auto unit = normalize_embedding(found->second.embedding);
    if (!unit) continue;
    points.push_back({row.id, std::move(*unit), row.timestamp,
                      quality_from_metadata(row.bounding_box, row.confidence)});
  }
  return points;
}

Status store_track(db::DbPool& pool, std::string_view video_id, const TrackAccumulator& track) {
  // The text is made before the first write, so a centroid that cannot be encoded leaves no track
  // row behind.
  ZARVO_ASSIGN_OR_RETURN(std::string text, embedding_text(track.centroid));
  ZARVO_TRY(pool.execute(kInsertTrackSql, track.id, video_id, track.start_ts, track.end_ts,
                         track.representative_appearance_id,
                         static_cast<std::int64_t>(track.member_ids.size()), track.mean_quality(), text));
  std::int64_t rank = 0;
  // Ranks count up from 0 for the best member: qualities 0.4 and 0.9 are stored with ranks 1 and
  // 0.
  for (const auto& [appearance_id, quality] : ranked_members(track)) {
    ZARVO_TRY(pool.execute(kInsertMemberSql, track.id, appearance_id, rank++));
  }
  return ok();
}

Status attach_members(db::DbPool& pool, const TrackAccumulator& track, const std::string& face_id) {
  std::vector<std::string> ids = track.member_ids;
  // std::unique removes only neighbouring duplicates, hence the sort. It works on a copy, so the
  // track keeps its own member order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string sql = "UPDATE face_appearances SET face_id = ? WHERE id IN (";
  sql += placeholders(ids.size());
  sql += ")";
  // The face id is bound first because its parameter stands in SET, ahead of the id list.
  std::vector<Value> values{face_id};
  values.insert(values.end(), ids.begin(), ids.end());
  ZARVO_TRY(execute_bound(pool, sql, values));
  return ok();
}

// Writes the match of one track and counts it.
Status write_outcome(db::DbPool& pool, const TrackAccumulator& track, const TrackMatch& m,
                     OpenSetMatchSummary& summary) {
  // Each counter rises only after the statements of its case have succeeded. Dereferencing
  // best_face_id relies on match_track, which returns kSuggested and kAutoAssigned only with a
  // face set.
  switch (m.assignment) {
    case TrackAssignment::kUnknown:
      ZARVO_TRY(pool.execute(kUnknownSql, m.best, m.second, m.margin, track.id));
      ++summary.unknown;
      return ok();
    case TrackAssignment::kSuggested:
      ZARVO_TRY(pool.execute(kSuggestedSql, *m.best_face_id, m.adjusted, m.best, m.second, m.margin,
                             track.id));
      ++summary.suggested;
      return ok();
    case TrackAssignment::kAutoAssigned:
      ZARVO_TRY(pool.execute(kAutoAssignedSql, *m.best_face_id, m.adjusted, m.best, m.second,
                             m.margin, track.id));
      ZARVO_TRY(attach_members(pool, track, *m.best_face_id));
      ZARVO_TRY(pool.execute(kFeedbackSql, base::uuid_v4(), track.id, *m.best_face_id, "auto_high"));
      // The centroid is learnt as an unconfirmed prototype tied to this track. It is written last,
      // after the track, its appearances and the feedback row already point to the face.
      ZARVO_TRY(insert_prototype(pool, *m.best_face_id, track.centroid, kQuarantinePrototypeKind,
                                 track.id, kLearntPrototypeWeight, track.mean_quality(), false));
      ++summary.auto_assigned;
      return ok();
  }
  return ok();
}

}  // namespace

TrackMatch match_track(const std::vector<float>& centroid, float mean_quality,
                       const std::vector<PrototypeCandidate>& candidates) {
  // Best score per identity; a later equal score keeps the earlier one.
  std::map<std::string, float> scores;
  for (const PrototypeCandidate& candidate : candidates) {
    if (candidate.embedding.empty() || candidate.embedding.size() != centroid.size()) continue;
    auto s = cosine_similarity(centroid, candidate.embedding);
    if (!s) continue;
    // A weight above 1 can lift the product past 1: cosine 0.8 at weight 1.5 gives 1.2, which is
    // kept as 1.
    const float score = clamp(*s * candidate.weight, -1.0f, 1.0f);
    auto [it, inserted] = scores.try_emplace(candidate.face_id, score);
    if (!inserted && score > it->second) it->second = score;
  }
  std::vector<std::pair<std::string, float>> ranked(scores.begin(), scores.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (int c = base::compare_descending_nan_last(a.second, b.second); c != 0) return c < 0;
    return a.first < b.first;
  });
  TrackMatch m;
  if (!ranked.empty()) {
    m.best_face_id = ranked[0].first;
    m.best = ranked[0].second;
  }
  // There is one entry per identity, so the second score belongs to a different face. With a
  // single identity it stays -1: a best of 0.8 then has margin 1.8 and the margin test cannot hold
  // it back. Two identities at 0.9 give margin 0, and the track stays unknown.
  if (ranked.size() >= 2) m.second = ranked[1].second;
  m.margin = std::max(m.best - m.second, 0.0f);
  const float q = mean_quality;
  // Quality 0 keeps 60 percent of the best score, quality 1 keeps all of it. A NaN quality makes
  // the product NaN, which clamp turns into -1, so the track stays unknown.
  m.adjusted = clamp(m.best * (0.6f + 0.4f * std::min(std::max(q, 0.0f), 1.0f)), -1.0f, 1.0f);
  if (m.best_face_id && m.adjusted >= kAutoAssignScore && m.margin >= kAutoAssignMargin &&
      q >= kAutoAssignQuality) {
    m.assignment = TrackAssignment::kAutoAssigned;
  } else if (m.best_face_id && m.adjusted >= kSuggestScore && m.margin >= kSuggestMargin &&
             q >= kSuggestQuality) {
    m.assignment = TrackAssignment::kSuggested;
  }
  return m;
}

Result<OpenSetMatchSummary> rebuild_tracks_and_match_open_set(db::DbPool& pool,
                                                              const std::filesystem::path& lancedb_path,
                                                              std::string_view video_id) {
  // Seeding comes first so that faces named since the last run have prototypes by the time the
  // candidates are loaded.
  ZARVO_TRY(ensure_seed_prototypes_for_named_faces(pool, lancedb_path));
  ZARVO_ASSIGN_OR_RETURN(auto rows, unidentified_appearances(pool, video_id));
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  ZARVO_ASSIGN_OR_RETURN(auto embeddings, get_embeddings_for_appearance_ids(lancedb_path, ids));
  std::vector<AppearancePoint> points = appearance_points(rows, embeddings);
  // The old tracks go even when no point is usable, so such a video ends up without tracks. The
  // release below is then skipped and its appearances keep their face ids.
  ZARVO_TRY(pool.execute(kDeleteTracksSql, video_id));
  OpenSetMatchSummary summary;
  if (points.empty()) return summary;
  ZARVO_TRY(execute_in_id_chunks(pool, kReleasePrefixSql, kReleaseSuffixSql, ids));

  std::vector<TrackAccumulator> tracks = build_tracks(std::move(points));
  summary.tracks = tracks.size();
  for (const TrackAccumulator& track : tracks) ZARVO_TRY(store_track(pool, video_id, track));
  // Loaded once, before any outcome is written, so a prototype learnt from one track does not
  // influence later tracks of the same run. A failed load gives an empty list, and every track
  // then becomes unknown.
  const std::vector<PrototypeCandidate> candidates = load_prototype_candidates(pool);
  for (const TrackAccumulator& track : tracks) {
    const TrackMatch m = match_track(track.centroid, track.mean_quality(), candidates);
    ZARVO_TRY(write_outcome(pool, track, m, summary));
  }
  ZARVO_DEBUG(kLogTarget,
              "[face_identity] rebuilt tracks for video {} => tracks={} auto={} suggested={} unknown={}",
              video_id, summary.tracks, summary.auto_assigned, summary.suggested, summary.unknown);
  return summary;
}

// The rebuild hands its error back without a warning of its own, so the caller has to pass that
// error here.
void try_log_open_set_failure(std::string_view video_id, const Error& error) {
  ZARVO_WARN(kLogTarget, "[face_identity] open-set matching failed for video {}: {}", video_id,
             error.message());
}

}  // namespace zarvo::vector
