// The desktop shell's configuration records: application identity, the
// window list, security, build, bundle and plugin settings, and the package
// record. Field order follows the shell's own records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zarvo::shell {

enum class TitleBarStyle { kVisible, kTransparent, kOverlay };

// "overlay" and "transparent" in any mix of case; any other text is kVisible.
TitleBarStyle parse_title_bar_style(std::string_view text);

enum class Theme { kLight, kDark };
enum class ScrollBarStyle { kDefault, kFluentOverlay };
enum class BackgroundThrottling { kDisabled, kSuspend, kThrottle };

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct OverflowMargin {
  double width = 0;
  double height = 0;
  friend bool operator==(const OverflowMargin&, const OverflowMargin&) = default;
};

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Rgba> color;
  friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

// One configured window. Unset optionals leave the choice to the shell.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<std::variant<bool, OverflowMargin>> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;      // active when created
  bool focusable = true;  // can be made active at all
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::kDefault;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

enum class PatternKind { kPlain, kIsolation };

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope;  // glob patterns over absolute paths
  friend bool operator==(const AssetProtocolSettings&, const AssetProtocolSettings&) = default;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::map<std::string, std::string> headers;
  std::vector<std::string> capabilities;
  // true switches off page rewriting for every directive; a list for some.
  std::variant<bool, std::vector<std::string>> disable_csp_modification = false;
  AssetProtocolSettings asset_protocol;
  PatternKind pattern = PatternKind::kPlain;
  bool freeze_prototype = false;
  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

struct TrayIconSettings {
  std::string id;
  std::string icon_path;
  friend bool operator==(const TrayIconSettings&, const TrayIconSettings&) = default;
};

struct AppSettings {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::optional<TrayIconSettings> tray_icon;
  bool macos_private_api = false;
  bool with_global_script_object = false;
  bool enable_gtk_app_id = false;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A parsed web address: scheme "http" or "https", host, optional port, path.
struct WebUrl {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;  // "/" when the text has none
  std::string text() const;
  friend bool operator==(const WebUrl&, const WebUrl&) = default;
};
Result<WebUrl> parse_web_url(std::string_view text);

struct BuildSettings {
  std::string frontend_dist;
  std::optional<WebUrl> dev_url;
  friend bool operator==(const BuildSettings&, const BuildSettings&) = default;
};

// What is packed beside the program; the running program reads none of the
// per-platform packaging records, so they are not carried here.
struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  friend bool operator==(const BundleSettings&, const BundleSettings&) = default;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct PackageRecord {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
  friend bool operator==(const PackageRecord&, const PackageRecord&) = default;
};

}  // namespace zarvo::shell
