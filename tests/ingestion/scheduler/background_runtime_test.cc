// The background runtime: worker count, thread names and stacks, and being
// dropped from one of its own workers.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "concurrency/thread.h"
#include "ingestion/scheduler/background_runtime.h"

namespace zarvo::ingestion::scheduler {
namespace {

using namespace std::chrono_literals;

struct WorkerFacts {
  std::string name;
  std::string os_name;
  std::size_t stack = 0;
  int nice = 0;
};

WorkerFacts facts_of_current_thread() {
  WorkerFacts facts;
  facts.name = concurrency::current_thread_name();
  char os_name[32] = {};
  pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
  facts.os_name = os_name;
  errno = 0;
  facts.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &facts.stack);
    pthread_attr_destroy(&attr);
  }
  return facts;
}

TEST(BackgroundRuntime, HalfTheProcessorsAtLeastOne) {
  struct Case {
    std::optional<std::size_t> cpus;
    std::size_t workers;
  };
  for (const Case& c : {Case{1, 1}, Case{10, 5}, Case{7, 3}, Case{0, 1}, Case{std::nullopt, 1}}) {
    EXPECT_EQ(background_worker_count(c.cpus), c.workers);
  }
  for (const Case& c : {Case{1, 1}, Case{10, 5}, Case{7, 3}}) {
    auto runtime = BackgroundRuntime::create(c.cpus);
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(runtime->worker_count(), c.workers);

    std::promise<WorkerFacts> seen;
    auto facts = seen.get_future();
    ASSERT_TRUE(runtime->spawn([&seen] { seen.set_value(facts_of_current_thread()); }));
    ASSERT_EQ(facts.wait_for(10s), std::future_status::ready);
    const WorkerFacts got = facts.get();
    EXPECT_EQ(got.name, "zarvo-bg");
    EXPECT_EQ(got.os_name, "zarvo-bg");
    EXPECT_EQ(got.stack, 16u * 1024 * 1024);
    EXPECT_EQ(got.nice, 19) << "workers run at the lowest CPU priority";
  }
}

TEST(BackgroundRuntime, DroppedFromItsOwnWorkerWithoutDeadlock) {
  auto runtime = BackgroundRuntime::create(4);
  ASSERT_TRUE(runtime);
  auto last = std::make_shared<std::optional<BackgroundRuntime>>(std::move(*runtime));
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::promise<void> dropped;
  auto done = dropped.get_future();
  // The task holds the only handle; it drops it on the runtime's own worker.
  ASSERT_TRUE((*last)->spawn([last, gate, &dropped] {
    gate.wait();
    last->reset();
    dropped.set_value();
  }));
  last.reset();
  go.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the drop blocked its own worker";
}

TEST(BackgroundRuntime, ThreadNameOfTheDropThreadFitsTheKernel) {
  EXPECT_EQ(concurrency::os_thread_name(kBackgroundDropThreadName), "zarvo-bg-runtim");
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
