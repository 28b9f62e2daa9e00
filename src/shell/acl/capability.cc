/*
 * Parses a capability from JSON and turns its permission references into tables of allowed and
 * denied commands. Parsing checks only the shape; whether a reference names anything shows when it
 * is expanded against the manifests. A recursive expander opens sets into single permissions, and
 * resolving and validating both use it, so they follow the same lookup rules. Resolving then pairs
 * each permission found with each page context and stores scopes separately, under ids that the
 * grants carry.
 */
#include "shell/acl/capability.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "shell/acl/tree_reading.h"

namespace zarvo::shell::acl {
namespace {

using nlohmann::json;
using detail::expect_kind;
using detail::only_keys;
using detail::text_list;

constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kCoreKey = "core";
// Sets may name sets; this bounds a cycle in bad data.
constexpr int kMaxSetDepth = 16;

// An absent key gives nullopt, while [] gives a list that is present but empty. The difference
// matters in resolve_capability, where a present list counts as a scope even with nothing in it.
Result<std::optional<AclValueList>> scope_list(const json& object, std::string_view key,
                                              std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<AclValueList>();
  ZARVO_TRY(expect_kind(*it, json::value_t::array, "a list", where));
  return std::optional<AclValueList>(AclValueList(it->begin(), it->end()));
}

Result<CapabilityEntry> read_entry(const json& value) {
  // A plain text is the short form of an object that has only an identifier.
  if (value.is_string()) return CapabilityEntry{value.get<std::string>(), std::nullopt, std::nullopt};
  const std::string where = "capability permission";
  ZARVO_TRY(expect_kind(value, json::value_t::object, "a text or an object", where));
  ZARVO_TRY(only_keys(value, {"identifier", "allow", "deny"}, where));
  auto id = value.find("identifier");
  if (id == value.end() || !id->is_string()) {
    return make_error(where + ": missing text `identifier`", ErrorKind::kParse);
  }
  CapabilityEntry entry{id->get<std::string>(), std::nullopt, std::nullopt};
  ZARVO_ASSIGN_OR_RETURN(entry.scope_allow, scope_list(value, "allow", where));
  ZARVO_ASSIGN_OR_RETURN(entry.scope_deny, scope_list(value, "deny", where));
  return entry;
}

// (manifest key, identifier inside it) of a capability or set reference.
std::pair<std::string, std::string> split_reference(std::string_view reference) {
  // The core prefix has to be tried first. "core:window:allow-center" gives ("core:window",
  // "allow-center") and "core:default" gives ("core", "default"); the general split below would
  // cut the first one after "core". "shell:allow-open" gives ("shell", "allow-open"), and a text
  // without a colon goes to the application manifest.
  if (reference.starts_with(kCorePrefix)) {
    std::string_view rest = reference.substr(kCorePrefix.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return {std::string(kCoreKey), std::string(rest)};
    return {std::string(kCorePrefix) + std::string(rest.substr(0, colon)),
            std::string(rest.substr(colon + 1))};
  }
  auto colon = reference.find(':');
  if (colon == std::string_view::npos) return {std::string(kAppManifestKey), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

struct FoundPermission {
  // Kept with the permission because resolve_capability builds the command's key from it, and a
  // set may reach into other manifests.
  std::string manifest_key;
  // Points into the manifest table, which must outlive this record and keep the entry in place.
  const AclPermission* permission;
};

// Turns a reference into the permissions behind it by walking sets depth first. It holds the table
// by reference and appends to the caller's vector, which may already contain some results when an
// error is returned.
class Expander {
 public:
  explicit Expander(const ManifestTable& manifests) : manifests_(manifests) {}

  // Every permission `reference` stands for, sets opened in member order.
  Status expand(std::string_view reference, std::vector<FoundPermission>& out, int depth = 0) {
    auto [key, id] = split_reference(reference);
    return expand_in(key, id, reference, out, depth);
  }

 private:
  Status expand_in(const std::string& key, const std::string& id, std::string_view reference,
                   std::vector<FoundPermission>& out, int depth) {
    // The outermost reference has depth 0. A set that lists itself is therefore opened at depths 0
    // to 16 and refused at 17.
    if (depth > kMaxSetDepth) {
      return make_errorf(ErrorKind::kInvalidInput, "permission sets nest too deeply at `{}`", reference);
    }
    auto manifest = manifests_.find(key);
    if (manifest == manifests_.end()) {
      return make_errorf(ErrorKind::kNotFound, "unknown manifest `{}` in permission `{}`", key, reference);
    }
    const AclPermissionSet* set = nullptr;
    // The default set wins over a named set called "default", and any set wins over a permission
    // with the same id. Without a default set, the name is looked up like any other.
    if (id == "default" && manifest->second.default_set) {
      set = &*manifest->second.default_set;
    } else if (auto s = manifest->second.permission_sets.find(id);
               s != manifest->second.permission_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const std::string& member : set->permissions) {
        // A bare member belongs to the set's own manifest.
        if (member.find(':') == std::string::npos) {
          // Calling expand here would look a bare name up in the application manifest, so the
          // current key is passed on directly.
          ZARVO_TRY(expand_in(key, member, member, out, depth + 1));
        } else {
          // A member with a colon names its manifest itself and is split again; the depth still
          // grows, so cycles that run across manifests are bounded too.
          ZARVO_TRY(expand(member, out, depth + 1));
        }
      }
      return ok();
    }
    auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) {
      return make_errorf(ErrorKind::kNotFound, "unknown permission `{}`", reference);
    }
    out.push_back(FoundPermission{key, &permission->second});
    return ok();
  }

  const ManifestTable& manifests_;
};

void add_grant(std::map<std::string, std::vector<CommandGrant>>& table, std::string key,
               const CommandGrant& grant) {
  auto& grants = table[std::move(key)];
  // The same grant reached twice (through two sets) is one grant.
  if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(grant);
}

void append(AclValueList& to, const std::optional<AclValueList>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

}  // namespace

Result<Capability> parse_capability(std::string_view text) {
  ZARVO_ASSIGN_OR_RETURN(json root, zarvo::json::parse(text));
  const std::string where = "capability";
  ZARVO_TRY(expect_kind(root, json::value_t::object, "an object", where));
  ZARVO_TRY(only_keys(root, {"identifier", "description", "local", "remote_urls", "windows",
                             "webviews", "permissions"},
                      where));
  Capability capability;
  auto id = root.find("identifier");
  if (id == root.end() || !id->is_string()) {
    return make_error("capability: missing text `identifier`", ErrorKind::kParse);
  }
  capability.identifier = id->get<std::string>();
  if (auto d = root.find("description"); d != root.end()) {
    ZARVO_TRY(expect_kind(*d, json::value_t::string, "a text", "capability.description"));
    capability.description = d->get<std::string>();
  }
  // Without this key the record keeps its default of true, so a capability is local unless it says
  // otherwise.
  if (auto l = root.find("local"); l != root.end()) {
    ZARVO_TRY(expect_kind(*l, json::value_t::boolean, "a boolean", "capability.local"));
    capability.local = l->get<bool>();
  }
  ZARVO_ASSIGN_OR_RETURN(capability.remote_urls, text_list(root, "remote_urls", where));
  ZARVO_ASSIGN_OR_RETURN(capability.windows, text_list(root, "windows", where));
  ZARVO_ASSIGN_OR_RETURN(capability.webviews, text_list(root, "webviews", where));
  // The list itself is required, but it may be empty, which gives a capability that grants
  // nothing.
  auto permissions = root.find("permissions");
  if (permissions == root.end()) {
    return make_error("capability: missing list `permissions`", ErrorKind::kParse);
  }
  ZARVO_TRY(expect_kind(*permissions, json::value_t::array, "a list", "capability.permissions"));
  for (const auto& item : *permissions) {
    ZARVO_ASSIGN_OR_RETURN(auto entry, read_entry(item));
    capability.permissions.push_back(std::move(entry));
  }
  return capability;
}

Status validate_manifests(const ManifestTable& manifests) {
  Expander expander(manifests);
  for (const auto& [key, manifest] : manifests) {
    std::vector<std::string> sets;
    // The default set is stored apart from the named sets, so it is added by name. Single
    // permissions need no check, as they have no members.
    if (manifest.default_set) sets.push_back("default");
    for (const auto& [id, set] : manifest.permission_sets) sets.push_back(id);
    for (const std::string& id : sets) {
      // What is found is thrown away; only whether the expansion succeeds counts.
      std::vector<FoundPermission> found;
      // Written the way a capability names it, so the same split applies.
      const std::string reference =
          key == kAppManifestKey ? id : (key == kCoreKey ? "core:" + id : key + ":" + id);
      // For example, the set "default" is opened as "core:default" for the key "core" and as
      // "core:window:default" for the key "core:window", and both split back into the same key and
      // id.
      ZARVO_TRY(with_context(expander.expand(reference, found),
                             fmt::format("set `{}` of manifest `{}`", id, key)));
    }
  }
  return ok();
}

Result<ResolvedAccess> resolve_capability(const Capability& capability,
                                          const ManifestTable& manifests) {
  ResolvedAccess access;
  access.has_app_manifest = manifests.contains(std::string(kAppManifestKey));

  // Local and remote contexts can occur together. With local false and no remote URLs there are no
  // contexts, so the capability produces no grants at all.
  std::vector<GrantContext> contexts;
  if (capability.local) contexts.push_back(GrantContext{GrantContext::Kind::kLocal, ""});
  for (const std::string& url : capability.remote_urls) {
    contexts.push_back(GrantContext{GrantContext::Kind::kRemote, url});
  }

  Expander expander(manifests);
  // Ids are unique only within one resolved result, since each call starts again from 1.
  uint64_t next_scope_id = 1;
  for (const CapabilityEntry& entry : capability.permissions) {
    std::vector<FoundPermission> found;
    ZARVO_TRY(expander.expand(entry.reference, found));

    // One scope serves the whole entry. If the entry allows [a] and one of the two permissions in
    // its set allows [b], the commands of both permissions get [a, b].
    CommandScope scope;
    append(scope.allow, entry.scope_allow);
    append(scope.deny, entry.scope_deny);
    for (const FoundPermission& f : found) {
      append(scope.allow, f.permission->scope_allow);
      append(scope.deny, f.permission->scope_deny);
    }
    // Tests whether a list is present, not whether it has items. Entries without a scope use up no
    // id: scoped, plain, scoped gives 1, none, 2.
    const bool scoped = entry.scope_allow || entry.scope_deny ||
                        std::any_of(found.begin(), found.end(), [](const FoundPermission& f) {
                          return f.permission->scope_allow || f.permission->scope_deny;
                        });
    std::optional<uint64_t> scope_id;
    if (scoped) {
      scope_id = next_scope_id++;
      access.command_scopes.emplace(*scope_id, std::move(scope));
    }

    for (const FoundPermission& f : found) {
      // Each command gets one grant per context, so two allowed commands under local and one
      // remote URL make four grants.
      for (const GrantContext& context : contexts) {
        CommandGrant grant{context, capability.windows, capability.webviews, scope_id};
        for (const std::string& command : f.permission->allowed_commands) {
          add_grant(access.allowed_commands, command_key(f.manifest_key, command), grant);
        }
        // A denial goes into its own table and does not remove the command from the allowed one;
        // both are handed on to whoever checks calls.
        for (const std::string& command : f.permission->denied_commands) {
          add_grant(access.denied_commands, command_key(f.manifest_key, command), grant);
        }
      }
    }
  }
  return access;
}

}  // namespace zarvo::shell::acl
