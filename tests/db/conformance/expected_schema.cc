#include "db/conformance/expected_schema.h"

#include <algorithm>

namespace zarvo::db::conformance {

SchemaShape expected_library_schema() {
  SchemaShape schema{
#include "db/conformance/expected_schema.inc"
      {},  // views: added below from the videos columns
  };
  // The read view is a plain select of every column of videos.
  auto videos = std::find_if(schema.tables.begin(), schema.tables.end(),
                             [](const TableShape& t) { return t.name == "videos"; });
  ViewShape unified{"videos_unified", {}};
  if (videos != schema.tables.end()) {
    for (const auto& column : videos->columns) unified.columns.push_back(column.name);
  }
  schema.views.push_back(std::move(unified));
  return schema;
}

}  // namespace zarvo::db::conformance
