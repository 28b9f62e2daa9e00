// Reading permission files and resolving a capability, on small tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/acl/capability.h"
#include "shell/acl/manifest_file.h"
#include "shell/authority.h"

namespace zarvo::shell::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs small JSON texts through the manifest parser, the validator and the capability resolver,
// and checks the grants, scope ids and error messages that come out. The resolver tests share one
// table: manifests() parses it afresh at each call, and resolve() parses a capability and resolves
// it against that table. One test carries the result on into ShellAuthority, to see how grants and
// denials decide real calls.
constexpr std::string_view kManifests = R"({
  "__app-acl__": {"commands": ["open_thing", "drop_thing"], "deny_commands": ["drop_thing"],
                  "default": ["allow-open-thing"], "sets": {"both": ["allow-open-thing", "allow-drop-thing"]}},
  "core": {"default": ["core:win:default"]},
  "core:win": {"commands": ["set_title", "close"], "default": ["allow-set-title"]},
  "files": {"commands": ["read"], "default": ["read-home"],
            "permissions": {"read-home": {"allow": ["read"], "scope_allow": [{"path": "$HOME"}]}}}
})";

ManifestTable manifests() {
  auto table = parse_manifest_file(kManifests);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(table.has_value()) << table.error().message();
  return *table;
}

// Fails with the first error met, from parsing or from resolving, so a test that expects a
// resolver error must pass a capability that parses.
Result<ResolvedAccess> resolve(std::string_view capability_text) {
  ZARVO_ASSIGN_OR_RETURN(Capability capability, parse_capability(capability_text));
  return resolve_capability(capability, manifests());
}

// Commands turn into permissions by rule: `open_thing` gives `allow-open-thing`. With a
// `deny_commands` list only the listed commands get a deny permission, so `deny-open-thing` is
// absent; `core:win` has no such list, and `deny-close` exists there.
TEST(ManifestFile, RuleMadePermissionsAndExplicitOnes) {
  ManifestTable table = manifests();
  const AclManifest& app = table.at("__app-acl__");
  EXPECT_THAT(app.permissions.at("allow-open-thing").allowed_commands, ElementsAre("open_thing"));
  EXPECT_TRUE(app.permissions.contains("deny-drop-thing"));
  EXPECT_FALSE(app.permissions.contains("deny-open-thing"));
  EXPECT_TRUE(table.at("core:win").permissions.contains("deny-close"));
  const AclPermission& read_home = table.at("files").permissions.at("read-home");
  ASSERT_TRUE(read_home.scope_allow.has_value());
  EXPECT_EQ(read_home.scope_allow->front().at("path"), "$HOME");
  // A scope that was not written stays unset instead of becoming an empty list.
  EXPECT_FALSE(read_home.scope_deny.has_value());
}

TEST(ManifestFile, MalformedFilesAreRefusedWithTheirPlace) {
  // The message is matched as a substring. The empty one in the last row matches whatever the
  // parser says, so for the cut-off JSON only the refusal counts.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"([])", "expected a map of manifests"},
      {R"({"x": {"commands": "read"}})", "manifest `x`.commands: expected a list"},
      {R"({"x": {"comands": []}})", "unknown key `comands`"},
      {R"({"x": {"permissions": {"p": {"allow": [1]}}}})", "expected a text"},
      {R"({"x": )", ""},
  };
  for (const Case& c : cases) {
    auto table = parse_manifest_file(c.text);
    // Stops the whole test on a wrong success, because the next line reads error().
    ASSERT_FALSE(table.has_value()) << c.text;
    EXPECT_THAT(table.error().message(), HasSubstr(c.message));
  }
}

// Parsing accepts a set member that names nothing; validate_manifests() is the separate step that
// finds it. Here `files` has the one command `read`, so `allow-write` does not exist.
TEST(ManifestFile, EverySetMemberMustNameSomething) {
  EXPECT_TRUE(validate_manifests(manifests()).has_value());
  auto table = parse_manifest_file(R"({"files": {"commands": ["read"], "default": ["allow-read"],
                                      "sets": {"broken": ["allow-read", "allow-write"]}}})");
  ASSERT_TRUE(table.has_value());
  auto status = validate_manifests(*table);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "set `broken` of manifest `files`: unknown permission `allow-write`");
}

// A bare name is looked up in the application manifest, a prefixed one in the manifest before its
// last colon. `core:default` leads to `core:win:default`, then to `allow-set-title`, and ends as
// the key `plugin:win|set_title`.
TEST(ResolveCapability, ReferencesReachTheirManifestsAndSetsOpenInOrder) {
  auto access = resolve(R"({"identifier": "t", "windows": ["main"],
      "permissions": ["both", "core:default", "core:win:allow-close"]})");
  ASSERT_TRUE(access.has_value()) << access.error().message();
  std::vector<std::string> keys;
  for (const auto& [key, grants] : access->allowed_commands) keys.push_back(key);
  // The keys come out sorted, not in grant order: `drop_thing` is first although `both` lists the
  // open permission first.
  EXPECT_THAT(keys, ElementsAre("drop_thing", "open_thing", "plugin:win|close", "plugin:win|set_title"));
  EXPECT_TRUE(access->has_app_manifest);
  EXPECT_TRUE(access->command_scopes.empty());
}

