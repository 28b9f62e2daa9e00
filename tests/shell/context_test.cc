// The generated shell context: its configuration, package record, icon and
// the builder thread with its failure path.
#include <fnmatch.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include "base/base64.h"
#include "base/log.h"
#include "concurrency/thread.h"
#include "image/png.h"
#include "platform/shell/app_info.h"
#include "shell/asset_request.h"
#include "shell/context.h"
#include "shell/generated.h"
#include "support/files.h"

namespace zarvo::shell {
namespace {

using ::testing::ElementsAre;

// Builds the shell context and checks what it holds: window settings, package data, security and
// updater settings, icon and authority. The fixture builds a new context for each of its tests, so
// no state passes between them. The remaining tests cover the builder's thread, its exit on bad
// inputs, and the parsers for title bar styles, web addresses and versions.
class ShellContextTest : public ::testing::Test {
 protected:
  const ShellContext context = build_shell_context();
};

// Equality of values would also hold if each build copied the icon and the assets. Comparing the
// data addresses tells a shared block from an equal copy.
TEST_F(ShellContextTest, TwoCallsGiveEqualContexts) {
  const ShellContext again = build_shell_context();
  EXPECT_TRUE(context == again);
  // The icon and the assets stay in the program's constant data.
  EXPECT_EQ(context.default_window_icon.rgba.data(), again.default_window_icon.rgba.data());
  EXPECT_EQ(context.assets.iter().data(), again.assets.iter().data());
}

TEST_F(ShellContextTest, OneMainWindowWithItsSettings) {
  ASSERT_EQ(context.config.app.windows.size(), 1u);
  const WindowSettings& w = context.config.app.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  // The window names its page without a leading slash while the assets are keyed with one. The
  // request must go through asset_key_for_request() before the lookup, or `index.html` would not
  // match `/index.html`.
  EXPECT_EQ(asset_key_for_request(w.url), "/index.html");
  EXPECT_TRUE(context.assets.get(asset_key_for_request(w.url)).has_value());
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.title, "Zarvo");
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::kOverlay);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(w.traffic_light_position, (LogicalPosition{20, 24}));
  EXPECT_EQ(w.background_color, (Rgba{0x0F, 0x17, 0x2A, 0xFF}));
  // The flags are folded into one value, so a failure shows that some flag is off but not which
  // one. The next check does the same for flags that must be off.
  EXPECT_TRUE(w.hidden_title && w.drag_drop_enabled && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.focus && w.focusable && w.visible && w.decorations && w.shadow &&
              w.allow_link_preview && w.general_autofill_enabled);
  EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.maximized || w.always_on_bottom ||
               w.always_on_top || w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar ||
               w.accept_first_mouse || w.incognito || w.zoom_hotkeys_enabled || w.browser_extensions_enabled ||
               w.use_https_scheme || w.javascript_disabled || w.disable_input_accessory_view);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_height || w.theme || w.devtools || w.parent ||
               w.data_store_identifier || w.window_effects || w.user_agent);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::kDefault);
  EXPECT_FALSE(context.config.app.tray_icon.has_value());
}

// Only letter case is forgiven. The text is not trimmed, so `overlay ` with its trailing space is
// no match, and unmatched or empty text falls back to kVisible instead of reporting an error.
TEST(TitleBarStyle, TextMatchedWithoutRegardToCase) {
  struct Case {
    const char* text;
    TitleBarStyle style;
  } cases[] = {
      {"Overlay", TitleBarStyle::kOverlay},     {"OVERLAY", TitleBarStyle::kOverlay},
      {"oVeRlAy", TitleBarStyle::kOverlay},     {"transparent", TitleBarStyle::kTransparent},
      {"TRANSPARENT", TitleBarStyle::kTransparent}, {"Visible", TitleBarStyle::kVisible},
      {"overlay ", TitleBarStyle::kVisible},    {"", TitleBarStyle::kVisible},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_title_bar_style(c.text), c.style) << c.text;
}

