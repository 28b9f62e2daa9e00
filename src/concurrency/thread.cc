#include "concurrency/thread.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/thread_slot.h"

namespace zarvo::concurrency {
namespace {

// The full name of each named thread. Not a thread_local std::string:
// glibc aborts the process when it cannot register the destructor of one
// (base/thread_slot.h), which a thread's first naming did when memory ran
// out under an address-space limit.
base::ThreadSlot<std::string>& thread_names() {
  static base::ThreadSlot<std::string> slot;
  return slot;
}

// How a new thread's start went, told to the thread that started it.
enum class StartState : int { kWaiting, kRunning, kOutOfMemory };

struct StartArgs {
  std::string name;
  std::move_only_function<void()> fn;
  // On the starter's stack; the new thread sets it once and never reads it
  // again.
  std::atomic<StartState>* state = nullptr;
};

// Blocks of the size of glibc's record of a thread_local destructor (four
// pointers), taken on a thread's first allocation. That allocation is where
// the allocator takes the thread's first pages from the system; when it
// fails the thread does not run its work, and starting it fails with "out
// of memory", rather than the process aborting at the first thread_local
// with a destructor that a library registers there ("failed to register TLS
// destructor"), which nothing can catch. Held until the thread ends, so
// that its pages stay with the thread for that record.
constexpr std::size_t kStartReserveBytes = 4 * sizeof(void*);

void report_escaped_failure(std::string_view what) {
  const std::string& name = current_thread_name();
  ZARVO_ERROR("zarvo::concurrency::thread", "thread '{}' failed: {}", name.empty() ? "<unnamed>" : name,
              what);
}

void tell_starter(std::atomic<StartState>& state, StartState value) {
  state.store(value, std::memory_order_release);
  state.notify_one();
}

void* thread_main(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  std::atomic<StartState>* const state = std::exchange(args->state, nullptr);
  void* const reserve = std::malloc(kStartReserveBytes);
  if (reserve == nullptr) {
    tell_starter(*state, StartState::kOutOfMemory);
    return nullptr;
  }
  tell_starter(*state, StartState::kRunning);
  if (!args->name.empty()) set_current_thread_name(args->name);
  try {
    args->fn();
  } catch (const std::exception& e) {
    report_escaped_failure(e.what());
  } catch (...) {
    report_escaped_failure("unknown exception");
  }
  args.reset();
  std::free(reserve);
  return nullptr;
}

// The bytes of `name` the OS keeps: at most kMaxOsThreadNameBytes, without
// splitting a UTF-8 sequence.
std::size_t os_thread_name_length(std::string_view name) {
  if (name.size() <= kMaxOsThreadNameBytes) return name.size();
  std::size_t cut = kMaxOsThreadNameBytes;
  // Step back over UTF-8 continuation bytes so the cut lands on a boundary.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

Error thread_error(std::string_view what, std::string_view name, int code) {
  return Error(fmt::format("failed to {} thread '{}': {}", what, name, std::strerror(code)),
               ErrorKind::kInternal);
}

// pthread_create says EAGAIN when the new thread's stack cannot be mapped,
// which under an address-space limit is memory running out.
Error start_error(std::string_view name, int code) {
  if (code == EAGAIN || code == ENOMEM) {
    return Error(fmt::format("failed to start thread '{}': out of memory, or the system's limit of threads "
                             "reached ({})",
                             name, std::strerror(code)),
                 ErrorKind::kInternal);
  }
  return thread_error("start", name, code);
}

}  // namespace

std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, os_thread_name_length(name))); }

void set_current_thread_name(std::string_view name) {
  // When memory has run out the thread keeps its OS name only; nothing that
  // reads the full name depends on it.
  try {
    if (std::string* held = thread_names().get()) held->assign(name);
  } catch (const std::bad_alloc&) {
  }
  char os_name[kMaxOsThreadNameBytes + 1] = {};
  const std::size_t cut = os_thread_name_length(name);
  name.copy(os_name, cut);
  pthread_setname_np(pthread_self(), os_name);
}

const std::string& current_thread_name() {
  static const std::string kUnnamed;
  const std::string* held = thread_names().find();
  return held != nullptr ? *held : kUnnamed;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) join();
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

bool Thread::is_current() const { return joinable_ && pthread_equal(handle_, pthread_self()) != 0; }

Result<Thread> start_thread(ThreadOptions options, std::move_only_function<void()> fn) {
  if (options.priority == ThreadPriority::kNormal) {
    options.priority = ThreadPriority::kInherit;
    std::optional<Result<Thread>> started;
    ZARVO_TRY(run_at_normal_priority(
        [&] { started.emplace(start_thread(std::move(options), std::move(fn))); }));
    return std::move(*started);
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(thread_error("initialise attributes of", options.name, rc));
  }
  if (options.stack_size > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(thread_error("set the stack size of", options.name, rc));
    }
  }
  std::atomic<StartState> state{StartState::kWaiting};
  auto args = std::make_unique<StartArgs>(StartArgs{options.name, std::move(fn), &state});
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &thread_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(start_error(options.name, rc));
  args.release();  // owned by the new thread now
  state.wait(StartState::kWaiting, std::memory_order_acquire);
  if (state.load(std::memory_order_acquire) == StartState::kOutOfMemory) {
    pthread_join(handle, nullptr);
    return std::unexpected(
        Error(fmt::format("failed to start thread '{}': out of memory for its first allocation", options.name),
              ErrorKind::kInternal));
  }
  return Thread(handle);
}

Status spawn_detached(ThreadOptions options, std::move_only_function<void()> fn) {
  ZARVO_ASSIGN_OR_RETURN(Thread thread, start_thread(std::move(options), std::move(fn)));
  thread.detach();
  return ok();
}

}  // namespace zarvo::concurrency
