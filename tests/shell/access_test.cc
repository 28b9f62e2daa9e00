// The resolved access of the default capability, the authority's check of
// page calls, and the drift check of the compiled-in tables against their
// source files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "shell/acl/capability.h"
#include "shell/acl/manifest_file.h"
#include "shell/authority.h"
#include "shell/generated.h"
#include "support/files.h"

namespace zarvo::shell {
namespace {

using ::testing::ElementsAre;

const CallSite kMain{"main", "main", CallOrigin::local()};
const CallSite kSplash{"splashscreen", "splashscreen", CallOrigin::local()};
const CallSite kOtherWindow{"other", "other", CallOrigin::local()};
// Has the same labels as kMain and differs only in its origin, so when kMain is allowed and this
// one refused, the origin is the reason.
const CallSite kRemoteOnMain{"main", "main", CallOrigin::remote("https://example.com/")};

class AccessTest : public ::testing::Test {
 protected:
  // The tests read expectations from this copy, while the authority below is built from a separate
  // call and answers the checks.
  const acl::ResolvedAccess access = generated::resolved_access();
  const ShellAuthority authority{generated::manifests(), generated::resolved_access()};
};

TEST_F(AccessTest, AllowedKeysInByteOrderWithTheirPlacesAroundPluginKeys) {
  std::vector<std::string> keys;
  for (const auto& [key, grants] : access.allowed_commands) keys.push_back(key);
  // The total equals the sum of the per-plugin counts in the next test, so a newly granted command
  // changes both numbers.
  ASSERT_EQ(keys.size(), 182u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto first_plugin = std::find_if(keys.begin(), keys.end(), [](auto& k) { return k.starts_with("plugin:"); });
  // Searches from the back, so this is a reverse iterator to the last plugin key.
  auto last_plugin = std::find_if(keys.rbegin(), keys.rend(), [](auto& k) { return k.starts_with("plugin:"); });
  ASSERT_NE(first_plugin, keys.end());
  // The key just before the plugin block. Stepping back is valid only because an app command sorts
  // ahead of the first plugin key.
  EXPECT_EQ(*std::prev(first_plugin), "native_drag_out");
  // On a reverse iterator std::prev moves towards the end of the list, so this is the key just
  // after the plugin block.
  EXPECT_EQ(*std::prev(last_plugin), "release_workspace_lock");
}

TEST_F(AccessTest, GrantedCommandsPerPlugin) {
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : access.allowed_commands) {
    // Cuts the plugin name out between the prefix and the bar. In "plugin:window|set_focus" the
    // bar is at index 13, so 13 - 7 = 6 characters from index 7 give "window". Keys without the
    // prefix are counted together under "__app__".
    std::string plugin = key.starts_with("plugin:") ? key.substr(7, key.find('|') - 7) : "__app__";
    ++per_plugin[plugin];
  }
  const std::map<std::string, int> expected{
      {"__app__", 62}, {"app", 8},   {"dialog", 1},   {"event", 4},  {"image", 5},
      {"log", 1},      {"menu", 22}, {"notification", 16},           {"path", 8},
      {"resources", 1}, {"shell", 2}, {"tray", 12},   {"webview", 4}, {"window", 36},
  };
  EXPECT_EQ(per_plugin, expected);
  for (const char* key : {"plugin:window|set_focus", "plugin:window|is_focused", "plugin:app|shell_version",
                          "plugin:log|log", "plugin:shell|open", "plugin:shell|execute", "init_zarvo_engine"}) {
    EXPECT_TRUE(access.allowed_commands.contains(key)) << key;
  }
}

TEST_F(AccessTest, EveryGrantIsLocalToBothWindowsAndOnlyShellCommandsCarryScopes) {
  for (const auto& [key, grants] : access.allowed_commands) {
    SCOPED_TRACE(key);
    // Has to be an ASSERT, because front() on an empty list is undefined behavior.
    ASSERT_EQ(grants.size(), 1u);
    const acl::CommandGrant& g = grants.front();
    EXPECT_EQ(g.context.kind, acl::GrantContext::Kind::kLocal);
    // ElementsAre also fixes the order, so the window labels must stay in the order main,
    // splashscreen.
    EXPECT_THAT(g.windows, ElementsAre("main", "splashscreen"));
    EXPECT_TRUE(g.webviews.empty());
    if (key == "plugin:shell|open") {
      // The ids 1 and 2 are the keys under which the next test finds these scopes in
      // command_scopes. A change in numbering has to be followed in both tests and in the permit
      // test.
      EXPECT_EQ(g.scope_id, 1u);
    } else if (key == "plugin:shell|execute") {
      EXPECT_EQ(g.scope_id, 2u);
    } else {
      EXPECT_FALSE(g.scope_id.has_value());
    }
  }
  EXPECT_TRUE(access.denied_commands.empty());
  EXPECT_TRUE(access.global_scopes.empty());
  EXPECT_TRUE(access.has_app_manifest);
}

TEST_F(AccessTest, CommandScopesOfOpenAndExecute) {
  ASSERT_EQ(access.command_scopes.size(), 2u);
  const acl::CommandScope& open = access.command_scopes.at(1);
  ASSERT_EQ(open.allow.size(), 2u);
  for (const auto& entry : open.allow) {
    // A single field per entry means that the url is the only condition; another key beside it
    // would fail here.
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_TRUE(entry.at("url").get<std::string>().starts_with("https://"));
  }
  EXPECT_TRUE(open.deny.empty());

  const acl::CommandScope& execute = access.command_scopes.at(2);
  std::vector<std::string> names;
  for (const auto& entry : execute.allow) {
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry.at("cmd"), "");
    EXPECT_EQ(entry.at("sidecar"), true);
    names.push_back(entry.at("name").get<std::string>());
  }
  // The names are compared in stored order, so adding, dropping or reordering a sidecar fails the
  // test.
  EXPECT_THAT(names, ElementsAre("llama-server", "llama-server-cuda", "llama-server-directml"));
  EXPECT_TRUE(execute.deny.empty());
}

// The caller is a pointer to one of the namespace constants above, which outlive the table of
// cases.
struct CallCase {
  const char* key;
  const CallSite* caller;
  bool allowed;
};

TEST_F(AccessTest, AuthorityChecksNamedCalls) {
  // Pairs commands of one plugin that differ in outcome: dialog open is granted but save is not,
  // and shell execute is granted in the tests above while spawn, kill and stdin_write are refused
  // here. The set_title rows keep the command and vary the window or the origin.
  const CallCase cases[] = {
      {"plugin:dialog|open", &kMain, true},
      {"plugin:dialog|open", &kSplash, true},
      {"plugin:dialog|save", &kMain, false},
      {"plugin:window|set_size", &kMain, false},
      {"plugin:window|set_title", &kMain, true},
      {"plugin:window|start_dragging", &kMain, true},
      {"plugin:shell|spawn", &kMain, false},
      {"plugin:shell|kill", &kMain, false},
      {"plugin:shell|stdin_write", &kMain, false},
      {"native_drag_out", &kMain, true},
      {"plugin:window|set_title", &kOtherWindow, false},
      {"plugin:window|set_title", &kRemoteOnMain, false},
      {"no_such_command", &kMain, false},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.caller->window);
    auto permit = authority.check(c.key, *c.caller);
    EXPECT_EQ(permit.has_value(), c.allowed);
    if (!permit) {
      // The text is the same for a wrong window, a remote origin, an ungranted command and a name
      // that doesn't exist, so a page can't tell these apart from the message.
      EXPECT_EQ(permit.error().message(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST_F(AccessTest, PermitCarriesTheShellCommandScope) {
  auto execute = authority.check("plugin:shell|execute", kMain);
  ASSERT_TRUE(execute.has_value());
  // The permit holds the scope itself, not its id, so the caller needs no second lookup in
  // command_scopes.
  EXPECT_THAT(execute->scopes, ElementsAre(access.command_scopes.at(2)));
  auto title = authority.check("plugin:window|set_title", kMain);
  ASSERT_TRUE(title.has_value());
  // An empty list on a granted command means that it has no scope; it is not a refusal.
  EXPECT_TRUE(title->scopes.empty());
}

TEST_F(AccessTest, NothingOfFileSystemUpdaterOrAutomationIsCallable) {
  const acl::ManifestTable manifests = generated::manifests();
  int checked = 0;
  for (const char* key : {"fs", "updater", "automation"}) {
    // Goes through the permissions that the manifests define, whether or not the capability grants
    // them, so a later grant of one of these commands to either window fails here.
    for (const auto& [id, p] : manifests.at(key).permissions) {
      for (const auto& command : p.allowed_commands) {
        for (const CallSite* caller : {&kMain, &kSplash}) {
          EXPECT_FALSE(authority.check(acl::command_key(key, command), *caller).has_value()) << command;
          // Counts checks, not distinct commands: each command adds two, one per window, and adds
          // them again for each further permission that lists it.
          ++checked;
        }
      }
    }
  }
  // Without a lower bound the test would also pass if the manifests were empty and the loops never
  // ran.
  EXPECT_GT(checked, 60);
  EXPECT_EQ(acl::command_key("automation", "resolve"), "plugin:automation|resolve");
}

// Takes its keys from the resolved access, so a newly granted command is covered without being
// listed here.
TEST_F(AccessTest, EveryAllowedCommandIsRefusedToOtherWindowsAndRemotePages) {
  for (const auto& [key, grants] : access.allowed_commands) {
    EXPECT_TRUE(authority.check(key, kMain).has_value()) << key;
    EXPECT_TRUE(authority.check(key, kSplash).has_value()) << key;
    EXPECT_FALSE(authority.check(key, kOtherWindow).has_value()) << key;
    EXPECT_FALSE(authority.check(key, kRemoteOnMain).has_value()) << key;
  }
}

// The compiled-in tables must be what their source files say today.
TEST(ShellDrift, GeneratedTablesMatchAFreshResolutionOfTheSourceFiles) {
  // The file is read when the test runs, while generated::manifests() was fixed at build time, so
  // editing the file alone is enough to make them differ.
  auto manifests = acl::parse_manifest_file(zarvo::testing::read_file(ZARVO_SHELL_MANIFESTS_FILE));
  ASSERT_TRUE(manifests.has_value()) << manifests.error().message();
  EXPECT_TRUE(*manifests == generated::manifests()) << "manifests file changed without a rebuild";

  auto capability = acl::parse_capability(zarvo::testing::read_file(ZARVO_SHELL_CAPABILITY_FILE));
  ASSERT_TRUE(capability.has_value()) << capability.error().message();
  EXPECT_EQ(capability->windows, (std::vector<std::string>{"main", "splashscreen"}));
  // Resolves against the compiled-in manifests, not the ones parsed above, so a changed manifests
  // file doesn't also show up as a capability change.
  auto fresh = acl::resolve_capability(*capability, generated::manifests());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_TRUE(*fresh == generated::resolved_access()) << "capability file changed without a rebuild";
}

}  // namespace
}  // namespace zarvo::shell
