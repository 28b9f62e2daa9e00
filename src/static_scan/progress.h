// The one sender of "static-camera-scan-progress" events for a scan: stamps
// the request key and video path on every payload and remembers the last
// progress it sent, in thousandths.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app_handle.h"
#include "static_scan/records.h"

namespace zarvo::static_scan {

inline constexpr std::string_view kStaticScanProgressEvent = "static-camera-scan-progress";
inline constexpr std::uint32_t kStartupStepCount = 12;

// min(0.045, (max(step, 1) - 1) / 12 * 0.045) in f32.
float startup_progress_value(std::uint32_t step_index);

// The optional keys of one event; everything left unset is sent as null.
struct ProgressDetails {
  std::optional<std::string> step_key;
  std::optional<StaticCameraScanStepStatus> step_status;
  std::optional<std::uint32_t> step_index;
  std::optional<std::uint32_t> step_count;
  std::optional<std::uint32_t> background_frames_used;
  std::optional<std::uint32_t> frames_processed;
  std::optional<std::uint32_t> frames_total;
  std::optional<std::uint32_t> hits_found;
  std::optional<std::uint32_t> events_found;
  std::optional<std::vector<StaticCameraScanEvent>> partial_events;
  std::optional<StaticCameraScanExecutionMode> execution_mode;
  std::optional<StaticCameraScanCacheStatus> cache_status;
  std::optional<StaticCameraScanChunkProgress> chunk_progress;
};

class StaticCameraScanProgressReporter {
 public:
  StaticCameraScanProgressReporter(platform::shell::AppHandle app, std::string request_key,
                                   std::string video_path);

  // Clamps the progress to 0..1 (NaN passes and is stored as 0), stores it
  // and sends the event. Delivery failures are dropped: progress never fails
  // a scan.
  void emit_detailed(StaticCameraScanProgressPhase phase, std::string message, float progress,
                     ProgressDetails details = {});
  void emit_starting_step(std::string step_key, std::uint32_t step_index, std::string message);

  std::uint32_t last_progress_permille() const {
    return last_progress_permille_->load(std::memory_order_relaxed);
  }
  float last_progress() const { return static_cast<float>(last_progress_permille()) / 1000.0f; }

  const std::string& request_key() const { return request_key_; }
  const std::string& video_path() const { return video_path_; }

 private:
  platform::shell::AppHandle app_;
  std::string request_key_;
  std::string video_path_;
  std::shared_ptr<std::atomic<std::uint32_t>> last_progress_permille_;
};

}  // namespace zarvo::static_scan
