// The shell context: the one complete, compiled-in description of the
// desktop application (configuration, package record, icons, embedded web
// interface, runtime authority) that the shell application is built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/authority.h"
#include "shell/config.h"
#include "shell/embedded_assets.h"
#include "shell/icon.h"

namespace zarvo::shell {

struct ShellContext {
  ShellConfig config;
  PackageRecord package;
  EmbeddedAssetTable assets;
  RgbaIcon default_window_icon;
  std::optional<RgbaIcon> app_icon;
  std::optional<RgbaIcon> tray_icon;
  PatternKind pattern = PatternKind::kPlain;
  ShellAuthority authority;
  std::optional<std::string> plugin_global_scripts;

  friend bool operator==(const ShellContext&, const ShellContext&) = default;
};

// Name of the thread that builds the context; the OS keeps its first 15 bytes.
inline constexpr std::string_view kContextBuilderThreadName = "shell-generated-context-creation";
// Stack of the builder thread: the straight-line builder is one large frame.
inline constexpr std::size_t kContextBuilderStackBytes = 8 * 1024 * 1024;

// Builds a new context from the program's constants on a dedicated thread
// and waits for it. Every call gives an equal context. A builder failure is
// not recoverable: it prints one line to stderr and ends the process with
// status 101; no partial context is returned.
ShellContext build_shell_context();

// The same context, or the line build_shell_context would end the process
// with, for a headless program that reports the failure as its run's own
// (the builder's thread not starting when memory has run out).
Result<ShellContext> try_build_shell_context();

namespace detail {

// The texts the builder parses; a test substitutes bad ones to see the
// failure path.
struct ContextInputs {
  std::string_view dev_server_url;
  std::string_view version;
};
ContextInputs default_context_inputs();

ShellContext build_shell_context_with(const ContextInputs& inputs);
Result<ShellContext> try_build_shell_context_with(const ContextInputs& inputs);

}  // namespace detail
}  // namespace zarvo::shell
