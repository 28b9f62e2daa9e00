/*
 * Builds and sends a scan's progress events. Startup steps go through emit_starting_step, which
 * fills in the step details and passes them to emit_detailed; that method stores the clamped
 * progress before it emits the payload, so last_progress is up to date even when delivery fails.
 */
#include "static_scan/progress.h"

#include <algorithm>
#include <cmath>

namespace zarvo::static_scan {

float startup_progress_value(std::uint32_t step_index) {
  // Step 0 is raised to 1 before the subtraction, which would otherwise wrap around in unsigned
  // arithmetic. Step 7 gives 6 / 12 * 0.045 = 0.0225.
  const float steps = static_cast<float>(std::max<std::uint32_t>(step_index, 1) - 1);
  return std::min(0.045f, steps / 12.0f * 0.045f);
}

// The counter sits behind a shared pointer, so copies of a reporter read and update the same last
// progress.
StaticCameraScanProgressReporter::StaticCameraScanProgressReporter(platform::shell::AppHandle app,
                                                                   std::string request_key,
                                                                   std::string video_path)
    : app_(std::move(app)),
      request_key_(std::move(request_key)),
      video_path_(std::move(video_path)),
      last_progress_permille_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

void StaticCameraScanProgressReporter::emit_detailed(StaticCameraScanProgressPhase phase,
                                                     std::string message, float progress,
                                                     ProgressDetails details) {
  if (progress < 0.0f) progress = 0.0f;
  if (progress > 1.0f) progress = 1.0f;
  // NaN passes both comparisons above unchanged, and casting it to an integer is undefined, so it
  // is caught here. 0.3334 is stored as 333.
  const std::uint32_t permille =
      std::isnan(progress) ? 0u : static_cast<std::uint32_t>(std::round(progress * 1000.0f));
  // Relaxed order is enough because no other data is published through this number. It is
  // overwritten, not raised, so a lower progress replaces a higher one.
  last_progress_permille_->store(permille, std::memory_order_relaxed);

  StaticCameraScanProgressPayload payload;
  payload.request_key = request_key_;
  payload.video_path = video_path_;
  payload.phase = phase;
  payload.message = std::move(message);
  // The payload carries the clamped value without the rounding to thousandths.
  payload.progress = progress;
  payload.step_key = std::move(details.step_key);
  payload.step_status = details.step_status;
  payload.step_index = details.step_index;
  payload.step_count = details.step_count;
  payload.background_frames_used = details.background_frames_used;
  payload.frames_processed = details.frames_processed;
  payload.frames_total = details.frames_total;
  payload.hits_found = details.hits_found;
  payload.events_found = details.events_found;
  payload.partial_events = std::move(details.partial_events);
  payload.execution_mode = details.execution_mode;
  payload.cache_status = details.cache_status;
  payload.chunk_progress = details.chunk_progress;
  (void)app_.emit(kStaticScanProgressEvent, to_json_value(payload));
}

void StaticCameraScanProgressReporter::emit_starting_step(std::string step_key,
                                                          std::uint32_t step_index,
                                                          std::string message) {
  ProgressDetails details;
  details.step_key = std::move(step_key);
  details.step_status = StaticCameraScanStepStatus::kActive;
  details.step_index = step_index;
  details.step_count = kStartupStepCount;
  emit_detailed(StaticCameraScanProgressPhase::kStarting, std::move(message),
                startup_progress_value(step_index), std::move(details));
}

}  // namespace zarvo::static_scan
