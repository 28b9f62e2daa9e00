// The permission manifests compiled into the program: the application's own,
// "automation" and the sixteen shell plugins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shell/acl/capability.h"
#include "shell/acl/records.h"
#include "shell/generated.h"

namespace zarvo::shell {
namespace {

using acl::AclManifest;
using acl::AclPermission;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the generated permission table in three ways: by rule, by counts and by exact lists. The
// rule tests derive a permission id from a command and back, and expect the table to agree. The
// counts and lists pin the rest, so adding a command or a set member shows up here as a failure.
// The `fs` manifest has a test of its own because its groups and scopes do not follow the
// one-command rule.
class ManifestsTest : public ::testing::Test {
 protected:
  const acl::ManifestTable table = generated::manifests();
  // Hands out a reference into the fixture's table, valid for the length of the test. A missing
  // key throws, which fails the test, instead of adding an empty manifest.
  const AclManifest& manifest(const std::string& key) { return table.at(key); }
};

// Commands that the manifest's command permissions allow or deny.
std::set<std::string> commands_of(const AclManifest& m) {
  std::set<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    // Leaves out groups and scopes such as `read-all` or `scope-video`, whose ids have neither
    // prefix.
    if (!id.starts_with("allow-") && !id.starts_with("deny-")) continue;
    out.insert(p.allowed_commands.begin(), p.allowed_commands.end());
    // Both sides go into one set, so a command with an allow and a deny permission is counted
    // once.
    out.insert(p.denied_commands.begin(), p.denied_commands.end());
  }
  return out;
}

std::vector<std::string> keys_of(const std::map<std::string, AclPermission>& permissions) {
  std::vector<std::string> keys;
  // The map iterates in id order, so the result is sorted. The front and back checks and the
  // comparison with `app-default` rely on that.
  for (const auto& [id, p] : permissions) keys.push_back(id);
  return keys;
}

// Goes from id to command and back, for example `allow-native-drag-out` to `native_drag_out` to
// the same id, then checks that the permission names that command alone and leaves the other list
// empty.
TEST_F(ManifestsTest, NamingRuleHoldsBothWaysForTheApplicationAndAutomation) {
  for (const char* key : {"__app-acl__", "automation"}) {
    SCOPED_TRACE(key);
    for (const auto& [id, p] : manifest(key).permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(p.identifier, id);
      auto command = acl::command_of_permission_id(id);
      // An id with neither prefix yields no command and stops the test here, so the else branch
      // below can only meet deny ids.
      ASSERT_TRUE(command.has_value());
      if (id.starts_with("allow-")) {
        EXPECT_EQ(acl::allow_permission_id(*command), id);
        EXPECT_THAT(p.allowed_commands, ElementsAre(*command));
        EXPECT_TRUE(p.denied_commands.empty());
      } else {
        EXPECT_EQ(acl::deny_permission_id(*command), id);
        EXPECT_THAT(p.denied_commands, ElementsAre(*command));
        EXPECT_TRUE(p.allowed_commands.empty());
      }
      // Permissions made by the rule carry nothing beyond their command, so every optional field
      // must be unset.
      EXPECT_FALSE(p.scope_allow || p.scope_deny || p.description || p.platforms || p.version);
    }
  }
  EXPECT_EQ(acl::allow_permission_id("get_ai_hot_cache_policy"), "allow-get-ai-hot-cache-policy");
}

// The numbers hang together: 62 allow permissions and one deny give 63, and `app-default` holds
// the 62 less `allow-native-drag-out`, which is 61. The drag-out permission sits alone in the
// default set, so a capability needs both sets to get all 62.
TEST_F(ManifestsTest, ApplicationManifestHasItsDefaultSetAndAppDefault) {
  const AclManifest& app = manifest("__app-acl__");
  EXPECT_EQ(app.permissions.size(), 63u);  // 62 allow, one deny
  std::vector<std::string> keys = keys_of(app.permissions);
  EXPECT_EQ(keys.front(), "allow-acquire-workspace-lock");
  EXPECT_EQ(keys.back(), "deny-native-drag-out");
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](auto& k) { return k.starts_with("deny-"); }), 1);

  ASSERT_TRUE(app.default_set.has_value());
  EXPECT_EQ(app.default_set->identifier, "default");
  EXPECT_THAT(app.default_set->permissions, ElementsAre("allow-native-drag-out"));

  ASSERT_EQ(app.permission_sets.size(), 1u);
  const acl::AclPermissionSet& app_default = app.permission_sets.at("app-default");
  EXPECT_EQ(app_default.identifier, "app-default");
  ASSERT_EQ(app_default.permissions.size(), 61u);
  EXPECT_EQ(app_default.permissions.front(), "allow-acquire-workspace-lock");
  EXPECT_EQ(app_default.permissions.back(), "allow-verify-model");
  EXPECT_TRUE(std::is_sorted(app_default.permissions.begin(), app_default.permissions.end()));
  EXPECT_THAT(app_default.permissions, ::testing::Not(::testing::Contains("allow-native-drag-out")));
  // Every allow permission but the drag-out one is in "app-default".
  std::vector<std::string> expected;
  for (const auto& k : keys) {
    // Rebuilds the expected members from the table itself. A new application command therefore has
    // to be added to `app-default` too, in its sorted place, or the comparison below fails.
    if (k.starts_with("allow-") && k != "allow-native-drag-out") expected.push_back(k);
  }
  EXPECT_EQ(app_default.permissions, expected);
  EXPECT_FALSE(app.global_scope_schema.has_value());
}

