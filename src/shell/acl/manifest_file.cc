/*
 * Builds the manifest table from JSON text, one manifest per top-level key. Each manifest is put
 * together in layers: allow and deny permissions generated from command names, then the
 * permissions written out in full, then the default set and the named sets. Set members are stored
 * as plain text and not looked up here, so a member that names nothing still parses and is left
 * for validate_manifests to find. The first malformed manifest fails the whole file.
 */
#include "shell/acl/manifest_file.h"

#include <optional>
#include <string>

#include "base/json/reader.h"
#include "shell/acl/tree_reading.h"

namespace zarvo::shell::acl {
namespace {

using nlohmann::json;
using detail::expect_kind;
using detail::only_keys;
using detail::text_list;

Result<std::optional<AclValueList>> scope_list(const json& object, std::string_view key,
                                              std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<AclValueList>();
  ZARVO_TRY(expect_kind(*it, json::value_t::array, "a list", where));
  return std::optional<AclValueList>(AclValueList(it->begin(), it->end()));
}

Result<AclPermission> read_permission(const std::string& identifier, const json& value,
                                      const std::string& where) {
  ZARVO_TRY(expect_kind(value, json::value_t::object, "a permission", where));
  ZARVO_TRY(only_keys(value, {"allow", "deny", "scope_allow", "scope_deny"}, where));
  AclPermission permission;
  // The body has no identifier key of its own; the name comes from the map key it stands under.
  permission.identifier = identifier;
  ZARVO_ASSIGN_OR_RETURN(permission.allowed_commands, text_list(value, "allow", where));
  ZARVO_ASSIGN_OR_RETURN(permission.denied_commands, text_list(value, "deny", where));
  ZARVO_ASSIGN_OR_RETURN(permission.scope_allow, scope_list(value, "scope_allow", where));
  ZARVO_ASSIGN_OR_RETURN(permission.scope_deny, scope_list(value, "scope_deny", where));
  return permission;
}

Result<AclManifest> read_manifest(const std::string& key, const json& value) {
  const std::string where = "manifest `" + key + "`";
  ZARVO_TRY(expect_kind(value, json::value_t::object, "a manifest", where));
  ZARVO_TRY(only_keys(value, {"commands", "deny_commands", "default", "permissions", "sets"}, where));
  AclManifest manifest;

  ZARVO_ASSIGN_OR_RETURN(auto commands, text_list(value, "commands", where));
  // Presence is noted separately because absent and empty mean different things. With commands [a,
  // b] and no "deny_commands", both get a deny permission; with "deny_commands": [] neither does.
  const bool deny_subset = value.contains("deny_commands");
  ZARVO_ASSIGN_OR_RETURN(auto deny_commands, text_list(value, "deny_commands", where));
  if (!deny_subset) deny_commands = commands;
  for (const std::string& command : commands) {
    // A command listed twice gives the same id and simply overwrites its own entry.
    std::string id = allow_permission_id(command);
    manifest.permissions[id] = make_permission(id, {command}, {});
  }
  for (const std::string& command : deny_commands) {
    std::string id = deny_permission_id(command);
    manifest.permissions[id] = make_permission(id, {}, {command});
  }

  if (auto it = value.find("permissions"); it != value.end()) {
    ZARVO_TRY(expect_kind(*it, json::value_t::object, "a map of permissions", where));
    for (const auto& [id, body] : it->items()) {
      // Runs after the generated permissions so that one written out under the same id replaces
      // the generated one.
      ZARVO_ASSIGN_OR_RETURN(manifest.permissions[id],
                             read_permission(id, body, where + " permission `" + id + "`"));
    }
  }

  ZARVO_ASSIGN_OR_RETURN(auto default_members, text_list(value, "default", where));
  // Set whether or not the key is present, so a reference to this manifest's "default" finds a set
  // rather than failing as an unknown permission.
  manifest.default_set = AclPermissionSet{"default", "", std::move(default_members)};

  if (auto it = value.find("sets"); it != value.end()) {
    ZARVO_TRY(expect_kind(*it, json::value_t::object, "a map of sets", where));
    for (const auto& [id, body] : it->items()) {
      const std::string set_where = where + " set `" + id + "`";
      ZARVO_TRY(expect_kind(body, json::value_t::array, "a list of members", set_where));
      AclPermissionSet set{id, "", {}};
      for (const auto& member : body) {
        ZARVO_TRY(expect_kind(member, json::value_t::string, "a text", set_where));
        // Members keep their written form, bare or with a manifest prefix, since the expander uses
        // the colon to decide where to look.
        set.permissions.push_back(member.get<std::string>());
      }
      manifest.permission_sets.emplace(id, std::move(set));
    }
  }
  return manifest;
}

}  // namespace

Result<ManifestTable> parse_manifest_file(std::string_view text) {
  ZARVO_ASSIGN_OR_RETURN(json root, zarvo::json::parse(text));
  ZARVO_TRY(expect_kind(root, json::value_t::object, "a map of manifests", "manifests file"));
  ManifestTable table;
  for (const auto& [key, value] : root.items()) {
    // The key is stored as written, so a built-in plugin stays under "core:window" with its colon,
    // the form split_reference produces.
    ZARVO_ASSIGN_OR_RETURN(table[key], read_manifest(key, value));
  }
  return table;
}

}  // namespace zarvo::shell::acl
