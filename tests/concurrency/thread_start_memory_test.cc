// What a thread of ours registers with the C library when it starts and
// names itself: no destructor of a thread_local. glibc takes an allocation
// for each such registration and aborts the whole process when that fails
// ("failed to register TLS destructor: out of memory"), which no caller can
// catch; under an address-space limit that was how a run ended.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/console.h"
#include "concurrency/thread.h"

namespace {

std::atomic<int> g_registrations{0};
thread_local bool t_counted = false;

}  // namespace

// Seen first by the C++ runtime, which registers every thread_local's
// destructor through it; counts the calls of threads that ask to be counted
// and passes every call on to the C library.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
  using Impl = int (*)(void (*)(void*), void*, void*);
  static const Impl next = reinterpret_cast<Impl>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  if (t_counted) g_registrations.fetch_add(1);
  return next(destructor, object, dso);
}

namespace zarvo::concurrency {
namespace {

TEST(ThreadStartMemoryTest, ANamedThreadThatWritesToTheConsoleRegistersNoThreadLocalDestructor) {
  g_registrations.store(0);
  std::string seen;
  auto started = start_thread({"zarvo-counted", 0}, [&seen] {
    t_counted = true;
    set_current_thread_name("zarvo-counted-again-with-a-long-name");
    seen = current_thread_name();
    base::console_out().flush();
    base::console_err().flush();
  });
  ASSERT_TRUE(started) << started.error().message();
  started->join();
  EXPECT_EQ(seen, "zarvo-counted-again-with-a-long-name");
  EXPECT_EQ(g_registrations.load(), 0);
}

// The counting itself works: a thread_local std::string registers one.
TEST(ThreadStartMemoryTest, AThreadLocalStringRegistersItsDestructor) {
  g_registrations.store(0);
  auto started = start_thread({"zarvo-counted", 0}, [] {
    t_counted = true;
    thread_local std::string text;
    text = "a thread_local with a destructor";
  });
  ASSERT_TRUE(started) << started.error().message();
  started->join();
  EXPECT_EQ(g_registrations.load(), 1);
}

}  // namespace
}  // namespace zarvo::concurrency