TEST_F(ShellContextTest, IdentityPackageAndBuildSettings) {
  const ShellConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Zarvo");
  EXPECT_EQ(config.version, "1.16.2");
  EXPECT_EQ(config.identifier, platform::shell::kBundleIdentifier);
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  ASSERT_TRUE(config.build.dev_url.has_value());
  EXPECT_EQ(config.build.dev_url->host, "127.0.0.1");
  EXPECT_THAT(config.bundle.icons, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"));
  EXPECT_THAT(config.bundle.external_binaries,
              ElementsAre("binaries/llama/llama-server", "binaries/ffmpeg/ffmpeg", "binaries/ffmpeg/ffprobe"));

  EXPECT_EQ(context.package.name, "Zarvo");
  // The version is held twice, as text in the configuration and as parsed numbers here, so a
  // version change has to reach both expectations.
  EXPECT_EQ(context.package.version, (SemVer{1, 16, 2, "", ""}));
  EXPECT_EQ(context.package.authors, "trevanok");
  EXPECT_EQ(context.package.package_name, "zarvo");
  EXPECT_FALSE(context.package.description.empty());
  EXPECT_EQ(context.package.description.find('\n'), std::string::npos);

  EXPECT_EQ(context.pattern, PatternKind::kPlain);
  EXPECT_FALSE(context.app_icon || context.tray_icon || context.plugin_global_scripts);
  const AppSettings& app = config.app;
  // Adds the three flags as 0 or 1, so exactly one must be on. The sum does not tell which.
  EXPECT_EQ(int{app.macos_private_api} + int{app.with_global_script_object} + int{app.enable_gtk_app_id}, 1);
}

TEST_F(ShellContextTest, SecurityKeepsNoPolicyAndTheOpenFileScope) {
  const SecuritySettings& s = context.config.app.security;
  EXPECT_FALSE(s.csp || s.dev_csp);
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(s.capabilities.empty());
  // std::get throws if the variant holds its other alternative, so the type is settled first.
  ASSERT_TRUE(std::holds_alternative<bool>(s.disable_csp_modification));
  EXPECT_TRUE(std::get<bool>(s.disable_csp_modification));
  EXPECT_FALSE(s.asset_protocol.enabled);
  ASSERT_THAT(s.asset_protocol.scope, ElementsAre("**"));
  for (const char* path : {"/", "/home/user/video.mp4", "/a/b/c/d.txt"}) {
    // With flags 0, fnmatch lets `*` match slashes as well, so `**` covers `/a/b/c/d.txt` at full
    // depth. A return of 0 means a match.
    EXPECT_EQ(::fnmatch(s.asset_protocol.scope.front().c_str(), path, 0), 0) << path;
  }
  EXPECT_EQ(s.pattern, PatternKind::kPlain);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_TRUE(context.assets.csp_hashes("/index.html").empty());
}

TEST_F(ShellContextTest, UpdaterSettingsHoldTheEndpointAndAMinisignKey) {
  ASSERT_EQ(context.config.plugins.size(), 1u);
  const nlohmann::json& updater = context.config.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  // A JSON object here iterates in key order, so the expected list is alphabetical whatever order
  // the settings were written in.
  EXPECT_THAT(keys, ElementsAre("endpoints", "pubkey"));
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  auto endpoint = parse_web_url(updater.at("endpoints").at(0).get<std::string>());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->scheme, "https");
  EXPECT_EQ(endpoint->path, "/update.json");

  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 164u);
  // The key is encoded twice: the setting decodes to a small text file with a comment line and a
  // key line, and the key line is base64 again.
  auto file = base::base64_decode_to_string(pubkey);
  ASSERT_TRUE(file.has_value());
  const auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file->starts_with("untrusted comment: "));
  ASSERT_TRUE(file->ends_with("\n"));
  // Takes the text between the first newline and the final one. For `c\nKEY\n` the size is 6 and
  // the newline is at 1, so it takes 3 characters from index 2. The two checks above are needed
  // for this arithmetic to hold.
  const std::string key_line = file->substr(newline + 1, file->size() - newline - 2);
  auto key = base::base64_decode(key_line);
  ASSERT_TRUE(key.has_value());
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The check also
  // guards the two index reads below.
  ASSERT_EQ(key->size(), 42u);  // algorithm, key id, Ed25519 key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST_F(ShellContextTest, DefaultWindowIconIsTheDecodedBundleIcon) {
  const RgbaIcon& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels at 4 bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const std::string png = zarvo::testing::read_file(ZARVO_SHELL_ICON_PNG);
  auto decoded = image::decode_png(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // The byte-by-byte comparison means something only if the decoder gives the same layout, four
  // 8-bit channels per pixel.
  ASSERT_EQ(decoded->format(), image::PixelFormat::kRgba8);
  EXPECT_TRUE(std::ranges::equal(decoded->data(), icon.rgba));
  // Real artwork, not a blank square: several colours and transparent corners.
  EXPECT_EQ(icon.rgba[3], 0);
  std::set<uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // Packs red, green and blue into one number, so 0x0F, 0x17, 0x2A become 0x0F172A. Alpha is
    // left out, so pixels that differ only in transparency count as one colour.
    colours.insert(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 10u);
}

