/*
 * Rewrites a video's scenes inside the caller's transaction. The stored list is loaded and split
 * by scope, every row derived from it is deleted, the run's scenes are added and sorted, and the
 * merged list is then saved compressed. Full-text rows, tag links and cast links are rebuilt from
 * that same merged list, so the compressed list is the source the others follow. Loading has to
 * come before the deletes, since the kept scenes and the old scene ids exist only in memory after
 * them. The first error returns at once, leaving the rollback to the owner of the transaction.
 */
#include "ingestion/persist/scene_rows.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "base/console.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/records/scene_attributes.h"
#include "db/records/scene_codec.h"
#include "db/sqlite/value.h"
#include "storage/scene_storage.h"

namespace zarvo::ingestion::persist {
namespace {

// Puts the failing step in front of the message and keeps the error kind, so callers can still
// branch on it.
Error wrapped(const Error& error, std::string_view what) {
  return Error(fmt::format("{}: {}", what, error.message()), error.kind());
}

template <typename T>
Status with_message(const Result<T>& result, std::string_view what) {
  if (!result) return std::unexpected(wrapped(result.error(), what));
  return ok();
}

// IEEE 754 total order, so NaN starts sort deterministically instead of
// breaking the sort.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative number the arithmetic shift gives all ones and the unsigned shift clears the
  // top bit, so the XOR flips every bit but the sign. That reverses the order of negative
  // magnitudes: -2.0 sorts below -1.0, and -0.0 gets key -1, just below the 0 of +0.0. Positive
  // numbers keep their bits.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

Result<std::vector<storage::Scene>> load_stored_scenes(db::sqlite::Transaction& tx,
                                                       std::string_view video_id) {
  ZARVO_ASSIGN_OR_RETURN(
      auto row, tx.fetch_optional("SELECT compressed_scenes FROM video_scene_data WHERE video_id = ?",
                                  video_id));
  // No row and a NULL blob both mean that nothing is stored yet; only bytes that fail to decode
  // are an error.
  if (!row) return std::vector<storage::Scene>{};
  ZARVO_ASSIGN_OR_RETURN(auto bytes, row->get<std::optional<db::sqlite::Blob>>(std::size_t{0}));
  if (!bytes) return std::vector<storage::Scene>{};
  auto list = storage::CompressedSceneList::decompress(*bytes);
  if (!list) return std::unexpected(wrapped(list.error(), "Failed to decompress scenes"));
  return std::move(list->scenes);
}

Status delete_legacy_scenes(db::sqlite::Transaction& tx, std::string_view video_id,
                            const ImportScope& scope) {
  Result<std::uint64_t> deleted;
  if (scope.source_segment) {
    deleted = tx.execute("DELETE FROM scenes WHERE video_id = ? AND source_segment_id = ?", video_id,
                         *scope.source_segment);
  } else {
    // Each bound present adds one placeholder, and the branches below pass exactly the matching
    // values in the same order. The conditions remove scenes lying wholly within the window, the
    // counterpart of what scene_kept_by_scope keeps in the compressed list.
    std::string sql = "DELETE FROM scenes WHERE video_id = ?";
    if (scope.window_start) sql += " AND start_time >= ?";
    if (scope.window_end) sql += " AND end_time <= ?";
    if (scope.window_start && scope.window_end) {
      deleted = tx.execute(sql, video_id, *scope.window_start, *scope.window_end);
    } else if (scope.window_start) {
      deleted = tx.execute(sql, video_id, *scope.window_start);
    } else if (scope.window_end) {
      deleted = tx.execute(sql, video_id, *scope.window_end);
    } else {
      deleted = tx.execute(sql, video_id);
    }
  }
  if (!deleted) {
    return make_error(fmt::format("Failed to delete legacy scenes for video {}: {}", video_id,
                                  deleted.error().message()),
                      deleted.error().kind());
  }
  return ok();
}

Status insert_fts_rows(db::sqlite::Transaction& tx, const std::vector<storage::Scene>& merged) {
  // 250 scenes go in as batches of 100, 100 and 50. The statement text is built per batch because
  // the last one may have fewer value groups.
  for (std::size_t begin = 0; begin < merged.size(); begin += kSceneFtsInsertBatch) {
    const std::size_t count = std::min(kSceneFtsInsertBatch, merged.size() - begin);
    std::string sql = "INSERT INTO scenes_fts (video_id, start_time, vision_description, summary) VALUES ";
    for (std::size_t i = 0; i < count; ++i) sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    auto inserted = tx.with_connection([&](db::sqlite::Connection& c) -> Status {
      ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
      // Runs on across all rows of the batch; the increment before use makes the first parameter
      // 1, as SQLite numbers them.
      int index = 0;
      for (std::size_t i = begin; i < begin + count; ++i) {
        const auto& scene = merged[i];
        ZARVO_TRY(stmt.bind(++index, scene.video_id));
        ZARVO_TRY(stmt.bind(++index, scene.start_time));
        ZARVO_TRY(stmt.bind(++index, scene.vision_description.value_or("")));
        ZARVO_TRY(stmt.bind(++index, scene.summary.value_or("")));
      }
      ZARVO_TRY(stmt.run());
      return ok();
    });
    ZARVO_TRY(with_message(inserted, "Failed to update scenes FTS"));
  }
  return ok();
}

// Both resolve_all_pairs and link_scene get their pairs here. They must derive them identically,
// or the lookup in link_scene would miss a key.
std::vector<db::AttributePair> scene_pairs(const storage::Scene& scene) {
  if (!scene.tags) return {};
  return db::scene_tags_to_attribute_pairs(db::normalize_tag_list(*scene.tags));
}

struct PairHash {
  std::size_t operator()(const db::AttributePair& p) const {
    return std::hash<std::string>()(p.key) * 31 + std::hash<std::string>()(p.value);
  }
};
using AttributeIds = std::unordered_map<db::AttributePair, std::string, PairHash>;

// Every distinct tag pair of the merged list resolved once: a long video
// repeats a few dozen tags over thousands of scenes, and resolving a pair
// again inside the same transaction finds the same row.
Result<AttributeIds> resolve_all_pairs(db::sqlite::Transaction& tx,
                                       const std::vector<storage::Scene>& merged) {
  std::vector<db::AttributePair> distinct;
  AttributeIds ids;
  for (const auto& scene : merged) {
    for (auto& pair : scene_pairs(scene)) {
      // The map receives a copy and doubles as the seen-set, so the pair may be moved into the
      // list only afterwards. Scenes with pairs A, B and then B, C leave A, B, C in first-seen
      // order.
      if (ids.emplace(pair, std::string()).second) distinct.push_back(std::move(pair));
    }
  }
  ZARVO_ASSIGN_OR_RETURN(auto resolved, db::resolve_attribute_ids_for_pairs_with_tx(tx, distinct));
  // Distinct pairs name distinct attribute rows, so the answer lines up.
  if (resolved.size() != distinct.size()) {
    return make_error("attribute resolution returned an unexpected number of ids", ErrorKind::kInternal);
  }
  // Relies on the ids coming back in the order of the pairs asked for; the size check above guards
  // only the count.
  for (std::size_t i = 0; i < distinct.size(); ++i) ids[distinct[i]] = std::move(resolved[i]);
  return ids;
}

// Errors of the tag links are returned as the database gives them.
Status link_scene(db::sqlite::Transaction& tx, std::string_view video_id, const storage::Scene& scene,
                  const AttributeIds& attribute_ids) {
  std::vector<std::string> ids;
  for (const auto& pair : scene_pairs(scene)) {
    // at() throws on an unknown pair, so the map must have been built from a list that contains
    // this scene.
    const std::string& id = attribute_ids.at(pair);
    // Drops repeated ids while keeping first-seen order; a linear search is enough for one scene's
    // few tags.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  ZARVO_TRY(db::replace_scene_attributes_with_tx(tx, scene.id, video_id, ids));
  // Kept scenes bring their people from the compressed list, which restores the cast rows deleted
  // earlier under the same scene ids. Scenes of the current run have none yet.
  for (const auto& person : scene.people) {
    ZARVO_TRY(with_message(
        tx.execute("INSERT OR IGNORE INTO scene_cast (scene_id, person_id, source, confidence) "
                   "VALUES (?, ?, ?, ?)",
                   scene.id, person.id, person.source, person.confidence),
        "Failed to update scene cast"));
  }
  return ok();
}

}  // namespace

bool scene_kept_by_scope(const storage::Scene& scene, const ImportScope& scope) {
  // A segment takes precedence over any window. Comparing the optionals makes a scene without a
  // segment differ from the requested one, so it is kept.
  if (scope.source_segment) return scene.source_segment_id != scope.source_segment;
  if (!scope.window_start && !scope.window_end) return false;
  // Written as negations so a NaN time keeps its scene.
  const bool before = scope.window_start && !(scene.start_time >= *scope.window_start);
  // With a window of 10 to 20, a scene from 5 to 12 is kept by the first test and one from 15 to
  // 25 by this one, while 10 to 20 exactly is replaced because both bounds are inclusive.
  const bool after = scope.window_end && !(scene.end_time <= *scope.window_end);
  return before || after;
}

storage::Scene stored_scene_from_run(const records::Scene& scene, std::string_view video_id,
                                     std::string_view created_at,
                                     const std::optional<std::string>& source_segment) {
  storage::Scene stored;
  stored.id = base::uuid_v4();
  stored.video_id = std::string(video_id);
  stored.start_time = scene.start_time;
  stored.end_time = scene.end_time;
  stored.summary = scene.summary;
  stored.title = scene.title;
  stored.vision_description = scene.vision_description;
  stored.thumbnail_path = scene.thumbnail_path;
  stored.thumbnail_timestamp = scene.thumbnail_timestamp;
  if (scene.tags) stored.tags = db::normalize_tag_list(*scene.tags);
  // Absent frame numbers are stored as 0, the same value the read-back gives for a missing one.
  stored.start_frame = scene.start_frame.value_or(0);
  stored.end_frame = scene.end_frame.value_or(0);
  stored.created_at = std::string(created_at);
  stored.source_segment_id = source_segment;
  return stored;
}

Status persist_scene_rows_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                  const ImportScope& scope, bool scenes_table_exists,
                                  const std::vector<records::Scene>& scenes) {
  // A failed read of the stored list ends the import like an undecodable
  // one: going on would drop every stored scene outside the scope.
  ZARVO_ASSIGN_OR_RETURN(auto stored, load_stored_scenes(tx, video_id));
  std::vector<std::string> old_ids;
  old_ids.reserve(stored.size());
  std::vector<storage::Scene> merged;
  for (auto& scene : stored) {
    // Ids of kept and dropped scenes alike are collected, because cast rows are deleted by scene
    // id. The copy must precede the move on the next line, which may empty the scene.
    old_ids.push_back(scene.id);
    if (scene_kept_by_scope(scene, scope)) merged.push_back(std::move(scene));
  }

  // The flag keeps the delete from running against a table that does not exist, which would fail
  // the import.
  if (scenes_table_exists) ZARVO_TRY(delete_legacy_scenes(tx, video_id, scope));
  // Needed despite the INSERT OR REPLACE further down: when the merged list ends up empty nothing
  // is inserted, and the old row would otherwise survive.
  ZARVO_TRY(with_message(tx.execute("DELETE FROM video_scene_data WHERE video_id = ?", video_id),
                         "Failed to delete compressed scenes"));
  ZARVO_TRY(with_message(tx.execute("DELETE FROM scenes_fts WHERE video_id = ?", video_id),
                         "Failed to cleanup scenes FTS"));
  ZARVO_TRY(with_message(tx.execute("DELETE FROM scene_attributes WHERE video_id = ?", video_id),
                         "Failed to cleanup scene attributes"));
  for (const auto& id : old_ids) {
    ZARVO_TRY(with_message(tx.execute("DELETE FROM scene_cast WHERE scene_id = ?", id),
                           "Failed to cleanup scene cast rows"));
  }

  // One timestamp serves as the creation time of all the run's scenes and as the row's update
  // time.
  const std::string now = base::now_rfc3339();
  for (const auto& scene : scenes) {
    merged.push_back(stored_scene_from_run(scene, video_id, now, scope.source_segment));
  }
  // Being stable, the sort leaves a kept scene ahead of a new one with the same start, since the
  // new ones were appended after it.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.start_time) < total_order_key(b.start_time);
  });

  if (!merged.empty()) {
    // Taken before the list is moved away, as the count is still needed for the insert.
    const std::size_t merged_count = merged.size();
    storage::CompressedSceneList list{std::move(merged), storage::kSceneListVersion};
    auto bytes = list.compress();
    if (!bytes) return std::unexpected(wrapped(bytes.error(), "Failed to compress scenes"));
    // Hands the scenes back without copying them; the full-text and link steps below read them
    // from here.
    merged = std::move(list.scenes);
    ZARVO_TRY(with_message(
        tx.execute("INSERT OR REPLACE INTO video_scene_data (video_id, compressed_scenes, "
                   "scene_count, updated_at) VALUES (?, ?, ?, ?)",
                   video_id, *bytes, static_cast<std::int64_t>(merged_count), now),
        "Failed to save compressed scenes"));
    ZARVO_TRY(insert_fts_rows(tx, merged));
    // Ids for all pairs must exist before the first scene is linked, since link_scene only looks
    // them up.
    ZARVO_ASSIGN_OR_RETURN(auto attribute_ids, resolve_all_pairs(tx, merged));
    for (const auto& scene : merged) ZARVO_TRY(link_scene(tx, video_id, scene, attribute_ids));
  }
  // Reports the run's scenes only: with 40 kept and 10 new it prints 10, while scene_count holds
  // 50.
  base::print_console_line(
      fmt::format("[save_results] Inserted {} scenes (compressed + FTS)", scenes.size()));
  return ok();
}

}  // namespace zarvo::ingestion::persist
