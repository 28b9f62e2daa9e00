#include "media/ffmpeg_log.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/log.h>
}

#include "base/log.h"

// While armed, every allocation of this thread fails as when memory runs
// out. The replacement serves the whole test program; unarmed it is malloc.
namespace {
thread_local bool g_allocations_fail = false;
}  // namespace

// Counts, on threads that ask for it, the destructors registered to run at
// a thread's exit (a thread_local with a destructor does that on its first
// use), and registers them as glibc does. glibc aborts the process ("failed
// to register TLS destructor") when that registration cannot allocate.
namespace {
thread_local bool g_count_exit_destructors = false;
std::atomic<int> g_exit_destructors{0};
}  // namespace

extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  if (g_count_exit_destructors) g_exit_destructors.fetch_add(1);
  return next(destructor, object, dso);
}

void* operator new(std::size_t size) {
  void* block = g_allocations_fail ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace zarvo::media {
namespace {

constexpr const char* kTarget = "app_lib::ingestion::runtime::optimized_pipeline";

TEST(FfmpegLogTest, LinesGoThroughTheLoggingLayerNotStderr) {
  route_ffmpeg_log();
  base::ScopedLogCapture capture(spdlog::level::trace);
  AVFilterGraph* graph = avfilter_graph_alloc();
  ASSERT_NE(graph, nullptr);

  ::testing::internal::CaptureStderr();
  // A line written in two calls, as FFmpeg's filters do at times, with the
  // context's prefix on its first part only.
  av_log(graph, AV_LOG_WARNING, "lavfi.scd.score: %.3f, ", 12.5);
  av_log(graph, AV_LOG_WARNING, "lavfi.scd.time: %d\n", 4);
  av_log(nullptr, AV_LOG_ERROR, "decode error %d\n", 7);
  av_log(nullptr, AV_LOG_INFO, "a note\n");
  av_log(nullptr, AV_LOG_DEBUG, "below FFmpeg's level\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  avfilter_graph_free(&graph);

  EXPECT_EQ(err, "");
  std::vector<base::LogRecord> ours;
  for (auto& r : capture.sink().records()) {
    if (r.target == kTarget) ours.push_back(r);
  }
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].level, spdlog::level::warn);
  EXPECT_TRUE(ours[0].message.starts_with("[FFmpeg] [AVFilterGraph @ ")) << ours[0].message;
  EXPECT_TRUE(ours[0].message.ends_with("] lavfi.scd.score: 12.500, lavfi.scd.time: 4")) << ours[0].message;
  EXPECT_EQ(ours[1].level, spdlog::level::err);
  EXPECT_EQ(ours[1].message, "[FFmpeg] decode error 7");
  EXPECT_EQ(ours[2].level, spdlog::level::debug);
  EXPECT_EQ(ours[2].message, "[FFmpeg] a note");
}

// Out of memory inside the callback: the line is dropped, nothing is thrown
// through FFmpeg's C frames, and later lines are logged again.
TEST(FfmpegLogDeathTest, RunningOutOfMemoryInTheCallbackThrowsNothing) {
  route_ffmpeg_log();
  EXPECT_EXIT(
      {
        base::ScopedLogCapture capture(spdlog::level::trace);
        const std::string long_line(200, 'x');
        g_allocations_fail = true;
        av_log(nullptr, AV_LOG_ERROR, "%s ", long_line.c_str());
        av_log(nullptr, AV_LOG_ERROR, "lost %s\n", long_line.c_str());
        g_allocations_fail = false;
        av_log(nullptr, AV_LOG_ERROR, "after\n");
        bool after = false;
        for (auto& r : capture.sink().records()) after = after || r.message == "[FFmpeg] after";
        std::exit(after ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A thread's first line (FFmpeg logs from its own decoder threads) needs
// nothing that can fail on first use in that thread: no destructor is
// registered for its exit.
TEST(FfmpegLogTest, AThreadsFirstLineRegistersNothingForItsExit) {
  route_ffmpeg_log();
  base::ScopedLogCapture capture(spdlog::level::trace);
  {
    // The counter sees itself: the test's own thread_local with a
    // destructor registers one.
    std::thread probe([] {
      g_count_exit_destructors = true;
      thread_local std::string registered("a thread_local with a destructor");
      (void)registered.size();
    });
    probe.join();
    ASSERT_EQ(g_exit_destructors.exchange(0), 1) << "the registration is not seen";
  }
  std::thread decoder_thread([] {
    g_count_exit_destructors = true;
    av_log(nullptr, AV_LOG_ERROR, "first line of a decoder thread, ");
    av_log(nullptr, AV_LOG_ERROR, "ended %d\n", 1);
  });
  decoder_thread.join();
  EXPECT_EQ(g_exit_destructors.load(), 0);
  bool logged = false;
  for (auto& r : capture.sink().records()) {
    logged = logged || r.message == "[FFmpeg] first line of a decoder thread, ended 1";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zarvo::media
