// Named threads with a chosen stack size, over pthreads.
// The OS name is cut to the 15 bytes Linux keeps; the full name stays
// available to logs and error texts through current_thread_name().
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/priority.h"

namespace zarvo::concurrency {

struct ThreadOptions {
  std::string name;
  std::size_t stack_size = 0;  // bytes; 0 keeps the system default
  // kNormal for threads that serve the whole process (pools, helpers).
  ThreadPriority priority = ThreadPriority::kInherit;
};

// The longest name the kernel stores for a thread, without the terminator.
inline constexpr std::size_t kMaxOsThreadNameBytes = 15;

// `name` cut to kMaxOsThreadNameBytes without splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Names the calling thread: full name for current_thread_name(), cut name
// for the OS.
void set_current_thread_name(std::string_view name);
// The full name given to this thread, or "" when it was never named.
const std::string& current_thread_name();

// A joinable thread; destroying a still-joinable Thread joins it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();
  // True when called on this thread itself.
  bool is_current() const;

 private:
  friend Result<Thread> start_thread(ThreadOptions options, std::move_only_function<void()> fn);
  explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `fn` on a new thread named and sized as `options` say. An exception
// escaping `fn` is caught and reported on stderr with the thread's name.
// A thread whose first allocation fails does not run `fn`, and the start
// fails with "out of memory".
Result<Thread> start_thread(ThreadOptions options, std::move_only_function<void()> fn);

// A named thread nobody joins; it ends when `fn` returns.
Status spawn_detached(ThreadOptions options, std::move_only_function<void()> fn);
inline Status spawn_detached(std::string name, std::move_only_function<void()> fn) {
  return spawn_detached(ThreadOptions{std::move(name), 0}, std::move(fn));
}

}  // namespace zarvo::concurrency
