#include "storage/workspace_types.h"

#include <nlohmann/json.hpp>

#include "base/json/dump.h"
#include "base/time.h"
#include "base/json/reader.h"

namespace zarvo::storage {
namespace {

constexpr std::string_view storage_kind_text(WorkspaceStorageKind kind) {
  return kind == WorkspaceStorageKind::External ? "external" : "local";
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json summary_value(const WorkspaceSummary& w) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = w.id;
  o["name"] = w.name;
  o["color"] = optional_text(w.color);
  o["createdAt"] = w.created_at;
  o["updatedAt"] = w.updated_at;
  o["lastOpenedAt"] = optional_text(w.last_opened_at);
  o["storageKind"] = std::string(storage_kind_text(w.storage_kind));
  o["storageRoot"] = optional_text(w.storage_root);
  return o;
}

}  // namespace

// Found by the reader for the registry's list of workspaces.
json::ReadStatus read_json(json::ValueReader& reader, WorkspaceSummary& out) {
  return reader.read_record("WorkspaceSummary", out,
                            [](json::ObjectReader& r, WorkspaceSummary& w) {
                              r.field("id", w.id);
                              r.field("name", w.name);
                              r.optional("color", w.color);
                              r.field("createdAt", w.created_at);
                              r.field("updatedAt", w.updated_at);
                              r.optional("lastOpenedAt", w.last_opened_at);
                              r.field_or("storageKind", w.storage_kind,
                                         WorkspaceStorageKind::Local,
                                         [](json::ValueReader& v, WorkspaceStorageKind& kind) {
                                           return v.read_variant(
                                               kind, {json::Variant<WorkspaceStorageKind>{
                                                          "local", WorkspaceStorageKind::Local},
                                                      json::Variant<WorkspaceStorageKind>{
                                                          "external",
                                                          WorkspaceStorageKind::External}});
                                         });
                              r.optional("storageRoot", w.storage_root);
                            });
}

WorkspaceSummary default_workspace_summary() {
  const std::string now = base::now_rfc3339(base::SecondsFormat::kAutoSi);
  WorkspaceSummary w;
  w.id = std::string(kDefaultWorkspaceId);
  w.name = "Default";
  w.color = "#4F46E5";
  w.created_at = now;
  w.updated_at = now;
  w.last_opened_at = now;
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
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["version"] = registry.version;
  o["migrationVersion"] = registry.migration_version;
  o["activeWorkspaceId"] = registry.active_workspace_id;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WorkspaceSummary& w : registry.workspaces) list.push_back(summary_value(w));
  o["workspaces"] = std::move(list);
  return json::dump(o, 2);
}

Result<WorkspaceRegistry> registry_from_json(std::string_view text) {
  return json::read_record<WorkspaceRegistry>(
      text, "WorkspaceRegistry", [](json::ObjectReader& r, WorkspaceRegistry& g) {
        r.field("version", g.version);
        r.field("migrationVersion", g.migration_version);
        r.field("activeWorkspaceId", g.active_workspace_id);
        r.field("workspaces", g.workspaces);
      });
}

}  // namespace zarvo::storage
