// The shell application built from a ShellContext. On Linux there is no
// web view and no windowing system behind it: the application is headless,
// and what it gives its holders is the application handle (package facts,
// directories, events, managed state) and the path resolver.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "platform/shell/app_handle.h"
#include "platform/shell/app_paths.h"
#include "platform/shell/event_sink.h"
#include "shell/context.h"

namespace zarvo::shell {

// Resolves the application's directories; the application registers one as
// managed state, where holders of the handle look it up.
class PathResolver {
 public:
  explicit PathResolver(std::shared_ptr<const platform::shell::AppPaths> paths) : paths_(std::move(paths)) {}

  Result<std::filesystem::path> app_data_dir() const { return paths_->app_data_dir(); }
  Result<std::filesystem::path> app_local_data_dir() const { return paths_->app_local_data_dir(); }
  Result<std::filesystem::path> app_cache_dir() const { return paths_->app_cache_dir(); }
  // The bundle's Contents/Resources directory.
  Result<std::filesystem::path> resource_dir() const { return paths_->resource_dir(); }

 private:
  std::shared_ptr<const platform::shell::AppPaths> paths_;
};

class ShellApplication {
 public:
  ShellApplication(ShellApplication&&) noexcept = default;
  ShellApplication& operator=(ShellApplication&&) = delete;
  ShellApplication(const ShellApplication&) = delete;
  ShellApplication& operator=(const ShellApplication&) = delete;
  // Drops every managed object: services that hold a copy of the handle
  // would otherwise keep the application alive through its own state.
  ~ShellApplication();

  const platform::shell::AppHandle& handle() const { return handle_; }
  const ShellContext& context() const { return *context_; }

 private:
  friend class AppBuilder;
  ShellApplication(std::unique_ptr<ShellContext> context, platform::shell::AppHandle handle)
      : context_(std::move(context)), handle_(std::move(handle)) {}

  std::unique_ptr<ShellContext> context_;  // null once moved from
  platform::shell::AppHandle handle_;
};

// Builds the application. A default builder adds no plugin, managed state
// or set-up hook; its directories follow the system layout named after the
// context's identifier, and its events are dropped.
class AppBuilder {
 public:
  AppBuilder() = default;

  // Where the directories are, in place of the system layout (tests, and a
  // relocated bundle).
  AppBuilder& paths(std::shared_ptr<const platform::shell::AppPaths> paths) & {
    paths_ = std::move(paths);
    return *this;
  }
  AppBuilder&& paths(std::shared_ptr<const platform::shell::AppPaths> paths) && {
    return std::move(this->paths(std::move(paths)));
  }
  AppBuilder& events(std::shared_ptr<platform::shell::EventSink> events) & {
    events_ = std::move(events);
    return *this;
  }
  AppBuilder&& events(std::shared_ptr<platform::shell::EventSink> events) && {
    return std::move(this->events(std::move(events)));
  }

  // Takes the context whole, and the builder's settings with it, so the
  // application is the only holder of what it was built with. Fails when
  // the context asks for a window or a tray icon, which this shell has no
  // way to show.
  Result<ShellApplication> build(ShellContext context) &&;

 private:
  std::shared_ptr<const platform::shell::AppPaths> paths_;
  std::shared_ptr<platform::shell::EventSink> events_;
};

}  // namespace zarvo::shell
