#include "platform/process/spawner.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>

#include <fmt/format.h>

#include "concurrency/thread.h"
#include "platform/process/os_error.h"

namespace zarvo::platform::process::detail {
namespace {

class Spawner {
 public:
  // The thread runs until the process ends and is never joined: its end
  // would send every child the parent-death signal. The object is never
  // destroyed, so no exit-time destructor races a late spawn. Children
  // start at the spawner's priority unless they set their own, so it runs
  // at normal priority, not at that of a background thread that happens to
  // fork first.
  static Result<Spawner*> start() {
    auto spawner = std::make_unique<Spawner>();
    // The thread is created with every signal blocked and keeps them blocked,
    // so no handler of ours ever runs in it or in a child before exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto thread = concurrency::start_thread(
        concurrency::ThreadOptions{.name = "proc-spawner", .priority = concurrency::ThreadPriority::kNormal},
        [raw = spawner.get()] { raw->run(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!thread) {
      return std::unexpected(Error(fmt::format("failed to start the process spawner thread: {}",
                                               thread.error().message()),
                                   ErrorKind::kInternal));
    }
    thread->detach();
    return spawner.release();
  }

  Result<pid_t> fork_child(const std::function<void()>& child_main) {
    Job job{&child_main};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    if (job.pid < 0) return std::unexpected(os_error(job.fork_errno));
    return job.pid;
  }

 private:
  struct Job {
    const std::function<void()>* child_main;
    pid_t pid = -1;
    int fork_errno = 0;
    bool done = false;  // guarded by mu_
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      // Forking under the lock is fine: the child never touches it.
      const pid_t pid = ::fork();
      if (pid == 0) {
        (*job->child_main)();
        ::_exit(127);
      }
      job->pid = pid;
      job->fork_errno = pid < 0 ? errno : 0;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;  // guarded by mu_
};

}  // namespace

Result<pid_t> fork_on_spawner_thread(const std::function<void()>& child_main) {
  // A spawner that could not start (memory or threads ran out) is tried
  // again on the next spawn rather than failing every later one.
  static std::mutex start_mu;
  static Spawner* spawner = nullptr;  // guarded by start_mu; never destroyed
  Spawner* started = nullptr;
  {
    std::lock_guard lock(start_mu);
    if (spawner == nullptr) {
      ZARVO_ASSIGN_OR_RETURN(spawner, Spawner::start());
    }
    started = spawner;
  }
  return started->fork_child(child_main);
}

}  // namespace zarvo::platform::process::detail
