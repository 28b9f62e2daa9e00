/*
 * Assembles the context the shell starts from, out of fixed settings, the generated tables and two
 * texts: the development server address and the version. The public functions supply default
 * inputs and pass through try_build_shell_context_with(), which runs the builder on its own
 * thread, joins it and takes the result. A parse error, a caught exception or a thread that cannot
 * start all become one error Result. The try variants return it, while the others print it and end
 * the process.
 */
#include "shell/context.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "concurrency/thread.h"
#include "platform/shell/app_info.h"
#include "shell/generated.h"
#include "shell/settings.h"

namespace zarvo::shell {
namespace {

constexpr std::string_view kLogTarget = "zarvo::shell::context";
// The status of a process whose context builder failed; launch scripts tell
// it apart from an ordinary error exit.
constexpr int kBuilderFailureExitStatus = 101;

// std::exit runs exit handlers and static destructors but does not unwind the stack, so
// destructors of the callers' locals do not run.
[[noreturn]] void die(std::string_view line) {
  base::print_console_error_line(line);
  std::exit(kBuilderFailureExitStatus);
}

// Many lines restate the defaults of WindowSettings; the label, address, title, size, title bar,
// traffic light position and background differ. Position and size limits stay unset, which leaves
// them to the shell.
WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.user_agent = std::nullopt;
  w.drag_drop_enabled = true;
  w.center = false;
  w.width = 1200;
  w.height = 800;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.title = std::string(platform::shell::kProductName);
  w.fullscreen = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = false;
  w.maximized = false;
  w.visible = true;
  w.decorations = true;
  w.always_on_bottom = false;
  w.always_on_top = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  // The match ignores case, so this gives kOverlay; a misspelt word would silently give kVisible.
  w.title_bar_style = parse_title_bar_style("Overlay");
  w.traffic_light_position = LogicalPosition{20, 24};
  w.hidden_title = true;
  w.accept_first_mouse = false;
  w.shadow = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  // Opaque, and the same colour as the icon's tile: 15, 23, 42 in decimal.
  w.background_color = Rgba{0x0F, 0x17, 0x2A, 0xFF};
  w.javascript_disabled = false;
  w.allow_link_preview = true;
  w.disable_input_accessory_view = false;
  w.scroll_bar_style = ScrollBarStyle::kDefault;
  w.general_autofill_enabled = true;
  return w;
}

// No policy is configured and the file scope is never served from here: the
// web interface comes only from the embedded table, and the asset protocol's
// own switch stays off.
SecuritySettings security_settings() {
  SecuritySettings s;
  s.csp = std::nullopt;
  s.dev_csp = std::nullopt;
  s.disable_csp_modification = true;
  // The pattern would match broadly, but it sits behind the false switch; turning that on would
  // bring this scope into force.
  s.asset_protocol = AssetProtocolSettings{false, {"**"}};
  s.pattern = PatternKind::kPlain;
  s.freeze_prototype = false;
  return s;
}

// The two lists are positional: icons first, then external binaries.
BundleSettings bundle_settings() {
  return BundleSettings{
      {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
       "icons/icon.ico"},
      {"binaries/llama/llama-server", "binaries/ffmpeg/ffmpeg", "binaries/ffmpeg/ffprobe"},
  };
}

nlohmann::json updater_settings() {
  nlohmann::json updater = nlohmann::json::object();
  // The endpoints are stored as an array even though there is just one.
  updater["endpoints"] = nlohmann::json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdatePublicKey);
  return updater;
}

// Gives an empty string when the lookup fails, so logging goes on regardless. The 32 bytes exceed
// the 16 that Linux needs for a thread name with its terminator.
std::string os_name_of_current_thread() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

