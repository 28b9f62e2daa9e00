// The long-lived state the application keeps for its whole life: the
// database slot, the media-worker supervisor, the engine slot and two tables
// of background tasks, each registered as managed state so that any holder
// of the application handle can look it up by type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "concurrency/cancel_token.h"
#include "db/state.h"
#include "engine/zarvo_engine.h"
#include "media/worker_supervisor.h"
#include "platform/shell/app_handle.h"

namespace zarvo::engine {

// One task started on behalf of a command, cancellable by its key.
struct BackgroundTask {
  std::string label;
  concurrency::CancelToken cancel;
};

// A lock-guarded map of tasks by key. The two tables are distinct types so
// that each can be managed state of its own.
template <int Table>
struct BackgroundTaskTable {
  std::mutex mu;
  std::map<std::string, BackgroundTask> tasks;  // guarded by mu
};
using FirstBackgroundTaskTable = BackgroundTaskTable<0>;
using SecondBackgroundTaskTable = BackgroundTaskTable<1>;

// Copies share everything but the application handle, which is copied.
struct DaemonServices {
  platform::shell::AppHandle app;
  media::MediaWorkerState media_worker;
  db::DbState db;
  ZarvoEngineState engine;
};

struct RuntimeServices {
  DaemonServices daemon;
  std::shared_ptr<FirstBackgroundTaskTable> first_tasks;
  std::shared_ptr<SecondBackgroundTaskTable> second_tasks;

  // Empty slots and tables, and a supervisor that has started no worker.
  static RuntimeServices create(platform::shell::AppHandle app);

  // Builds the services and registers, in this order: the services, the
  // daemon services, the database slot, the engine slot, the two task
  // tables and the media-worker state. `on_registered` hears the type name
  // of each as it is registered.
  static RuntimeServices install(const platform::shell::AppHandle& app,
                                 const std::function<void(std::string_view)>& on_registered = {});
};

}  // namespace zarvo::engine
