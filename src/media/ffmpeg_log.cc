#include "media/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "base/log.h"

namespace zarvo::media {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";

spdlog::level::level_enum level_of(int av_level) {
  if (av_level <= AV_LOG_ERROR) return spdlog::level::err;
  if (av_level <= AV_LOG_WARNING) return spdlog::level::warn;
  if (av_level <= AV_LOG_INFO) return spdlog::level::debug;
  return spdlog::level::trace;
}

// FFmpeg calls this from its C code: an exception must never leave it (it
// would unwind through libavcodec's frames into std::terminate). When memory
// runs out while a line is kept or logged, the line is dropped.
void forward(void* avcl, int av_level, const char* format, va_list args) noexcept {
  if (av_level > av_log_get_level()) return;
  // FFmpeg writes a line in several calls at times; its prefix ("[scdet @
  // 0x…] ") goes only on the first call of a line.
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  try {
    static const std::shared_ptr<spdlog::logger> logger = base::logger(kLogTarget);
    const spdlog::level::level_enum level = level_of(av_level);
    if (!logger->should_log(level)) return;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, av_level, format, copy, piece, sizeof piece, &print_prefix);
    va_end(copy);
    pending += piece;
    if (pending.empty() || pending.back() != '\n') return;
    pending.pop_back();
    logger->log(level, "[FFmpeg] {}", pending);
    pending.clear();
  } catch (...) {
    pending.clear();
    print_prefix = 1;
  }
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward); });
}

}  // namespace zarvo::media
