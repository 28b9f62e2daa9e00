// Reading the manifests file: the command vocabulary of the application and
// of every shell plugin it uses, from which the manifests table is built.
//
// Each manifest entry names its commands; every command gets an allow and a
// deny permission by the naming rule (only the commands under
// "deny_commands" get a deny permission when that list is given). Entries
// under "permissions" are added as written and replace a rule-made one of
// the same identifier. "default" lists the default set's members, "sets" the
// further permission sets.
#pragma once

#include <string_view>

#include "base/result.h"
#include "shell/acl/records.h"

namespace zarvo::shell::acl {

Result<ManifestTable> parse_manifest_file(std::string_view text);

}  // namespace zarvo::shell::acl
