/*
 * Converts the workspace registry to and from JSON and builds the default registry. Each record
 * has a single field list, a generic lambda that the reading and the writing side both run, so a
 * key changed there changes in both directions at once. Nested workspaces pass through the
 * read_json and to_json_value overloads.
 */
#include "storage/workspace_types.h"

#include <nlohmann/json.hpp>

#include "base/json/dump.h"
#include "base/json/object_writer.h"
#include "base/time.h"
#include "base/json/reader.h"

namespace zarvo::storage {

json::ReadStatus read_json(json::ValueReader& reader, WorkspaceSummary& out);
nlohmann::ordered_json to_json_value(const WorkspaceSummary& summary);

namespace {

// One field list per record, for its reader and its writer.
constexpr auto kSummaryFields = [](auto& f, auto& w) {
  f.field("id", w.id);
  f.field("name", w.name);
  f.optional("color", w.color);
  f.field("createdAt", w.created_at);
  f.field("updatedAt", w.updated_at);
  f.optional("lastOpenedAt", w.last_opened_at);
  // These strings are the stored spelling of the enum, so renaming one changes how existing
  // registry files are read.
  f.variant_or("storageKind", w.storage_kind, WorkspaceStorageKind::Local,
               {json::Variant<WorkspaceStorageKind>{"local", WorkspaceStorageKind::Local},
                json::Variant<WorkspaceStorageKind>{"external", WorkspaceStorageKind::External}});
  f.optional("storageRoot", w.storage_root);
};

// The order of these calls sets the key order in the file, because ordered_json keeps insertion
// order.
constexpr auto kRegistryFields = [](auto& f, auto& g) {
  f.field("version", g.version);
  f.field("migrationVersion", g.migration_version);
  f.field("activeWorkspaceId", g.active_workspace_id);
  f.field("workspaces", g.workspaces);
};

}  // namespace

// Found by the reader and the writer for the registry's list of workspaces.
json::ReadStatus read_json(json::ValueReader& reader, WorkspaceSummary& out) {
  return reader.read_record("WorkspaceSummary", out, kSummaryFields);
}

nlohmann::ordered_json to_json_value(const WorkspaceSummary& summary) {
  return json::write_record(summary, kSummaryFields);
}

WorkspaceSummary default_workspace_summary() {
  // Read once, so the created, updated and opened times of the new workspace are identical.
  const std::string now = base::now_rfc3339(base::SecondsFormat::kAutoSi);
  WorkspaceSummary w;
  w.id = std::string(kDefaultWorkspaceId);
  w.name = "Default";
  w.color = "#4F46E5";
  w.created_at = now;
  w.updated_at = now;
  w.last_opened_at = now;
  // No storage root goes with this kind: a local workspace's folder lies under the application
  // data directory.
  w.storage_kind = WorkspaceStorageKind::Local;
  return w;
}

WorkspaceRegistry default_registry() {
  WorkspaceRegistry r;
  r.version = kRegistryVersion;
  r.migration_version = kRegistryMigrationVersion;
  r.active_workspace_id = std::string(kDefaultWorkspaceId);
  r.workspaces.push_back(default_workspace_summary());
  return r;
}

std::string registry_to_json(const WorkspaceRegistry& registry) {
  return json::dump(json::write_record(registry, kRegistryFields), 2);
}

Result<WorkspaceRegistry> registry_from_json(std::string_view text) {
  return json::read_record<WorkspaceRegistry>(text, "WorkspaceRegistry", kRegistryFields);
}

}  // namespace zarvo::storage
