/*
 * Builds the engine's runtime state and registers it with the application so that it can be looked
 * up by type. Creation only assembles the values; installation also registers each one and returns
 * the set to the caller.
 */
#include "engine/runtime_services.h"

#include <typeinfo>
#include <utility>

#include "platform/shell/managed_state.h"

namespace zarvo::engine {
namespace {

template <typename T>
void register_state(const platform::shell::AppHandle& app, std::shared_ptr<T> value,
                    const std::function<void(std::string_view)>& on_registered) {
  // A type registered earlier keeps its first value; the slots are still
  // reachable through the services returned to the caller.
  (void)app.manage(std::move(value));
  // Called for each value offered, even when an earlier one of that type was kept.
  if (on_registered) on_registered(platform::shell::readable_type_name(typeid(T)));
}

}  // namespace

RuntimeServices RuntimeServices::create(platform::shell::AppHandle app) {
  db::DbState db;
  ZarvoEngineState engine;
  // The supervisor needs the handle, so it is built before the handle is moved into the daemon
  // services below.
  media::MediaWorkerState media_worker{std::make_shared<media::MediaWorkerSupervisor>(app)};
  return RuntimeServices{
      .daemon = DaemonServices{std::move(app), std::move(media_worker), std::move(db), std::move(engine)},
      .first_tasks = std::make_shared<FirstBackgroundTaskTable>(),
      .second_tasks = std::make_shared<SecondBackgroundTaskTable>(),
  };
}

RuntimeServices RuntimeServices::install(const platform::shell::AppHandle& app,
                                         const std::function<void(std::string_view)>& on_registered) {
  RuntimeServices services = create(app);
  register_state(app, std::make_shared<RuntimeServices>(services), on_registered);
  register_state(app, std::make_shared<DaemonServices>(services.daemon), on_registered);
  register_state(app, std::make_shared<db::DbState>(services.daemon.db), on_registered);
  register_state(app, std::make_shared<ZarvoEngineState>(services.daemon.engine), on_registered);
  // The two task tables are registered through the same pointers the returned services hold, while
  // the other values are registered as new copies.
  register_state(app, services.first_tasks, on_registered);
  register_state(app, services.second_tasks, on_registered);
  register_state(app, std::make_shared<media::MediaWorkerState>(services.daemon.media_worker), on_registered);
  return services;
}

}  // namespace zarvo::engine