// The inner builder: assembles the context from literals, in order.
Result<ShellContext> build_context_body(EmbeddedAssetTableData assets,
                                        const detail::ContextInputs& inputs) {
  // Both names are logged because Linux keeps at most 15 characters of a thread name, so the OS
  // one may be cut short.
  ZARVO_DEBUG(kLogTarget, "building the generated shell context on thread '{}' (OS name '{}')",
              concurrency::current_thread_name(), os_name_of_current_thread());
  ShellConfig config;
  config.product_name = std::string(platform::shell::kProductName);
  config.version = std::string(inputs.version);
  config.identifier = std::string(platform::shell::kBundleIdentifier);

  config.app.windows.push_back(main_window());
  config.app.security = security_settings();
  config.app.tray_icon = std::nullopt;
  // Only the GTK application id is on: it is the one that means anything on
  // this platform, and nothing here reads the others.
  config.app.macos_private_api = false;
  config.app.with_global_script_object = false;
  config.app.enable_gtk_app_id = true;

  // A bad address ends the build here with the parser's error, before the version is looked at.
  ZARVO_ASSIGN_OR_RETURN(WebUrl dev_url, parse_web_url(inputs.dev_server_url));
  config.build = BuildSettings{"../dist", std::move(dev_url)};
  config.bundle = bundle_settings();
  config.plugins.emplace("updater", updater_settings());

  // The same text is already in config.version unparsed; this parse checks it and gives the
  // package record its separate numbers.
  ZARVO_ASSIGN_OR_RETURN(SemVer version, parse_semver(inputs.version));
  PackageRecord package{std::string(platform::shell::kProductName), std::move(version),
                        std::string(kPackageAuthors), std::string(kPackageDescription),
                        std::string(platform::shell::kCrateName)};

  ShellAuthority authority(generated::manifests(), generated::resolved_access());

  // The values are matched by position, and several neighbours are plain nullopt, so a new or
  // moved field in ShellContext must be mirrored here.
  return ShellContext{
      std::move(config),
      std::move(package),
      EmbeddedAssetTable(assets),
      generated::default_window_icon(),
      std::nullopt,
      std::nullopt,
      PatternKind::kPlain,
      std::move(authority),
      std::nullopt,
  };
}

}  // namespace

namespace detail {

ContextInputs default_context_inputs() {
  return ContextInputs{kDevServerUrl, platform::shell::kAppVersion};
}

Result<ShellContext> try_build_shell_context_with(const ContextInputs& inputs) {
  // Starts empty so that a builder which ends without storing anything can be told apart from one
  // that stored an error.
  std::optional<Result<ShellContext>> built;
  auto thread = concurrency::start_thread(
      concurrency::ThreadOptions{std::string(kContextBuilderThreadName), kContextBuilderStackBytes},
      [&built, inputs] {
        try {
          built.emplace(build_context_body(generated::asset_table_data(), inputs));
        } catch (const std::exception& e) {
          // Turns a standard exception into a stored error, so it reaches the caller the same way
          // as a failed parse.
          built.emplace(make_error(e.what(), ErrorKind::kInternal));
        }
      });
  // Without a thread there is nothing to join, so this return must come before the join.
  if (!thread) {
    return make_error(fmt::format("unable to create thread with 8MiB stack: {}", thread.error().message()),
                      ErrorKind::kInternal);
  }
  // The join is the hand-over: the builder wrote `built` before it ended.
  thread->join();
  if (!built) {
    return make_error("generated shell context panicked during creation: the builder ended without a result",
                      ErrorKind::kInternal);
  }
  if (!*built) {
    return make_error(fmt::format("generated shell context panicked during creation: {}", built->error().message()),
                      ErrorKind::kInternal);
  }
  // The first star opens the optional and the second the Result; both were checked above.
  return std::move(**built);
}

ShellContext build_shell_context_with(const ContextInputs& inputs) {
  Result<ShellContext> built = try_build_shell_context_with(inputs);
  // die() does not return, so the dereference below is reached only with a value.
  if (!built) die(built.error().message());
  return std::move(*built);
}

}  // namespace detail

// For callers that cannot go on without a context: failure exits with status 101 instead of
// returning.
ShellContext build_shell_context() {
  return detail::build_shell_context_with(detail::default_context_inputs());
}

// Same build and inputs, but the caller receives the error and decides what to do.
Result<ShellContext> try_build_shell_context() {
  return detail::try_build_shell_context_with(detail::default_context_inputs());
}

}  // namespace zarvo::shell
