// Scheduling priority of threads. Linux keeps the niceness and the disk I/O
// class per thread, and a new thread (or child process) starts with its
// creator's. A pool or helper thread that serves the whole process but was
// first started from a background thread (nice 19, idle I/O) would run all
// its later work, interactive work included, at background priority; an
// unprivileged thread cannot raise itself back. Such threads are therefore
// created by one thread kept at the process's normal priority.
#pragma once

#include <functional>

#include "base/result.h"

namespace zarvo::concurrency {

enum class ThreadPriority {
  kInherit,  // the creating thread's, as the system does
  kNormal,   // the process's normal priority, whoever creates the thread
};

// One thread's niceness and ioprio value (class << 13 | level).
struct PriorityLevel {
  int nice = 0;
  int ioprio = 0;
  friend bool operator==(const PriorityLevel&, const PriorityLevel&) = default;
};

inline constexpr int kIoprioClassShift = 13;
inline constexpr int kIoprioClassBestEffort = 2;
inline constexpr int kIoprioClassIdle = 3;

// The background level: nice 19 with idle-class disk I/O.
inline constexpr PriorityLevel kBackgroundPriority{19, kIoprioClassIdle << kIoprioClassShift};

// The calling thread's level.
PriorityLevel current_thread_priority();
// The level of thread `tid` of this process, read from the system.
Result<PriorityLevel> thread_priority(int tid);

// Sets the calling thread's level. Advice only: the system refuses to raise
// an unprivileged thread, which then keeps its level. Makes system calls
// alone, so a forked child may call it before exec.
void set_current_thread_priority(PriorityLevel level) noexcept;

// Starts the normal-priority thread now, from the calling thread. Call it
// before any thread of the process lowers itself (the background runtime
// does), so the thread is created at normal priority. Started later, it
// takes the process's first thread's level where the system allows.
void prepare_normal_priority_threads();

// Runs `fn` on the normal-priority thread and returns when it has run;
// threads and processes it creates start at normal priority. Keep `fn`
// short: every such creation in the process waits its turn.
Status run_at_normal_priority(const std::function<void()>& fn);

}  // namespace zarvo::concurrency
