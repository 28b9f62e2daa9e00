// Permission records of the desktop shell: manifests (what a plugin or the
// application lets pages call) and the resolved access a capability turns
// into. Shared by the build-time generator and the running program, so the
// compiled-in tables and a fresh resolution are made by the same code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::shell::acl {

// A scope value: null, boolean, number, text, list or key-ordered map.
using AclValue = nlohmann::json;
using AclValueList = std::vector<AclValue>;

struct AclPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<AclValueList> scope_allow;
  std::optional<AclValueList> scope_deny;
  // Carried for the shell's record; no permission of this application sets them.
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint64_t> version;

  friend bool operator==(const AclPermission&, const AclPermission&) = default;
};

struct AclPermissionSet {
  std::string identifier;
  std::string description;
  // Members in the order given: bare for this manifest, "key:identifier" for another.
  std::vector<std::string> permissions;

  friend bool operator==(const AclPermissionSet&, const AclPermissionSet&) = default;
};

struct AclManifest {
  std::optional<AclPermissionSet> default_set;
  std::map<std::string, AclPermission> permissions;
  std::map<std::string, AclPermissionSet> permission_sets;
  std::optional<AclValue> global_scope_schema;

  friend bool operator==(const AclManifest&, const AclManifest&) = default;
};

// Manifest key -> manifest, in byte order of the keys.
using ManifestTable = std::map<std::string, AclManifest>;

// The key of the application's own manifest; its commands are called by bare name.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// Which pages a grant admits.
struct GrantContext {
  enum class Kind { kLocal, kRemote };
  Kind kind = Kind::kLocal;
  std::string url_pattern;  // glob over the page address, for kRemote only

  friend bool operator==(const GrantContext&, const GrantContext&) = default;
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<uint64_t> scope_id;

  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct CommandScope {
  AclValueList allow;
  AclValueList deny;

  friend bool operator==(const CommandScope&, const CommandScope&) = default;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> global_scopes;
  bool has_app_manifest = false;

  friend bool operator==(const ResolvedAccess&, const ResolvedAccess&) = default;
};

// "allow-" / "deny-" + the command name with "_" turned into "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);
// The command a rule-named permission stands for ("allow-set-title" ->
// "set_title"), or nullopt when the identifier has neither prefix.
std::optional<std::string> command_of_permission_id(std::string_view identifier);

// The key a page uses to call `command` of the manifest `manifest_key`: the
// bare name for the application, "plugin:<name>|<command>" for a plugin,
// where a "core:" manifest's plugin name drops the "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

// Builders used by the generated tables; they keep the generated code to
// plain literals.
AclValue make_list(std::initializer_list<AclValue> items);
AclValue make_map(std::initializer_list<std::pair<std::string_view, AclValue>> entries);
AclPermission make_permission(std::string_view identifier,
                              std::initializer_list<std::string_view> allowed,
                              std::initializer_list<std::string_view> denied,
                              std::optional<AclValueList> scope_allow = std::nullopt,
                              std::optional<AclValueList> scope_deny = std::nullopt);
AclPermissionSet make_set(std::string_view identifier,
                          std::initializer_list<std::string_view> members);

}  // namespace zarvo::shell::acl
