// The background runtime: worker count, thread names and stacks, and being
// dropped from one of its own workers.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/tensor/parallel.h"
#include "concurrency/blocking_pool.h"
#include "concurrency/thread.h"
#include "ingestion/scheduler/background_runtime.h"
#include "platform/process/command.h"
#include "support/priority_probe.h"

namespace zarvo::ingestion::scheduler {
namespace {

using namespace std::chrono_literals;

// Checks the background runtime from inside its own workers and from outside through the kernel's
// view of threads and processes. Jobs report facts back through promises, and the test thread
// compares them with the expected name, stack and priority. The priority test keeps threads and
// tools alive until they have been inspected, then releases them. The last tests cover dropping
// the runtime on one of its own workers and the length limit on thread names.
struct WorkerFacts {
  std::string name;
  std::string os_name;
  std::size_t stack = 0;
  int nice = 0;
};

WorkerFacts facts_of_current_thread() {
  WorkerFacts facts;
  facts.name = concurrency::current_thread_name();
  // Linux keeps at most 15 characters and a terminating zero, so 32 bytes are ample.
  char os_name[32] = {};
  pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
  facts.os_name = os_name;
  errno = 0;
  // On Linux the nice value belongs to a thread, so the kernel's thread id is passed; the process
  // id would give the main thread's value instead.
  facts.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  pthread_attr_t attr;
  // The call fills attr with resources of its own, so it is destroyed after a successful read. On
  // failure the stack stays 0, which cannot match the expected size.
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
  // Half is rounded down, 7 giving 3, and never goes below one: 1 and 0 processors, as well as an
  // unknown count, give one worker.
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
    // The wait is bounded so that a job that never runs fails the test instead of hanging it.
    ASSERT_EQ(facts.wait_for(10s), std::future_status::ready);
    const WorkerFacts got = facts.get();
    EXPECT_EQ(got.name, "zarvo-bg");
    EXPECT_EQ(got.os_name, "zarvo-bg");
    EXPECT_EQ(got.stack, 16u * 1024 * 1024);
    // 19 is the weakest nice value Linux has.
    EXPECT_EQ(got.nice, 19) << "workers run at the lowest CPU priority";
  }
}

// Threads of this process whose OS name is `name`.
std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) found.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return found;
}