// One command gives two permissions, and the default set grants the allow side. With no named
// sets, a capability can refer to just those two ids or the default.
TEST_F(ManifestsTest, AutomationHoldsOnlyResolve) {
  const AclManifest& automation = manifest("automation");
  EXPECT_THAT(keys_of(automation.permissions), ElementsAre("allow-resolve", "deny-resolve"));
  EXPECT_THAT(automation.default_set->permissions, ElementsAre("allow-resolve"));
  EXPECT_TRUE(automation.permission_sets.empty());
}

// Empty refers to the description, not to the members: the default sets do have members, as the
// counts below show.
TEST_F(ManifestsTest, EveryManifestHasAnEmptyDescribedDefaultSetAndNoGlobalScope) {
  // The application, `automation` and the 16 rows of the counts table below make 18.
  EXPECT_EQ(table.size(), 18u);
  for (const auto& [key, m] : table) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_FALSE(m.global_scope_schema.has_value());
    for (const auto& [id, set] : m.permission_sets) {
      EXPECT_EQ(set.identifier, id);
      EXPECT_EQ(set.description, "");
    }
    // The identifier is stored in the permission as well as being its map key, and the two must
    // agree.
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(p.identifier, id);
  }
}

// One row of expected sizes. `commands` counts distinct names found through the allow and deny
// permissions, while `permissions` counts all entries. `default_members` counts direct members,
// without opening the sets they refer to.
struct Counts {
  const char* key;
  std::size_t commands;
  std::size_t permissions;
  std::size_t sets;
  std::size_t default_members;
};

// Members may point into another manifest, as `core` does with `core:path:default`, so the whole
// table is validated at once.
TEST_F(ManifestsTest, EverySetOfEveryManifestResolves) {
  auto status = acl::validate_manifests(table);
  EXPECT_TRUE(status.has_value()) << status.error().message();
}

