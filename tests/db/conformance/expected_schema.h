// The schema every freshly migrated library database must have, as its
// design states it.
#pragma once

#include "db/conformance/schema_shape.h"

namespace zarvo::db::conformance {

SchemaShape expected_library_schema();

}  // namespace zarvo::db::conformance
