// The scene-attribute links of the library: finding or creating attribute
// rows for tag pairs, replacing a scene's links, and the one-time backfill.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/pool.h"
#include "db/records/scene_codec.h"
#include "db/sqlite/transaction.h"

namespace zarvo::db {

inline constexpr std::string_view kSceneAttributesBackfillKey = "scene_attributes_backfill_v1";

// The id of each pair's attribute (created when missing), each id once, in
// order of first appearance. Also offers every key as an automatic text
// metadata field. Runs on the caller's transaction; never commits.
Result<std::vector<std::string>> resolve_attribute_ids_for_pairs_with_tx(
    sqlite::Transaction& tx, const std::vector<AttributePair>& pairs);

// Makes `attribute_ids` the scene's whole set of links.
Status replace_scene_attributes_with_tx(sqlite::Transaction& tx, std::string_view scene_id,
                                        std::string_view video_id,
                                        const std::vector<std::string>& attribute_ids);

// Rebuilds the links of every stored scene (rows, then compressed lists) in
// one transaction and records the "done" marker; does nothing once marked.
Status run_scene_attributes_backfill(DbPool& pool);

// The start-up job: runs the backfill and reports a failure on stderr
// without failing, so the opening goes on.
Status backfill_scene_attributes_if_needed(DbPool& pool);

}  // namespace zarvo::db
