// Background quality of service: from power source, battery, Low Power Mode
// and thermal state, a throttle level (0-3) and whether new background work
// should pause, published process-wide for the queue worker and the engines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "concurrency/clock.h"
#include "queue/qos_probe.h"

namespace zarvo::queue {

enum class BackgroundQosMode : std::uint8_t { kAuto = 0, kPerformance = 1, kBatterySaver = 2 };

inline constexpr std::uint8_t kDefaultBatteryPausePercent = 15;
inline constexpr std::uint8_t kPauseReasonLowBattery = 0;
inline constexpr std::uint8_t kPauseReasonThermalCritical = 1;
inline constexpr std::uint8_t kPauseReasonNone = 2;

// The published record; callers get copies.
struct QosRuntimeState {
  std::uint64_t updated_at_ms = 0;
  std::uint8_t thermal_state = 4;  // 0 nominal .. 3 critical, 4 unknown
  std::uint8_t throttle_level = 1;
  std::uint8_t pause_reason = kPauseReasonNone;
  bool battery_slowdown = false;
  bool pause_new_work = false;
  friend bool operator==(const QosRuntimeState&, const QosRuntimeState&) = default;
};

// "battery_saver", "performance", anything else Auto (trimmed, any case).
BackgroundQosMode parse_background_qos_mode(std::string_view text);

// The `pause_on_battery_below_percent` setting.
struct PauseOnBatterySetting {
  enum class Kind : std::uint8_t { kOff, kPercent, kUnrecognised };
  Kind kind = Kind::kUnrecognised;
  std::uint8_t percent = 0;  // 1..95 for kPercent
};
PauseOnBatterySetting parse_pause_on_battery_below_percent(std::string_view text);

// When enabled: 0 becomes 1 and above 95 becomes 95.
std::pair<bool, std::uint8_t> sanitize_pause_on_battery_below_percent(bool enabled,
                                                                      std::uint8_t percent);

// Levels 0-1: n; 2: n/2 rounded up; 3 and above: n/4 rounded up; at least 1.
std::uint64_t queue_concurrency_cap(std::uint64_t requested, const QosRuntimeState& state);

// Levels 2 and 3 shorten an engine's idle time-out (x0.65, x0.4), never
// below 45 s; other levels leave it as it is.
std::chrono::nanoseconds scale_hot_cache_timeout(std::chrono::nanoseconds timeout,
                                                 const QosRuntimeState& state);

// The decision with its probe cache (3 s per mode) and level hold (30 s);
// one process-wide instance serves the functions below, tests build their
// own with a fake probe and a manual clock.
class QosController {
 public:
  using WallClockMs = std::function<std::uint64_t()>;

  QosController(std::shared_ptr<const QosProbe> probe,
                std::shared_ptr<concurrency::Clock> clock, WallClockMs wall_clock_ms);

  // With the battery pause disabled no battery pause is ever decided; the
  // threshold is then unused. An enabled threshold is clamped into 1..95.
  QosRuntimeState refresh(BackgroundQosMode mode, bool pause_enabled,
                          std::uint8_t pause_threshold_percent);
  QosRuntimeState latest() const;

 private:
  using TimePoint = concurrency::Clock::TimePoint;

  void probe_now(TimePoint now);
  bool battery_pause(std::uint8_t threshold) const;

  std::shared_ptr<const QosProbe> probe_;
  std::shared_ptr<concurrency::Clock> clock_;
  WallClockMs wall_clock_ms_;

  // Held exclusively for a whole refresh, probes included.
  mutable std::shared_mutex mu_;
  BackgroundQosMode last_mode_ = BackgroundQosMode::kAuto;
  TimePoint probed_at_;
  TimePoint level_changed_at_;
  std::uint64_t probed_at_ms_ = 0;
  QosProbeReading reading_;
  QosRuntimeState published_;
};

// The process-wide state (this system's probe, real clocks), made on first
// use.
QosRuntimeState refresh_qos_runtime_state(BackgroundQosMode mode, bool pause_enabled,
                                          std::uint8_t pause_threshold_percent);
QosRuntimeState latest_qos_runtime_state();

}  // namespace zarvo::queue
