/*
 * Starts real threads and checks what they report about themselves: the short name the system
 * holds, the full name kept beside it, and the stack size. The values are read on the new thread
 * and sent back through a one-shot channel, so the test thread shares no memory with it. Other
 * tests cover a refused start, joining on destruction and detached threads.
 */
#include "concurrency/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "concurrency/one_shot.h"

namespace zarvo::concurrency {
namespace {

struct SeenFromInside {
  std::string os_name;
  std::string full_name;
  std::size_t stack_size = 0;
};

SeenFromInside look_from_inside() {
  SeenFromInside seen;
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  seen.os_name = buf;
  seen.full_name = current_thread_name();
  pthread_attr_t attr;
  // On failure the size stays 0, which fails the stack size expectation instead of passing by
  // chance.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_destroy(&attr);
  }
  return seen;
}

SeenFromInside run_on_thread(ThreadOptions options) {
  auto [tx, rx] = OneShot<SeenFromInside>::make();
  auto thread = start_thread(std::move(options),
                             [tx = std::move(tx)]() mutable { (void)tx.send(look_from_inside()); });
  EXPECT_TRUE(thread.has_value());
  // recv() blocks until the new thread has sent its findings, so they are complete before the
  // thread object goes out of scope.
  return rx.recv().value();
}

TEST(ThreadNameTest, OsNameIsCutTo15BytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const Case cases[] = {
      {"zarvo-bg", "zarvo-bg"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"zarvo-search-load-video-embeddings", "zarvo-search-lo"},
      // "é" is two bytes at offsets 14-15: it is left out whole.
      {"zarvo-search-q\xC3\xA9ry", "zarvo-search-q"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The 33-byte name keeps its first 15 bytes. In the accented name a cut at 15 would split the
    // two-byte character, so only 14 remain.
    EXPECT_EQ(os_thread_name(c.name), c.os_name) << c.name;
    EXPECT_LE(os_thread_name(c.name).size(), kMaxOsThreadNameBytes);
  }
}

TEST(ThreadTest, NamesTheThreadAndKeepsTheFullName) {
  const SeenFromInside seen = run_on_thread({"zarvo-search-load-video-embeddings", 0});
  EXPECT_EQ(seen.os_name, "zarvo-search-lo");
  EXPECT_EQ(seen.full_name, "zarvo-search-load-video-embeddings");
}

TEST(ThreadTest, HonoursTheStackSize) {
  constexpr std::size_t k16MiB = 16u << 20;
  const SeenFromInside seen = run_on_thread({"zarvo-bg", k16MiB});
  // Above the 8 MiB default; glibc may hand out a larger cached stack.
  EXPECT_GE(seen.stack_size, k16MiB);
}

TEST(ThreadTest, RejectsAStackTooSmallToRun) {
  auto thread = start_thread({"tiny", 1}, [] {});
  ASSERT_FALSE(thread.has_value());
  // The error has to name the thread, so that a failed start can be traced to its caller.
  EXPECT_NE(thread.error().message().find("tiny"), std::string::npos);
}

TEST(ThreadTest, DestructorJoinsAndEscapingExceptionIsContained) {
  std::atomic<bool> ran{false};
  {
    auto thread = start_thread({"thrower", 0}, [&] {
      ran = true;
      throw std::runtime_error("boom");
    });
    ASSERT_TRUE(thread.has_value());
  }
  // The inner scope has ended by now and its destructor has joined the thread, so the flag is
  // final. Reaching this line also shows that the exception did not end the process.
  EXPECT_TRUE(ran.load());
}

TEST(ThreadTest, SpawnDetachedRunsNamed) {
  auto [tx, rx] = OneShot<std::string>::make();
  ASSERT_TRUE(spawn_detached("zarvo-bg-runtime-drop", [tx = std::move(tx)]() mutable {
                (void)tx.send(current_thread_name());
              }).has_value());
  EXPECT_EQ(rx.recv().value(), "zarvo-bg-runtime-drop");
}

}  // namespace
}  // namespace zarvo::concurrency