// Where each command has an allow and a deny permission, the second number is twice the first, as
// in 78 and 156 for `core:window`. `fs` breaks this with 25 and 136, since its groups and scopes
// are permissions too. `core` has no commands, yet its default set has nine members.
TEST_F(ManifestsTest, CountsPerManifest) {
  const Counts expected[] = {
      {"core", 0, 0, 0, 9},           {"core:app", 15, 30, 0, 8},
      {"core:event", 4, 8, 0, 4},     {"core:image", 5, 10, 0, 5},
      {"core:menu", 22, 44, 0, 22},   {"core:path", 8, 16, 0, 8},
      {"core:resources", 1, 2, 0, 1}, {"core:tray", 12, 24, 0, 12},
      {"core:webview", 18, 36, 0, 4}, {"core:window", 78, 156, 0, 28},
      {"dialog", 5, 10, 0, 5},        {"fs", 25, 136, 151, 3},
      {"log", 1, 2, 0, 1},            {"notification", 16, 32, 0, 16},
      {"shell", 5, 10, 0, 1},         {"updater", 4, 8, 0, 4},
  };
  for (const Counts& c : expected) {
    SCOPED_TRACE(c.key);
    const AclManifest& m = manifest(c.key);
    EXPECT_EQ(commands_of(m).size(), c.commands);
    EXPECT_EQ(m.permissions.size(), c.permissions);
    EXPECT_EQ(m.permission_sets.size(), c.sets);
    EXPECT_EQ(m.default_set->permissions.size(), c.default_members);
  }
}

TEST_F(ManifestsTest, PluginPermissionsFollowTheNamingRule) {
  for (const auto& [key, m] : table) {
    // Some `fs` permissions allow several commands at once, for example `allow-write-file`, so the
    // one-command match would fail there.
    if (key == "fs") continue;  // checked on its own below
    for (const std::string& command : commands_of(m)) {
      SCOPED_TRACE(key + " " + command);
      // The application has a deny permission for one command only. Looking up the others would
      // throw.
      if (key != "__app-acl__") {
        EXPECT_THAT(m.permissions.at(acl::deny_permission_id(command)).denied_commands, ElementsAre(command));
      }
      EXPECT_THAT(m.permissions.at(acl::allow_permission_id(command)).allowed_commands, ElementsAre(command));
    }
  }
}

