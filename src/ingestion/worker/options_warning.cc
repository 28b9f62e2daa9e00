/*
 * Two independent helpers for a job's ingestion options: one limits how often a parse warning is
 * printed, using a process-wide map behind a mutex, and the other derives a video status from the
 * options alone.
 */
#include "ingestion/worker/options_warning.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/console.h"

namespace zarvo::ingestion::worker {
namespace {

constexpr std::chrono::seconds kWarningWindow{60};

struct WarningCache {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> printed_at;  // guarded by mu
};

WarningCache& warning_cache() {
  static WarningCache* cache = new WarningCache();  // process-wide, never destroyed
  return *cache;
}

}  // namespace

void log_options_parse_warning_once(const records::IngestionOptionsParseContext& context) {
  if (context.errors.empty()) return;
  const std::string key = context.warning_cache_key("ingestion_options_parse");
  const auto now = std::chrono::steady_clock::now();
  {
    WarningCache& cache = warning_cache();
    std::lock_guard lock(cache.mu);
    auto it = cache.printed_at.find(key);
    // The window runs from the last printed warning, as a suppressed call does not renew the time.
    // Printed at 0 s, a key is silent at 30 s and prints again at 60 s.
    if (it != cache.printed_at.end() && now - it->second < kWarningWindow) return;
    cache.printed_at[key] = now;
  }
  // Printing happens after the lock is released, so slow console output does not hold up other
  // threads.
  base::print_console_error_line(
      fmt::format("[QueueWorker] WARN: ingestion options parse defaulted (job_id={}, source={}, "
                  "outcome={}, payload_state={}, payload_len={}, errors={})",
                  context.job_id, context.source, context.outcome, context.payload_state,
                  context.payload_len, fmt::join(context.errors, "; ")));
}

std::string_view claimed_video_status(const records::IngestionOptions& options) {
  // One enabled analysis step is enough: chapters alone gives "makingsearchable", and "importing"
  // needs all of these off.
  const bool analysis = options.transcription || options.scene_detection || options.chapters ||
                        options.scene_description || options.siglip || options.audio_search ||
                        options.face_detection ||
                        options.rare_event_mode != records::RareEventMode::kOff;
  return analysis ? "makingsearchable" : "importing";
}

}  // namespace zarvo::ingestion::worker
