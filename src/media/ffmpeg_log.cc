#include "media/ffmpeg_log.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "base/log.h"

namespace zarvo::media {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";
constexpr std::string_view kLinePrefix = "[FFmpeg] ";

// The logger, looked up once when the callback is installed: a lookup in the
// callback could allocate or throw there.
spdlog::logger* g_logger = nullptr;

spdlog::level::level_enum level_of(int av_level) {
  if (av_level <= AV_LOG_ERROR) return spdlog::level::err;
  if (av_level <= AV_LOG_WARNING) return spdlog::level::warn;
  if (av_level <= AV_LOG_INFO) return spdlog::level::debug;
  return spdlog::level::trace;
}

// The line being put together on one thread. Trivially destructible with a
// constant initializer, so a thread's first use allocates nothing and
// registers no destructor: glibc aborts the process when it cannot register
// one ("failed to register TLS destructor"), which is what a thread_local
// std::string did here when memory ran out. A line longer than the buffer
// is cut at its end.
struct PendingLine {
  static constexpr std::size_t kBytes = 2048;
  char text[kBytes];
  std::size_t size;
  int print_prefix;
};
thread_local PendingLine t_line{{}, 0, 1};

void start_line(PendingLine& line) {
  std::memcpy(line.text, kLinePrefix.data(), kLinePrefix.size());
  line.size = kLinePrefix.size();
}

// FFmpeg calls this from its C code, on its own threads too: nothing here
// may fail, allocate or throw (an exception would unwind through
// libavcodec's frames into std::terminate). Only the hand-over of a finished
// line to the logging layer can allocate; when memory runs out there the
// line is dropped.
void forward(void* avcl, int av_level, const char* format, va_list args) noexcept {
  if (av_level > av_log_get_level() || g_logger == nullptr) return;
  const spdlog::level::level_enum level = level_of(av_level);
  if (!g_logger->should_log(level)) return;
  PendingLine& line = t_line;
  if (line.size == 0) start_line(line);
  // FFmpeg writes a line in several calls at times; its prefix ("[scdet @
  // 0x…] ") goes only on the first call of a line.
  char piece[1024];
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(avcl, av_level, format, copy, piece, sizeof piece, &line.print_prefix);
  va_end(copy);
  const std::size_t length = ::strnlen(piece, sizeof piece);
  const std::size_t room = PendingLine::kBytes - line.size;
  std::memcpy(line.text + line.size, piece, length < room ? length : room);
  line.size += length < room ? length : room;
  const bool ended = length > 0 && piece[length - 1] == '\n';
  if (!ended) return;
  std::size_t size = line.size;
  while (size > kLinePrefix.size() && (line.text[size - 1] == '\n' || line.text[size - 1] == '\r')) --size;
  line.size = 0;
  if (size == kLinePrefix.size()) return;
  try {
    g_logger->log(level, spdlog::string_view_t(line.text, size));
  } catch (...) {
    // Dropped: the next line starts afresh.
  }
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the whole process, as every logger is.
    static const std::shared_ptr<spdlog::logger> logger = base::logger(kLogTarget);
    g_logger = logger.get();
    av_log_set_callback(&forward);
  });
}

}  // namespace zarvo::media
