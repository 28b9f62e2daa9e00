// The workspace registry's records: the list of the user's workspaces with the
// active one, and the JSON form of "registry.json" that every writer shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::storage {

// Where a workspace's folder is: under the application data directory, or at
// its own storage root.
enum class WorkspaceStorageKind { Local, External };

// One workspace as the registry lists it.
struct WorkspaceSummary {
  std::string id;  // for a local workspace also its folder name
  std::string name;
  std::optional<std::string> color;
  std::string created_at;  // RFC 3339
  std::string updated_at;  // RFC 3339
  std::optional<std::string> last_opened_at;
  WorkspaceStorageKind storage_kind = WorkspaceStorageKind::Local;
  std::optional<std::string> storage_root;
  bool operator==(const WorkspaceSummary&) const = default;
};

// The whole content of the registry file.
struct WorkspaceRegistry {
  uint32_t version = 0;
  uint32_t migration_version = 0;
  std::string active_workspace_id;
  std::vector<WorkspaceSummary> workspaces;
  bool operator==(const WorkspaceRegistry&) const = default;
};

inline constexpr uint32_t kRegistryVersion = 2;
inline constexpr uint32_t kRegistryMigrationVersion = 2;
inline constexpr std::string_view kDefaultWorkspaceId = "default";

// The "default" workspace, stamped with the current UTC time.
WorkspaceSummary default_workspace_summary();
// Version 2, migration level 2, the default workspace alone and active.
WorkspaceRegistry default_registry();

// Pretty-printed JSON (two-space indent, keys in declaration order, absent
// values as null, no trailing newline).
std::string registry_to_json(const WorkspaceRegistry& registry);
// Strict reading: unknown keys skipped; missing or repeated keys, wrong types
// and trailing text are errors worded like the JSON reader's.
Result<WorkspaceRegistry> registry_from_json(std::string_view text);

}  // namespace zarvo::storage