TEST_F(ShellContextTest, AuthorityIsTheGeneratedOne) {
  EXPECT_TRUE(context.authority.manifests() == generated::manifests());
  EXPECT_TRUE(context.authority.access() == generated::resolved_access());
}

TEST(ShellContextBuilder, RunsOnItsNamedThreadWithTheShortOsName) {
  EXPECT_EQ(kContextBuilderThreadName.size(), 32u);
  // Linux allows 15 characters for a thread name, so the 32-character name is cut to its first 15.
  EXPECT_EQ(concurrency::os_thread_name(kContextBuilderThreadName), "shell-generated");
  // The capture must exist before the build, since the thread's message is logged while the
  // context is being made.
  base::ScopedLogCapture capture(spdlog::level::debug);
  (void)build_shell_context();
  EXPECT_TRUE(capture.sink().contains(
      "on thread 'shell-generated-context-creation' (OS name 'shell-generated')"));
}

TEST(ShellContextBuilderDeathTest, BuilderFailureEndsTheProcessWith101) {
  // In this style the child starts the test program anew instead of continuing from a fork, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each set of inputs has one bad value beside a good one, so the message shows which parser
  // failed.
  const detail::ContextInputs bad_url{"not a web address", platform::shell::kAppVersion};
  // Anchored at both ends, the pattern demands that the child's error output is this single line.
  // The second pattern fixes just the beginning.
  EXPECT_EXIT((void)detail::build_shell_context_with(bad_url), ::testing::ExitedWithCode(101),
              "^generated shell context panicked during creation: invalid web address `not a web "
              "address`: [^\n]*\n$");
  const detail::ContextInputs bad_version{"http://127.0.0.1:1420", "1.16"};
  EXPECT_EXIT((void)detail::build_shell_context_with(bad_version), ::testing::ExitedWithCode(101),
              "^generated shell context panicked during creation: invalid version `1.16`");
}

// Scheme and host are lowered, a missing path becomes `/`, and port and query are kept. Refused
// are another scheme, an empty host, a port above 65535, user information, a space in the host and
// a missing scheme.
TEST(ConfigParsing, WebAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* normalised;
  } cases[] = {
      {"http://127.0.0.1:1420", true, "http://127.0.0.1:1420/"},
      {"HTTPS://Updates.Example/update.json", true, "https://updates.example/update.json"},
      {"http://[::1]:8080/x?y", true, "http://[::1]:8080/x?y"},
      {"ftp://host/", false, ""},
      {"http://", false, ""},
      {"http://host:99999/", false, ""},
      {"http://user@host/", false, ""},
      {"http://ho st/", false, ""},
      {"localhost:1420", false, ""},
  };
  for (const Case& c : cases) {
    auto url = parse_web_url(c.text);
    EXPECT_EQ(url.has_value(), c.ok) << c.text;
    // Keeps text() from being called on a failed parse, so one bad row is reported and the loop
    // goes on.
    if (url && c.ok) {
      EXPECT_EQ(url->text(), c.normalised);
    }
  }
}

// Exactly three numbers are needed, without signs or leading zeros: `0.1.0` passes, `01.2.3` does
// not. Dots after the hyphen belong to the suffix, and a hyphen with nothing after it is refused.
TEST(ConfigParsing, SemanticVersions) {
  EXPECT_EQ(parse_semver("1.16.2"), (SemVer{1, 16, 2, "", ""}));
  EXPECT_EQ(parse_semver("0.1.0-rc.1+build.5"), (SemVer{0, 1, 0, "rc.1", "build.5"}));
  for (const char* bad : {"1.16", "1.16.2.3", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.-3", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zarvo::shell
