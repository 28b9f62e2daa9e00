// What the build-time generator (codegen/) writes into the build tree: the
// permission manifests and the access resolved from the capability file, the
// embedded web assets and the default window icon.
#pragma once

#include "shell/acl/records.h"
#include "shell/embedded_assets.h"
#include "shell/icon.h"

namespace zarvo::shell::generated {

// Fresh owned copies on each call.
acl::ManifestTable manifests();
acl::ResolvedAccess resolved_access();

// Constant data; the results refer to it.
EmbeddedAssetTableData asset_table_data();
RgbaIcon default_window_icon();

}  // namespace zarvo::shell::generated
