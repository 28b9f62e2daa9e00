/*
 * Keeps scene_attributes in step with scene tags by turning tags into key and value pairs, pairs
 * into attribute ids, and ids into a scene's links. The helpers all work on the caller's
 * transaction, so their changes stand or fall together. The backfill drives the same steps over
 * the scenes table and then the compressed lists, and commits its "done" marker along with the
 * links.
 */
#include "db/records/scene_attributes.h"

#include <optional>
#include <unordered_set>

#include "base/console.h"
#include "base/uuid.h"
#include "db/sqlite/row.h"
#include "storage/scene_storage.h"

namespace zarvo::db {
namespace {

constexpr std::string_view kFindAttribute = "SELECT id FROM attributes WHERE key = ? AND value = ?";

// Leaves an existing field as it is, with its label and flags. The id is new on each call, so a
// repeat is ignored only because the table refuses the duplicate key.
Status offer_metadata_field(sqlite::Transaction& tx, const std::string& key) {
  ZARVO_TRY(tx.execute(
      "INSERT OR IGNORE INTO metadata_fields (id, key, label, value_type, applies_to_video, "
      "applies_to_scene, applies_to_source, required, is_auto_created, created_at, updated_at) "
      "VALUES (?, ?, ?, 'text', 1, 1, 1, 0, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
      base::uuid_v4(), key, key));
  return ok();
}

Result<std::string> attribute_id(sqlite::Transaction& tx, const AttributePair& pair) {
  // Looking first means that a known pair costs no write.
  ZARVO_ASSIGN_OR_RETURN(auto found, tx.fetch_optional(kFindAttribute, pair.key, pair.value));
  if (!found) {
    ZARVO_TRY(tx.execute("INSERT OR IGNORE INTO attributes (id, key, value) VALUES (?, ?, ?)",
                         base::uuid_v4(), pair.key, pair.value));
    // Read back rather than trust the new id: a concurrent equal pair wins.
    ZARVO_ASSIGN_OR_RETURN(auto again, tx.fetch_one(kFindAttribute, pair.key, pair.value));
    return again.get<std::string>("id");
  }
  return found->get<std::string>("id");
}

// The step both backfill passes share. A scene without tags resolves to no ids, and the
// replacement then removes whatever links it had.
Status link_scene_tags(sqlite::Transaction& tx, std::string_view scene_id,
                       std::string_view video_id, const std::vector<std::string>& tags) {
  ZARVO_ASSIGN_OR_RETURN(auto ids, resolve_attribute_ids_for_pairs_with_tx(
                                       tx, scene_tags_to_attribute_pairs(tags)));
  return replace_scene_attributes_with_tx(tx, scene_id, video_id, ids);
}

Status backfill_scene_rows(sqlite::Transaction& tx) {
  ZARVO_ASSIGN_OR_RETURN(auto has_scenes,
                         tx.fetch_scalar<bool>("SELECT COUNT(*) > 0 FROM sqlite_master WHERE "
                                               "type='table' AND name='scenes'"));
  if (!has_scenes) return ok();
  ZARVO_ASSIGN_OR_RETURN(auto rows, tx.fetch_all("SELECT id, video_id, tags FROM scenes"));
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto id, row.get<std::string>("id"));
    ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>("video_id"));
    ZARVO_ASSIGN_OR_RETURN(auto tags, row.get<std::optional<std::string>>("tags"));
    ZARVO_TRY(link_scene_tags(tx, id, video_id, parse_scene_tags_json(tags)));
  }
  return ok();
}

