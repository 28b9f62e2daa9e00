// The import's scene group: a video's compressed scene list rewritten from
// the stored scenes outside the run's scope plus the run's scenes, with the
// full-text rows, tag links and cast links of the whole video rebuilt from
// that merged list. Legacy `scenes` rows in scope are removed when the table
// still exists; nothing writes that table any more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/transaction.h"
#include "ingestion/persist/import_hooks.h"
#include "records/records.h"
#include "storage/scene.h"

namespace zarvo::ingestion::persist {

// Full-text rows per INSERT statement.
inline constexpr std::size_t kSceneFtsInsertBatch = 100;

// Whether a stored scene survives a run of `scope`: a segment run keeps the
// other segments' scenes (and those without one), a windowed run keeps the
// scenes not lying within the window, a whole-video run keeps nothing.
bool scene_kept_by_scope(const storage::Scene& scene, const ImportScope& scope);

// A run's scene as stored: a fresh id, the tags cleaned by
// normalize_tag_list, no rating or people, `created_at` and the scope's
// segment.
storage::Scene stored_scene_from_run(const records::Scene& scene, std::string_view video_id,
                                     std::string_view created_at,
                                     const std::optional<std::string>& source_segment);

// Runs inside the import transaction; never commits. Prints the import's
// count line with the run's scene count. Errors carry the group's messages
// ("Failed to decompress scenes: {}", "Failed to save compressed scenes: {}", ...).
Status persist_scene_rows_with_tx(db::sqlite::Transaction& tx, std::string_view video_id,
                                  const ImportScope& scope, bool scenes_table_exists,
                                  const std::vector<records::Scene>& scenes);

}  // namespace zarvo::ingestion::persist