// The lists are compared in order as well as in content, so moving a member is also a failure.
TEST_F(ManifestsTest, DefaultSetsNamedInFull) {
  EXPECT_THAT(manifest("core").default_set->permissions,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  EXPECT_THAT(manifest("core:event").default_set->permissions,
              ElementsAre("allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"));
  EXPECT_THAT(manifest("core:image").default_set->permissions,
              ElementsAre("allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"));
  EXPECT_THAT(manifest("core:webview").default_set->permissions,
              ElementsAre("allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                          "allow-internal-toggle-devtools"));
  EXPECT_THAT(manifest("dialog").default_set->permissions,
              ElementsAre("allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"));
  EXPECT_THAT(manifest("updater").default_set->permissions,
              ElementsAre("allow-check", "allow-download", "allow-install", "allow-download-and-install"));
  EXPECT_THAT(manifest("shell").default_set->permissions, ElementsAre("allow-open"));
  // A default set may mix kinds: `create-app-specific-dirs` is a permission, while `deny-default`
  // is a set that has to be opened in turn.
  EXPECT_THAT(manifest("fs").default_set->permissions,
              ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"));
  const auto& window_default = manifest("core:window").default_set->permissions;
  EXPECT_EQ(window_default.front(), "allow-get-all-windows");
  EXPECT_EQ(window_default.back(), "allow-internal-toggle-maximize");
  // These window commands are not part of the default, so a capability that needs one must name
  // its permission.
  for (const char* extra : {"allow-center", "allow-close", "allow-maximize", "allow-minimize",
                            "allow-set-decorations", "allow-set-focus", "allow-set-title",
                            "allow-start-dragging", "allow-set-size"}) {
    EXPECT_THAT(window_default, ::testing::Not(::testing::Contains(extra)));
  }
  // Shows that a left-out permission does exist. The checks in the loop would also pass for a name
  // that is in no manifest.
  EXPECT_TRUE(manifest("core:window").permissions.contains("allow-set-size"));
}

TEST_F(ManifestsTest, FileSystemManifestExceptionsGroupsAndScopes) {
  const AclManifest& fs = manifest("fs");
  EXPECT_THAT(fs.permissions.at("allow-read-text-file-lines").allowed_commands,
              ElementsAre("read_text_file_lines", "read_text_file_lines_next"));
  EXPECT_THAT(fs.permissions.at("allow-write-file").allowed_commands, ElementsAre("write_file", "open", "write"));
  // These three must exist so that references to them resolve, though they name no command and add
  // no allowed path.
  for (const char* empty : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
    const AclPermission& p = fs.permissions.at(empty);
    EXPECT_TRUE(p.allowed_commands.empty() && p.denied_commands.empty() && !p.scope_allow) << empty;
  }
  EXPECT_THAT(fs.permissions.at("create-app-specific-dirs").allowed_commands,
              ElementsAre("mkdir", "scope-app-index"));
  EXPECT_THAT(fs.permissions.at("read-meta").allowed_commands,
              ElementsAre("read_dir", "stat", "lstat", "fstat", "exists", "size"));
  EXPECT_EQ(fs.permissions.at("read-all").allowed_commands.size(), 14u);
  EXPECT_EQ(fs.permissions.at("write-all").allowed_commands.size(), 10u);

  // Collects the `path` of each allowed entry in its stored order. It dereferences scope_allow
  // without a check, so it is meant for ids that have an allow scope, and an entry without `path`
  // would throw.
  auto paths = [&](const char* id) {
    std::vector<std::string> out;
    for (const auto& v : *fs.permissions.at(id).scope_allow) out.push_back(v.at("path").get<std::string>());
    return out;
  };
  // The three forms differ in depth: the plain one takes the folder and its direct entries,
  // `-index` the folder alone, and `-recursive` the folder and everything beneath it.
  EXPECT_THAT(paths("scope-video"), ElementsAre("$VIDEO", "$VIDEO/*"));
  EXPECT_THAT(paths("scope-video-index"), ElementsAre("$VIDEO"));
  EXPECT_THAT(paths("scope-video-recursive"), ElementsAre("$VIDEO", "$VIDEO/**"));
  EXPECT_THAT(paths("scope-app-index"),
              ElementsAre("$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"));
  // Ten paths fit the five application folders listed above, with two patterns for each.
  EXPECT_EQ(paths("scope-app").size(), 10u);
  std::size_t scope_permissions = 0;
  for (const auto& [id, p] : fs.permissions) {
    // The hyphen in the prefix matters: the permission called just `scope` has no allow scope, and
    // dereferencing it in the loop below would be undefined.
    if (id.starts_with("scope-")) {
      ++scope_permissions;
      for (const auto& entry : *p.scope_allow) EXPECT_EQ(entry.size(), 1u) << id;
    }
  }
  EXPECT_EQ(scope_permissions, 75u);

  // A named set pairs a group of commands with a scope, so it says both what may be done and
  // where: `allow-video-write` joins `write-all` with `scope-video`. The depth follows the name,
  // with the folder alone for `-meta` and the whole tree for `-recursive`.
  EXPECT_THAT(fs.permission_sets.at("allow-video-meta").permissions, ElementsAre("read-meta", "scope-video-index"));
  EXPECT_THAT(fs.permission_sets.at("allow-video-read-recursive").permissions,
              ElementsAre("read-all", "scope-video-recursive"));
  EXPECT_THAT(fs.permission_sets.at("allow-video-write").permissions, ElementsAre("write-all", "scope-video"));
  // The members are two of the permissions found above to have no commands, so opening this set
  // adds no denied command.
  EXPECT_THAT(fs.permission_sets.at("deny-default").permissions,
              ElementsAre("deny-webview-data-linux", "deny-webview-data-windows"));
}

}  // namespace
}  // namespace zarvo::shell
