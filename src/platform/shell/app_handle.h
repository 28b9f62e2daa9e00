// The application handle every service is given: directory lookups, events
// and notifications to the user interface, package facts and managed state.
// Cheap to copy; copies share everything.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/app_info.h"
#include "platform/shell/app_paths.h"
#include "platform/shell/event_sink.h"
#include "platform/shell/managed_state.h"

namespace zarvo::platform::shell {

class AppHandle {
 public:
  struct Options {
    std::shared_ptr<const AppPaths> paths{};  // default: SystemAppPaths
    std::shared_ptr<EventSink> events{};      // default: NullEventSink
    PackageInfo package{};
  };

  AppHandle();  // the system layout, events dropped
  explicit AppHandle(Options options);

  // Fixed (or failing) directories and the given sink, for tests.
  static AppHandle for_test(FixedAppPaths::Dirs dirs,
                            std::shared_ptr<EventSink> events = nullptr);

  // The shell's own directories. ZARVO_APP_DATA_DIR does not move these;
  // the workspace storage applies that override itself (app_data_override.h).
  Result<std::filesystem::path> app_data_dir() const { return core_->paths->app_data_dir(); }
  Result<std::filesystem::path> app_local_data_dir() const {
    return core_->paths->app_local_data_dir();
  }
  Result<std::filesystem::path> app_cache_dir() const { return core_->paths->app_cache_dir(); }
  Result<std::filesystem::path> resource_dir() const { return core_->paths->resource_dir(); }

  const PackageInfo& package_info() const { return core_->package; }

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    return core_->events->emit(event, payload);
  }
  void notify(std::string_view title, std::string_view body) const {
    core_->events->notify(title, body);
  }
  const std::shared_ptr<EventSink>& event_sink() const { return core_->events; }

  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return core_->state.manage(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return core_->state.template state<T>();
  }
  template <typename T>
  Result<std::shared_ptr<T>> try_state() const {
    return core_->state.template try_state<T>();
  }
  // See ManagedState::clear.
  void clear_managed_state() const { core_->state.clear(); }

 private:
  struct Core {
    std::shared_ptr<const AppPaths> paths;
    std::shared_ptr<EventSink> events;
    PackageInfo package;
    ManagedState state;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace zarvo::platform::shell