// Ids start at 1 and follow the capability's entries: close gets 1, `files:default` gets 2 and the
// explicit `files:read-home` gets 3. Scope 3 joins the `$HOME` allow of the permission with the
// deny written in the entry.
TEST(ResolveCapability, ScopeIdsCountScopedEntriesInOrderAndMergeBothScopes) {
  auto access = resolve(R"({"identifier": "t", "windows": ["main"], "permissions": [
      {"identifier": "core:win:allow-close", "allow": [{"n": 1}]},
      "files:default",
      {"identifier": "files:read-home", "deny": [{"path": "$HOME/secret"}]}]})");
  ASSERT_TRUE(access.has_value()) << access.error().message();
  EXPECT_EQ(access->allowed_commands.at("plugin:win|close").front().scope_id, 1u);
  // The same command reached twice with different scopes keeps both grants.
  const auto& read = access->allowed_commands.at("plugin:files|read");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].scope_id, 2u);
  EXPECT_EQ(read[1].scope_id, 3u);
  EXPECT_EQ(access->command_scopes.at(3).allow.front().at("path"), "$HOME");
  EXPECT_EQ(access->command_scopes.at(3).deny.front().at("path"), "$HOME/secret");
}

// `default` opens to `allow-open-thing`, which is then named again. Neither carries a scope, so
// the two grants are equal and collapse into one.
TEST(ResolveCapability, RepeatedGrantIsKeptOnce) {
  auto access = resolve(R"({"identifier": "t", "windows": ["main"],
      "permissions": ["default", "allow-open-thing"]})");
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->allowed_commands.at("open_thing").size(), 1u);
}

// The four references miss at different places: no such name in the application manifest, no such
// manifest, no such command in `files`, and no such permission in `core:win`.
TEST(ResolveCapability, UnknownReferencesFail) {
  for (const char* reference : {"nope", "core:nowhere:allow-x", "files:allow-write", "core:win:nothing"}) {
    // Doubled braces are fmt escapes for literal JSON braces; the single pair takes the reference.
    auto access = resolve(fmt::format(R"({{"identifier": "t", "permissions": ["{}"]}})", reference));
    ASSERT_FALSE(access.has_value()) << reference;
    EXPECT_THAT(access.error().message(), HasSubstr("unknown")) << reference;
  }
}

// With `local` false, the grant holds for pages that match `remote_urls` and not for local calls.
// The window pattern `ma*` covers `main`, so the window is not what refuses the other two call
// sites.
TEST(ResolveCapability, DeniedCommandsAndRemotePagesReachTheAuthority) {
  auto access = resolve(R"({"identifier": "t", "local": false, "remote_urls": ["https://app.example/*"],
      "windows": ["ma*"], "permissions": ["allow-open-thing", "deny-drop-thing", "allow-drop-thing"]})");
  ASSERT_TRUE(access.has_value()) << access.error().message();
  ShellAuthority authority(manifests(), *access);
  const CallSite remote_ok{"main", "", CallOrigin::remote("https://app.example/page")};
  const CallSite remote_other{"main", "", CallOrigin::remote("https://elsewhere.example/page")};
  const CallSite local{"main", "", CallOrigin::local()};
  EXPECT_TRUE(authority.check("open_thing", remote_ok).has_value());
  EXPECT_FALSE(authority.check("open_thing", remote_other).has_value());
  EXPECT_FALSE(authority.check("open_thing", local).has_value());
  // A denied command stays refused although a grant allows it too.
  auto dropped = authority.check("drop_thing", remote_ok);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message(), "Command drop_thing not allowed by ACL");
}

// One defect per text: no identifier, no permissions, a permission entry without an identifier,
// and the unknown key `window`.
TEST(ResolveCapability, MalformedCapabilitiesAreRefused) {
  for (const char* text : {R"({"windows": ["main"], "permissions": []})",
                           R"({"identifier": "t"})",
                           R"({"identifier": "t", "permissions": [{"allow": []}]})",
                           R"({"identifier": "t", "permissions": [], "window": ["main"]})"}) {
    EXPECT_FALSE(parse_capability(text).has_value()) << text;
  }
}

// A leading `core:` is dropped from the key, so `core:window` becomes `plugin:window`. Going back
// from a permission id, the allow or deny prefix is cut and hyphens become underscores; an id with
// neither prefix, such as `read-all`, yields nothing.
TEST(CommandKeys, BareForTheApplicationPrefixedForPlugins) {
  EXPECT_EQ(command_key("__app-acl__", "acquire_workspace_lock"), "acquire_workspace_lock");
  EXPECT_EQ(command_key("core:window", "center"), "plugin:window|center");
  EXPECT_EQ(command_key("dialog", "open"), "plugin:dialog|open");
  EXPECT_EQ(command_of_permission_id("allow-set-title"), "set_title");
  EXPECT_EQ(command_of_permission_id("deny-native-drag-out"), "native_drag_out");
  EXPECT_EQ(command_of_permission_id("read-all"), std::nullopt);
}

}  // namespace
}  // namespace zarvo::shell::acl