Status backfill_scene_lists(sqlite::Transaction& tx) {
  ZARVO_ASSIGN_OR_RETURN(
      auto rows, tx.fetch_all("SELECT video_id, compressed_scenes FROM video_scene_data WHERE "
                              "compressed_scenes IS NOT NULL AND LENGTH(compressed_scenes) > 0"));
  for (const auto& row : rows) {
    ZARVO_ASSIGN_OR_RETURN(auto video_id, row.get<std::string>("video_id"));
    ZARVO_ASSIGN_OR_RETURN(auto blob, row.get<sqlite::Blob>("compressed_scenes"));
    auto list = storage::CompressedSceneList::decompress(blob);
    if (!list) {
      // One unreadable list stops the whole backfill, so neither links nor marker are committed.
      // Skipping it would let the marker hide a video whose links were never built.
      return std::unexpected(
          Error("failed to decompress scene blob: " + list.error().message(), list.error().kind()));
    }
    // The list's row names the video; a scene's own videoId is not trusted.
    for (const auto& scene : list->scenes) {
      ZARVO_TRY(link_scene_tags(tx, scene.id, video_id,
                                scene.tags.value_or(std::vector<std::string>{})));
    }
  }
  return ok();
}

}  // namespace

Result<std::vector<std::string>> resolve_attribute_ids_for_pairs_with_tx(
    sqlite::Transaction& tx, const std::vector<AttributePair>& pairs) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& pair : pairs) {
    ZARVO_TRY(offer_metadata_field(tx, pair.key));
    ZARVO_ASSIGN_OR_RETURN(auto id, attribute_id(tx, pair));
    // insert() copies the id, so it can still be moved into the result. Pairs that resolve to ids
    // 1, 2, 1 give 1, 2.
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

Status replace_scene_attributes_with_tx(sqlite::Transaction& tx, std::string_view scene_id,
                                        std::string_view video_id,
                                        const std::vector<std::string>& attribute_ids) {
  // Deletes by scene alone, so links stored under another video id go too. With an empty
  // attribute_ids the scene ends up with no links.
  ZARVO_TRY(tx.execute("DELETE FROM scene_attributes WHERE scene_id = ?", scene_id));
  for (const auto& id : attribute_ids) {
    ZARVO_TRY(tx.execute(
        "INSERT OR IGNORE INTO scene_attributes (scene_id, video_id, attribute_id) "
        "VALUES (?, ?, ?)",
        scene_id, video_id, id));
  }
  return ok();
}

Status run_scene_attributes_backfill(DbPool& pool) {
  ZARVO_ASSIGN_OR_RETURN(auto marker,
                         pool.fetch_optional("SELECT value FROM app_settings WHERE key = ?",
                                             kSceneAttributesBackfillKey));
  if (marker) {
    ZARVO_ASSIGN_OR_RETURN(auto value, marker->get<std::optional<std::string>>("value"));
    // A NULL or different value does not count as done. Running again does not pile up links,
    // because each scene's set is replaced.
    if (value == "done") return ok();
  }
  // The default immediate mode takes SQLite's write lock at the start, so no other writer can
  // change the scenes between the reads and the commit.
  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  ZARVO_TRY(backfill_scene_rows(tx));
  // Runs second on purpose: for a scene id found in both places, the list's tags replace the links
  // just made from the row.
  ZARVO_TRY(backfill_scene_lists(tx));
  // Written in the same transaction as the links, so the marker cannot exist without them.
  ZARVO_TRY(tx.execute("INSERT OR REPLACE INTO app_settings (key, value, created_at) "
                       "VALUES (?, 'done', strftime('%s', 'now'))",
                       kSceneAttributesBackfillKey));
  ZARVO_TRY(tx.commit());
  base::print_console_line("[DB] Scene attributes backfill complete");
  return ok();
}

// The result is ok in every case; the console line is the only sign of a failure. A backfill that
// failed before its commit left no marker, so the next call tries again.
Status backfill_scene_attributes_if_needed(DbPool& pool) {
  auto done = run_scene_attributes_backfill(pool);
  if (!done) {
    base::print_console_error_line(fmt::format(
        "[DB] scene attributes backfill failed; continuing startup with runtime fallback: {}",
        done.error().message()));
  }
  return ok();
}

}  // namespace zarvo::db
