// The row reader of the stored scene record: one `scenes` result row, read
// by column name, as a storage::Scene.
#pragma once

#include "base/result.h"
#include "db/sqlite/row.h"
#include "storage/scene.h"

namespace zarvo::db {

// `tags` and `source_segment_id` never fail the row (missing or unreadable
// gives an empty tag list and no segment); any other column fails it. The
// people list is always empty.
Result<storage::Scene> scene_from_row(const sqlite::Row& row);

}  // namespace zarvo::db
