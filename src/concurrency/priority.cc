#include "concurrency/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "concurrency/thread.h"

namespace zarvo::concurrency {
namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;

constexpr const char* kNormalPriorityThreadName = "zarvo-normal-prio";

// The thread that creates every kNormal thread and the process spawner's
// thread. It lives as long as the process (as the process spawner does) and
// is never stopped, so a creation late at exit still finds it.
class NormalPriorityThread {
 public:
  static NormalPriorityThread* get() {
    static NormalPriorityThread* const instance = start();
    return instance;
  }

  Status run(const std::function<void()>& fn) {
    if (t_is_normal_priority_thread) {
      fn();
      return ok();
    }
    Job job{&fn};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return ok();
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;  // guarded by mu_
  };

  static NormalPriorityThread* start() {
    auto* self = new NormalPriorityThread();
    auto thread = start_thread({kNormalPriorityThreadName, 0}, [self] { self->loop(); });
    if (!thread) {
      delete self;
      return nullptr;
    }
    thread->detach();
    return self;
  }

  void loop() {
    t_is_normal_priority_thread = true;
    // Created late from a lowered thread, it takes the first thread's level
    // back where the system allows it.
    const auto main_tid = static_cast<int>(::getpid());
    if (auto main_level = thread_priority(main_tid); main_level && *main_level != current_thread_priority()) {
      set_current_thread_priority(*main_level);
    }
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  static thread_local bool t_is_normal_priority_thread;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;  // guarded by mu_
};

thread_local bool NormalPriorityThread::t_is_normal_priority_thread = false;

}  // namespace

PriorityLevel current_thread_priority() {
  return thread_priority(static_cast<int>(::syscall(SYS_gettid))).value_or(PriorityLevel{});
}

Result<PriorityLevel> thread_priority(int tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) {
    return make_errorf(ErrorKind::kIo, "failed to read the niceness of thread {}: {}", tid,
                       std::strerror(errno));
  }
  const long ioprio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
  if (ioprio < 0) {
    return make_errorf(ErrorKind::kIo, "failed to read the I/O priority of thread {}: {}", tid,
                       std::strerror(errno));
  }
  return PriorityLevel{nice, static_cast<int>(ioprio)};
}

void set_current_thread_priority(PriorityLevel level) noexcept {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, level.nice);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, level.ioprio);
}

void prepare_normal_priority_threads() { (void)NormalPriorityThread::get(); }

Status run_at_normal_priority(const std::function<void()>& fn) {
  NormalPriorityThread* thread = NormalPriorityThread::get();
  if (thread == nullptr) {
    return make_error("failed to start the normal-priority thread", ErrorKind::kInternal);
  }
  return thread->run(fn);
}

}  // namespace zarvo::concurrency
