/*
 * Builds real engines in a scratch application and follows them through their life: the order of
 * composition, the loops that start, the settling of old runs, refused wiring and disposal. The
 * fixture publishes a scratch database in the application handle and hands out options with a fake
 * pipeline; a test replaces single hooks in them before it calls create. Threads are watched from
 * outside, through the kernel's task list, so the checks need Linux. Disposal takes over the
 * caller's reference, and the waiting form returns true when that was the last one, so tests move
 * their engine into it before they count threads.
 */
#include "engine/zarvo_engine.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "../queue/queue_test_support.h"
#include "../ingestion/worker/fake_runner.h"
#include "base/console.h"
#include "db/state.h"
#include "platform/shell/recording_event_sink.h"
#include "support/eventually.h"
#include "support/files.h"

namespace zarvo::engine {
namespace {

using namespace std::chrono_literals;

// The names of this process's threads, as the kernel keeps them, but for
// the process-wide blocking pool's (which grows on demand and stays) and the
// fixture database's (its writer starts a watchdog on first use).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "zarvo-blocking" && !name.starts_with("db-writer")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The kernel keeps at most 15 characters of a name, which is why longer names are looked up in
// their cut form, such as zarvo-queue-wor.
std::size_t threads_named(std::string_view name) {
  const auto names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// A new thread names itself once it runs: give it time to.
std::size_t settled_threads_named(std::string_view name, std::size_t expected) {
  // Waits for the exact count, in either direction, and gives up after 30 seconds. The count is
  // read again afterwards, so a timeout shows the caller the real number.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named(name) != expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return threads_named(name);
}

// Engines are built in a scratch application whose database is published.
class EngineTest : public ::testing::Test {
 protected:
  // app_ takes dir_ and events_, so both have to be declared above it: members are built in
  // declaration order, whatever this list says.
  EngineTest()
      : app_(platform::shell::AppHandle::for_test({.app_data = dir_ / "data"}, events_)),
        db_(queue::testing::open_library(dir_ / "library.db")) {
    app_.manage(std::make_shared<db::DbState>(db_));
  }

  ZarvoEngineOptions options() {
    ZarvoEngineOptions options;
    options.make_ingestion_pipeline = [this](const IngestionPipelineParts& parts)
        -> Result<std::shared_ptr<ingestion::worker::IngestionJobRunner>> {
      // A lambda with a return value cannot use ASSERT, so a missing part is only recorded and the
      // fake runner is returned all the same.
      EXPECT_TRUE(parts.siglip && parts.transnet && parts.resource_manager && parts.clustering);
      ++pipelines_built_;
      return std::make_shared<ingestion::worker::testing::FakeRunner>();
    };
    options.replay_face_embedding_sync = [](std::string_view) { return ok(); };
    options.repair_worker.notify = &notify_;
    return options;
  }

  Result<std::shared_ptr<ZarvoEngine>> create(ZarvoEngineOptions options) {
    return ZarvoEngine::create(app_, db_.get_runtime()->write_pool, std::move(options));
  }

  // Declared first, it is built before the other members and destroyed after them, so it is in
  // place for the whole life of the fixture.
  base::ScopedConsoleCapture console_;
  testing::TempDir dir_{"zarvo-engine-test"};
  std::shared_ptr<platform::shell::RecordingEventSink> events_ = std::make_shared<platform::shell::RecordingEventSink>();
  platform::shell::AppHandle app_;
  db::DbState db_;
  runtime::RepairWorkerNotify notify_;
  // Tells how far a creation got: it stays 0 when composition stops before the pipeline hook.
  int pipelines_built_ = 0;
};

TEST_F(EngineTest, BuildsInOrderAndStartsItsLoops) {
  std::vector<std::string> steps;
  std::vector<runtime::EngineSet> unload_sets;
  std::vector<runtime::EngineSet> registered_sets;
  auto opts = options();
  opts.on_step = [&](std::string_view step) { steps.emplace_back(step); };
  // Both replaced hooks note their engine set and then pass the call on to the manager, so the
  // loop truly runs. The copy into unload_sets has to come before the move.
  opts.start_auto_unload_loop = [&](const runtime::ResourceManager& manager, runtime::EngineSet engines) {
    unload_sets.push_back(engines);
    return manager.start_auto_unload_loop(std::move(engines));
  };
  opts.register_engines = [&](const runtime::ResourceManager& manager, const runtime::EngineSet& engines) {
    registered_sets.push_back(engines);
    manager.register_engines(engines);
  };

  auto engine = create(std::move(opts));
  ASSERT_TRUE(engine) << engine.error().message();
  // The whole sequence is compared, so a new or moved step has to be entered here.
  // FailedBackgroundRuntimeLeavesNoLoopBehind also leans on ingestion_pipeline standing directly
  // before background_runtime.
  const std::vector<std::string> expected = {
      "app_data_dir",      "db_handle",         "model_lock",     "llm_engine",       "embedding_engine",
      "siglip_engine",     "clap_engine",       "transcription_engine", "vision_engine", "chat_engine",
      "face_detector",     "transnet_engine",   "model_manager",  "app_handle",       "resource_manager",
      "frame_cache",       "orchestrator",      "clustering_engine", "ai_services",    "ingestion_pipeline",
      "background_runtime", "library_hold", "queue_worker",     "scanner",        "text_list",        "auto_unload_loop",
      "register_engines",  "repair_worker"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(pipelines_built_, 1);

  ASSERT_EQ(unload_sets.size(), 1u);
  EXPECT_EQ(unload_sets[0].transnet, nullptr);
  EXPECT_EQ(unload_sets[0].siglip, (*engine)->siglip_engine());
  EXPECT_EQ(unload_sets[0].chat, (*engine)->chat_engine());
  ASSERT_EQ(registered_sets.size(), 1u);
  EXPECT_EQ(registered_sets[0].transnet, (*engine)->transnet_engine());
  EXPECT_EQ(registered_sets[0].face, (*engine)->face_detector());

  // The queue worker's loop runs on the background runtime (no thread of its
  // own): its first pass publishes the queue statistics.
  EXPECT_TRUE(testing::eventually([&] { return !events_->events_named("ingestion-queue-stats").empty(); }));
  EXPECT_EQ(threads_named("zarvo-queue-wor"), 0u);
  EXPECT_EQ(settled_threads_named("idle-unload", 1), 1u);
  EXPECT_EQ(settled_threads_named("zarvo-repair-wo", 1), 1u);
  EXPECT_EQ((*engine)->frame_cache()->limit(), 50u);
  EXPECT_EQ((*engine)->frame_cache()->size(), 0u);
  EXPECT_TRUE((*engine)->text_list()->get().empty());
  EXPECT_NE((*engine)->repair_worker(), nullptr);

  // The number of these threads is left open, but at least one must exist now, or the zero after
  // disposal would prove nothing.
  EXPECT_GE(threads_named("zarvo-bg"), 1u);
  EXPECT_TRUE(dispose_zarvo_engine_and_wait(std::move(*engine)));
  // Joined, not merely told to stop: none is left once the wait returns.
  EXPECT_EQ(threads_named("zarvo-bg"), 0u);
  EXPECT_EQ(threads_named("zarvo-bg-runtim"), 0u);
  EXPECT_EQ(threads_named("zarvo-queue-wor"), 0u);
  EXPECT_EQ(threads_named("idle-unload"), 0u);
  EXPECT_EQ(threads_named("zarvo-repair-wo"), 0u);
}

// A run killed with its process leaves its video 'pending' for good unless
// a later start settles it; a run of a live process must be left alone, and
// nothing is settled while another process holds the library.
TEST_F(EngineTest, StartSettlesTheRunsOfDeadProcessesOnly) {
  auto pool = db_.get_runtime()->write_pool;
  auto status = [&] { return pool.fetch_scalar<std::string>("SELECT status FROM videos WHERE id = 'v1'").value_or("?"); };
  // v1 gets no owner row, so nothing tells who ran it; v2 below is tied to a process that has
  // ended.
  ASSERT_TRUE(pool.execute("INSERT INTO videos (id, file_path, file_name, status) VALUES ('v1', '/v1', 'v1.mp4', 'pending')"));
  // Its runner is known to have been killed, yet beside a live holder it waits.
  ASSERT_TRUE(pool.execute("INSERT INTO videos (id, file_path, file_name, status) VALUES ('v2', '/v2', 'v2.mp4', 'pending')"));
  ASSERT_TRUE(pool.execute("INSERT INTO video_run_owners (video_id, process) VALUES ('v2', ?)",
                           queue::testing::ended_process().text()));
  {
    // Stands in for another user of the library. Leaving this block releases the engine and then
    // drops the hold, so the second start finds the library free.
    auto live = LibraryHold::acquire(dir_ / "library.db");
    ASSERT_TRUE(live) << live.error().message();
    ASSERT_TRUE(live->share());
    auto engine = create(options());
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(status(), "pending");
    EXPECT_EQ(pool.fetch_scalar<std::string>("SELECT status FROM videos WHERE id = 'v2'").value_or("?"), "pending");
    ASSERT_TRUE(dispose_zarvo_engine_and_wait(std::move(*engine)));
  }
  auto engine = create(options());
  ASSERT_TRUE(engine) << engine.error().message();
  // Read without polling: the settling is over by the time create returns.
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(pool.fetch_scalar<std::string>("SELECT status FROM videos WHERE id = 'v2'").value_or("?"), "failed");
}

TEST_F(EngineTest, FailedBackgroundRuntimeLeavesNoLoopBehind) {
  std::vector<std::string> steps;
  bool unload_started = false;
  auto opts = options();
  opts.on_step = [&](std::string_view step) { steps.emplace_back(step); };
  opts.make_background_runtime = []() -> Result<ingestion::scheduler::BackgroundRuntime> {
    return make_error("failed to build background runtime: no threads", ErrorKind::kUnavailable);
  };
  opts.start_auto_unload_loop = [&](const runtime::ResourceManager& manager, runtime::EngineSet engines) {
    unload_started = true;
    return manager.start_auto_unload_loop(std::move(engines));
  };

  auto engine = create(std::move(opts));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "failed to build background runtime: no threads");
  // A step is reported once it has succeeded, so the failed background_runtime is not in the list.
  EXPECT_EQ(steps.back(), "ingestion_pipeline");
  EXPECT_FALSE(unload_started);
  EXPECT_EQ(threads_named("zarvo-queue-wor"), 0u);
  EXPECT_EQ(threads_named("idle-unload"), 0u);
  EXPECT_EQ(threads_named("zarvo-repair-wo"), 0u);
}

TEST_F(EngineTest, MissingWiringIsRefused) {
  auto no_pipeline = create(ZarvoEngineOptions{});
  ASSERT_FALSE(no_pipeline);
  EXPECT_EQ(no_pipeline.error().kind(), ErrorKind::kInvalidInput);

  // This handle has a data directory but no published database; passing a write pool does not make
  // up for that.
  platform::shell::AppHandle bare = platform::shell::AppHandle::for_test({.app_data = dir_ / "bare"});
  auto no_database = ZarvoEngine::create(bare, db_.get_runtime()->write_pool, options());
  ASSERT_FALSE(no_database);
  EXPECT_EQ(no_database.error().kind(), ErrorKind::kNotFound);

  // The reverse: a database but no data directory. app_data_dir is the first step, so not even one
  // is reported.
  platform::shell::AppHandle no_dirs = platform::shell::AppHandle::for_test({});
  no_dirs.manage(std::make_shared<db::DbState>(db_));
  std::vector<std::string> steps;
  auto opts = options();
  opts.on_step = [&](std::string_view step) { steps.emplace_back(step); };
  auto no_data_dir = ZarvoEngine::create(no_dirs, db_.get_runtime()->write_pool, std::move(opts));
  ASSERT_FALSE(no_data_dir);
  EXPECT_TRUE(steps.empty());
}

// The model store gets the catalog with the digest override file applied; a
// broken override file stops the composition instead of being ignored.
TEST_F(EngineTest, DigestOverrideFileIsAppliedOrRefused) {
  const auto file = dir_ / "overrides.json";
  testing::write_file(file, "{ not json");
  ::setenv("ZARVO_MODEL_DIGEST_OVERRIDES", file.c_str(), 1);
  auto refused = create(options());
  ::unsetenv("ZARVO_MODEL_DIGEST_OVERRIDES");
  // The variable belongs to the whole process, so it is cleared before the first ASSERT, which
  // could leave the test early and pass it on to later ones.
  ASSERT_FALSE(refused);
  EXPECT_EQ(pipelines_built_, 0);

  auto built = create(options());
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(dispose_zarvo_engine_and_wait(std::move(*built)));
}

TEST_F(EngineTest, DisposalLeavesNoThreadBehind) {
  // The first engine of the process also starts the process-wide pools.
  auto warm = create(options());
  ASSERT_TRUE(warm) << warm.error().message();
  ASSERT_TRUE(dispose_zarvo_engine_and_wait(std::move(*warm)));
  // Taken after a full build and disposal, so that threads which stay for the life of the process
  // are in both snapshots.
  const auto before = thread_names();

  auto engine = create(options());
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_GT(thread_names().size(), before.size());
  // With two references the first disposal drops one and returns false, and the engine lives on;
  // the second gets the last one and returns true.
  std::shared_ptr<ZarvoEngine> extra = *engine;
  EXPECT_FALSE(dispose_zarvo_engine_and_wait(std::move(*engine)));  // still held here
  EXPECT_TRUE(dispose_zarvo_engine_and_wait(std::move(extra)));
  // Threads of the engine may still be on their way out of the kernel's list.
  auto after = thread_names();
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       after != before && std::chrono::steady_clock::now() < give_up; after = thread_names()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(after.size(), before.size()) << fmt::format("before: {}\nafter: {}", fmt::join(before, ","), fmt::join(after, ","));

  EXPECT_FALSE(dispose_zarvo_engine_and_wait(nullptr));
  dispose_zarvo_engine(nullptr);
}

TEST_F(EngineTest, DisposeReleasesOffTheCallingThread) {
  auto engine = create(options());
  ASSERT_TRUE(engine) << engine.error().message();
  // A weak pointer watches without keeping the engine alive. It expires when the last reference
  // goes, which is before the destructor has finished, so this shows release and not the end of
  // teardown.
  std::weak_ptr<ZarvoEngine> watched = *engine;
  dispose_zarvo_engine(std::move(*engine));
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!watched.expired() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watched.expired());
}

TEST_F(EngineTest, StateSlotDisposesTheReplacedEngineOnceOutsideItsLock) {
  std::mutex mu;
  std::vector<std::shared_ptr<ZarvoEngine>> disposed;  // guarded by mu
  std::shared_ptr<ZarvoEngineState> state;
  state = std::make_shared<ZarvoEngineState>([&](std::shared_ptr<ZarvoEngine> engine) {
    // Reading the slot from another thread only finishes once the installer
    // no longer holds the lock.
    auto reader = std::async(std::launch::async, [&] { return state->try_get(); });
    // If install still held the lock, the read could not finish in time and this check would fail;
    // without the bound the disposer would wait for ever.
    EXPECT_EQ(reader.wait_for(30s), std::future_status::ready);
    std::lock_guard lock(mu);
    // Null is passed over, so the list holds real engines whether or not the first install calls
    // the disposer.
    if (engine) disposed.push_back(std::move(engine));
  });
  EXPECT_EQ(state->try_get(), nullptr);

  auto first = create(options());
  auto second = create(options());
  ASSERT_TRUE(first && second);
  state->install(*first);
  EXPECT_TRUE(disposed.empty());
  EXPECT_EQ(state->get(), *first);

  state->install(*second);
  ASSERT_EQ(disposed.size(), 1u);
  EXPECT_EQ(disposed[0], *first);
  EXPECT_EQ(state->get(), *second);

  // A copy shares the slot.
  const ZarvoEngineState copy = *state;
  EXPECT_EQ(copy.take(), *second);
  EXPECT_EQ(state->try_get(), nullptr);
  // Frees the first engine here. The slot was emptied above, so second is the last reference to
  // its engine and the waiting disposal returns true.
  disposed.clear();
  first->reset();
  EXPECT_TRUE(dispose_zarvo_engine_and_wait(std::move(*second)));
}

TEST(EngineStateDeathTest, EmptySlotAborts) {
#if defined(__SANITIZE_ADDRESS__)
  // The re-executed child never starts under the address sanitizer here.
  GTEST_SKIP() << "death tests hang under the address sanitizer";
#endif
  // The threadsafe style runs the test binary anew for the child instead of carrying on from a
  // fork, which matters in a process where other tests may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ZarvoEngineState state;
  EXPECT_DEATH((void)state.get(), "ZarvoEngineState must be initialized");
}

}  // namespace
}  // namespace zarvo::engine
