#include "shell/application.h"

#include <fmt/format.h>

namespace zarvo::shell {

ShellApplication::~ShellApplication() {
  if (context_) handle_.clear_managed_state();
}

Result<ShellApplication> AppBuilder::build(ShellContext context) && {
  const AppSettings& app = context.config.app;
  if (!app.windows.empty()) {
    return make_error(fmt::format("this shell has no windowing system and cannot create window \"{}\"",
                                  app.windows.front().label));
  }
  if (app.tray_icon) return make_error("this shell has no windowing system and cannot show a tray icon");

  platform::shell::AppHandle::Options options;
  options.paths = std::move(paths_);
  if (!options.paths) {
    platform::shell::SystemAppPaths::Options system;
    system.identifier = context.config.identifier;
    options.paths = std::make_shared<platform::shell::SystemAppPaths>(std::move(system));
  }
  options.events = std::move(events_);
  options.package.name = context.config.product_name;
  options.package.version = context.config.version;
  options.package.crate_name = context.package.package_name;
  auto resolver = std::make_shared<PathResolver>(options.paths);
  platform::shell::AppHandle handle(std::move(options));
  handle.manage(std::move(resolver));
  return ShellApplication(std::make_unique<ShellContext>(std::move(context)), std::move(handle));
}

}  // namespace zarvo::shell