// A job is often the first to use what the whole process shares: the
// blocking pool, the tensor workers, the process spawner. What it starts
// that way serves interactive work later and must run at normal priority;
// the job's own threads and tools stay in the background.
TEST(BackgroundRuntime, WhatAJobStartsForEveryoneRunsAtNormalPriority) {
  using testing::seen_process_priority;
  using testing::seen_thread_priority;
  auto runtime = BackgroundRuntime::create(2);
  ASSERT_TRUE(runtime) << runtime.error().message();

  constexpr int kBlockingTasks = 4;
  // Holds the started threads in place until their priorities are read, since a thread that has
  // ended can no longer be inspected by its id.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct JobSaw {
    pid_t job = 0;
    pid_t own_thread = 0;
    std::vector<pid_t> blocking;
    std::optional<platform::process::Child> own_tool;
    std::string failure;
  };
  std::promise<JobSaw> outcome;
  auto saw = outcome.get_future();
  // These live outside the job because the threads and tasks outlast it: the job finishes while
  // they still wait for release.
  std::optional<concurrency::Thread> own_thread;
  std::vector<concurrency::TaskHandle<void>> blocking;
  ASSERT_TRUE(runtime->spawn([&] {
    JobSaw job;
    job.job = testing::current_tid();
    std::promise<pid_t> own_tid;
    auto started = concurrency::start_thread({"job-own", 0}, [&own_tid, released] {
      own_tid.set_value(testing::current_tid());
      released.wait();
    });
    if (!started) job.failure = started.error().message();
    if (started) {
      own_thread.emplace(std::move(*started));
      // The thread id is collected before own_tid goes out of scope, as the new thread writes to
      // it by reference.
      job.own_thread = own_tid.get_future().get();
    }
    // Tasks that all wait at once make the pool start threads for them here.
    std::vector<std::future<pid_t>> tids;
    // Sized once up front, since the tasks hold a reference to the vector and a later growth would
    // move the promises under them.
    std::vector<std::promise<pid_t>> tid_promises(kBlockingTasks);
    for (auto& p : tid_promises) tids.push_back(p.get_future());
    for (int i = 0; i < kBlockingTasks; ++i) {
      blocking.push_back(concurrency::spawn_blocking([&tid_promises, i, released] {
        tid_promises[static_cast<std::size_t>(i)].set_value(testing::current_tid());
        released.wait();
      }));
    }
    // Getting all four ids proves that four tasks run at once. None can finish before release, so
    // no pool thread can serve two of them.
    for (auto& f : tids) job.blocking.push_back(f.get());
    std::vector<int> sums(64, 0);
    // Run for its side effect, bringing up the shared tensor workers from a background job. Each
    // index writes its own element, so the calls need no lock.
    ai::tensor::parallel_for(sums.size(), [&sums](std::size_t i) { sums[i] = static_cast<int>(i); });
    auto tool = platform::process::Command("sleep").arg("30").spawn();
    if (tool) {
      job.own_tool.emplace(std::move(*tool));
    } else {
      job.failure = tool.error().message();
    }
    // The report is sent last, once the shared helpers have been used, so the test thread looks at
    // them only after the job had its chance to lower their priority.
    outcome.set_value(std::move(job));
  }));
  ASSERT_EQ(saw.wait_for(30s), std::future_status::ready);
  JobSaw job = saw.get();
  ASSERT_EQ(job.failure, "");
  // A tool started later for interactive work, after the job started one.
  auto interactive_tool = platform::process::Command("sleep").arg("30").spawn();
  ASSERT_TRUE(interactive_tool) << interactive_tool.error().message();

  EXPECT_TRUE(seen_thread_priority(job.job).background()) << testing::describe(seen_thread_priority(job.job));
  EXPECT_TRUE(seen_thread_priority(job.own_thread).background())
      << "a thread the job starts for itself: " << testing::describe(seen_thread_priority(job.own_thread));
  ASSERT_TRUE(job.own_tool);
  EXPECT_TRUE(seen_process_priority(job.own_tool->pid()).background())
      << "a tool the job starts for itself: " << testing::describe(seen_process_priority(job.own_tool->pid()));
  for (pid_t tid : job.blocking) {
    EXPECT_TRUE(seen_thread_priority(tid).normal())
        << "blocking pool thread " << tid << ": " << testing::describe(seen_thread_priority(tid));
  }
  const auto tensor_workers = threads_named("zarvo-tensor");
  // With a single tensor thread there may be no separate workers to find, so an empty list is
  // accepted in that case.
  if (ai::tensor::parallel_threads() > 1) {
    EXPECT_FALSE(tensor_workers.empty());
  }
  for (pid_t tid : tensor_workers) {
    EXPECT_TRUE(seen_thread_priority(tid).normal())
        << "tensor worker " << tid << ": " << testing::describe(seen_thread_priority(tid));
  }
  EXPECT_TRUE(seen_process_priority(interactive_tool->pid()).normal())
      << "a later interactive tool: " << testing::describe(seen_process_priority(interactive_tool->pid()));

  // Release comes before the waits: the blocking tasks sit on this future, and waiting for them
  // first would never end.
  release.set_value();
  for (auto& handle : blocking) (void)handle.wait();
  own_thread.reset();
}

TEST(BackgroundRuntime, DroppedFromItsOwnWorkerWithoutDeadlock) {
  auto runtime = BackgroundRuntime::create(4);
  ASSERT_TRUE(runtime);
  // The shared pointer lets the task and the test reach the same optional, so the task can empty
  // it and destroy the runtime while its own copy of the pointer stays valid.
  auto last = std::make_shared<std::optional<BackgroundRuntime>>(std::move(*runtime));
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::promise<void> dropped;
  auto done = dropped.get_future();
  // The task holds the only handle; it drops it on the runtime's own worker.
  ASSERT_TRUE((*last)->spawn([last, gate, &dropped] {
    // The gate keeps the worker from destroying the runtime while the test thread is still inside
    // spawn on it.
    gate.wait();
    // The runtime is destroyed here, on one of its own workers. A destructor that joined its
    // threads directly would wait for the thread it runs on.
    last->reset();
    dropped.set_value();
  }));
  last.reset();
  go.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the drop blocked its own worker";
}

TEST(BackgroundRuntime, ThreadNameOfTheDropThreadFitsTheKernel) {
  // The name is cut to the 15 characters Linux allows, so the expected text ends in the middle of
  // a word.
  EXPECT_EQ(concurrency::os_thread_name(kBackgroundDropThreadName), "zarvo-bg-runtim");
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
