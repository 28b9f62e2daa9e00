#include "concurrency/thread.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"

namespace zarvo::concurrency {
namespace {

thread_local std::string t_thread_name;

struct StartArgs {
  std::string name;
  std::move_only_function<void()> fn;
};

void report_escaped_failure(std::string_view what) {
  const std::string& name = current_thread_name();
  ZARVO_ERROR("zarvo::concurrency::thread", "thread '{}' failed: {}", name.empty() ? "<unnamed>" : name,
              what);
}

void* thread_main(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  if (!args->name.empty()) set_current_thread_name(args->name);
  try {
    args->fn();
  } catch (const std::exception& e) {
    report_escaped_failure(e.what());
  } catch (...) {
    report_escaped_failure("unknown exception");
  }
  return nullptr;
}

Error thread_error(std::string_view what, std::string_view name, int code) {
  return Error(fmt::format("failed to {} thread '{}': {}", what, name, std::strerror(code)),
               ErrorKind::kInternal);
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kMaxOsThreadNameBytes) return std::string(name);
  std::size_t cut = kMaxOsThreadNameBytes;
  // Step back over UTF-8 continuation bytes so the cut lands on a boundary.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return t_thread_name; }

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
  auto args = std::make_unique<StartArgs>(StartArgs{options.name, std::move(fn)});
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &thread_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(thread_error("start", options.name, rc));
  args.release();  // owned by the new thread now
  return Thread(handle);
}

Status spawn_detached(ThreadOptions options, std::move_only_function<void()> fn) {
  ZARVO_ASSIGN_OR_RETURN(Thread thread, start_thread(std::move(options), std::move(fn)));
  thread.detach();
  return ok();
}

}  // namespace zarvo::concurrency
