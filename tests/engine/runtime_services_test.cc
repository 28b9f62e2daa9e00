/*
 * Checks what installing the engine's services leaves in an application handle: which states are
 * registered and in what order, and that a lookup yields the same shared objects the returned
 * services hold. It also covers start-up order: the database slot can be fetched before a database
 * is open, a reader waits on it, and publishing a runtime through the services releases that
 * reader.
 */
#include "engine/runtime_services.h"

#include <future>
#include <typeinfo>

#include <gtest/gtest.h>

#include "../queue/queue_test_support.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

using namespace std::chrono_literals;
using platform::shell::readable_type_name;

TEST(RuntimeServices, InstallRegistersSevenStatesInOrder) {
  const auto app = platform::shell::AppHandle::for_test({});
  std::vector<std::string> registered;
  const RuntimeServices services =
      RuntimeServices::install(app, [&](std::string_view name) { registered.emplace_back(name); });

  // Compared as a whole, so a state that is added, dropped or moved fails the test.
  const std::vector<std::string> expected = {
      readable_type_name(typeid(RuntimeServices)),       readable_type_name(typeid(DaemonServices)),
      readable_type_name(typeid(db::DbState)),           readable_type_name(typeid(ZarvoEngineState)),
      readable_type_name(typeid(FirstBackgroundTaskTable)), readable_type_name(typeid(SecondBackgroundTaskTable)),
      readable_type_name(typeid(media::MediaWorkerState))};
  EXPECT_EQ(registered, expected);

  // Every registered part is the services' own, not a second one.
  EXPECT_EQ(app.state<RuntimeServices>()->first_tasks, services.first_tasks);
  // These compare pointers, not contents: an equal but separate table would fail.
  EXPECT_EQ(app.state<FirstBackgroundTaskTable>(), services.first_tasks);
  EXPECT_EQ(app.state<SecondBackgroundTaskTable>(), services.second_tasks);
  EXPECT_EQ(app.state<media::MediaWorkerState>()->supervisor, services.daemon.media_worker.supervisor);
  EXPECT_EQ(app.state<DaemonServices>()->media_worker.supervisor, services.daemon.media_worker.supervisor);
  // Installing starts no worker process, and the engine slot below is still empty.
  EXPECT_FALSE(services.daemon.media_worker.supervisor->worker_pid());
  EXPECT_TRUE(services.first_tasks->tasks.empty());
  EXPECT_EQ(app.state<ZarvoEngineState>()->try_get(), nullptr);

  // The registered services hold the handle: only clearing the state lets
  // them go.
  std::weak_ptr<media::MediaWorkerSupervisor> supervisor = services.daemon.media_worker.supervisor;
  app.clear_managed_state();
  EXPECT_EQ(app.state<DaemonServices>(), nullptr);
  EXPECT_FALSE(supervisor.expired());  // still held by `services`
}

TEST(RuntimeServices, DatabaseSlotIsHandedOutBeforeTheDatabaseAndWaitsForIt) {
  testing::TempDir dir("zarvo-runtime-services");
  const auto app = platform::shell::AppHandle::for_test({});
  const RuntimeServices services = RuntimeServices::install(app);

  const auto slot = app.state<db::DbState>();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->try_get_runtime(), nullptr);
  // std::launch::async is required: a deferred call would not start until get(), and wait_for
  // would report deferred instead of timeout. The lambda's copy of slot keeps it alive on the
  // reader's thread.
  auto reader = std::async(std::launch::async, [slot] { return slot->get_runtime(); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);

  auto runtime = queue::testing::detail::open_runtime(dir / "library.db");
  ASSERT_TRUE(runtime) << runtime.error().message();
  // Published through the services while the reader waits on the slot looked up from the handle,
  // so it wakes only if both are the same slot.
  services.daemon.db.set_runtime(std::move(*runtime));
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  const auto published = reader.get();
  EXPECT_NE(published, nullptr);
  EXPECT_EQ(published, app.state<DaemonServices>()->db.try_get_runtime());
  // The handle and its registered services hold each other, so they would outlive the test without
  // this.
  app.clear_managed_state();
}

}  // namespace
}  // namespace zarvo::engine
