/*
 * Turns probe readings and the user's mode into a throttle level and a pause decision. A refresh
 * renews or reuses the reading, picks a level from mode, Low Power Mode and heat, holds back a
 * recent drop, decides on a pause and publishes the result, all under one exclusive lock. Each
 * decision leans on the previously published record, so the order of these steps matters. latest()
 * only copies that record and never probes. The last two functions of the namespace share one
 * process-wide controller.
 */
#include "queue/qos_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/time.h"
#include "platform/system/linux_system_probe.h"
#include "queue/setting_text.h"

namespace zarvo::queue {
namespace {

using platform::system::PowerSource;
using platform::system::ThermalState;
using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr seconds kProbeReuse{3};
constexpr seconds kLevelHold{30};
constexpr std::uint8_t kMinPausePercent = 1;
constexpr std::uint8_t kMaxPausePercent = 95;
// Percentage points above the threshold at which a battery pause ends, so that a charge hovering
// around the threshold does not switch the pause on and off.
constexpr int kResumeBand = 5;

// `now` minus `back`, or `now` itself when the clock has not run that long.
concurrency::Clock::TimePoint earlier_or_now(concurrency::Clock::TimePoint now,
                                             concurrency::Clock::Duration back) {
  // With a clock reading of 10 s, going back 3 s gives 7 s; with a reading of 2 s the result is 2
  // s, never a point before the epoch.
  return now.time_since_epoch() >= back ? now - back : now;
}

}  // namespace

BackgroundQosMode parse_background_qos_mode(std::string_view text) {
  const std::string mode = trimmed_ascii_lower(text);
  if (mode == "battery_saver") return BackgroundQosMode::kBatterySaver;
  if (mode == "performance") return BackgroundQosMode::kPerformance;
  return BackgroundQosMode::kAuto;
}

PauseOnBatterySetting parse_pause_on_battery_below_percent(std::string_view text) {
  using Kind = PauseOnBatterySetting::Kind;
  const std::string value = trimmed_ascii_lower(text);
  if (value.empty() || value == "none" || value == "null" || value == "off" ||
      value == "disable" || value == "disabled") {
    return {Kind::kOff, 0};
  }
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes only "-"
  std::int16_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole text must be one number: "15%" leaves a rest and "40000" overflows 16 bits, so both
  // are unrecognised. The empty test comes first because front() needs a character; a lone "+"
  // ends there.
  if (digits.empty() || digits.front() == '+' || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return {Kind::kUnrecognised, 0};
  }
  // Out-of-range numbers are still accepted: "200" becomes 95, "0" becomes 1.
  const auto clamped = std::clamp<std::int16_t>(number, kMinPausePercent, kMaxPausePercent);
  return {Kind::kPercent, static_cast<std::uint8_t>(clamped)};
}

std::pair<bool, std::uint8_t> sanitize_pause_on_battery_below_percent(bool enabled,
                                                                      std::uint8_t percent) {
  if (!enabled) return {enabled, percent};
  return {enabled, std::clamp(percent, kMinPausePercent, kMaxPausePercent)};
}

std::uint64_t queue_concurrency_cap(std::uint64_t requested, const QosRuntimeState& state) {
  const std::uint64_t n = std::max<std::uint64_t>(requested, 1);
  switch (state.throttle_level) {
    case 0:
    case 1:
      return n;
    case 2:
      // Rounds up without the overflow that (n + 1) / 2 would have at the largest value: 5 gives 2
      // + 1 = 3, and 1 stays 1.
      return n / 2 + n % 2;
    default:
      return std::max<std::uint64_t>(n / 4 + (n % 4 != 0 ? 1 : 0), 1);
  }
}

std::chrono::nanoseconds scale_hot_cache_timeout(std::chrono::nanoseconds timeout,
                                                 const QosRuntimeState& state) {
  double factor = 0;
  if (state.throttle_level == 2) {
    factor = 0.65;
  } else if (state.throttle_level == 3) {
    factor = 0.4;
  } else {
    return timeout;
  }
  // At level 3, 100 s becomes 40 s here and is then raised to 45 s by the last line; at level 2 it
  // becomes 65 s.
  const double secs = std::max(std::chrono::duration<double>(timeout).count() * factor, 1.0);
  const auto scaled = std::chrono::nanoseconds(std::llround(secs * 1e9));
  return std::max<std::chrono::nanoseconds>(scaled, seconds(45));
}

QosController::QosController(std::shared_ptr<const QosProbe> probe,
                             std::shared_ptr<concurrency::Clock> clock, WallClockMs wall_clock_ms)
    : probe_(std::move(probe)), clock_(std::move(clock)), wall_clock_ms_(std::move(wall_clock_ms)) {
  // Both times are set back by their full window where the clock allows it, so the first refresh
  // probes at once and no hold is running.
  const auto now = clock_->now();
  probed_at_ = earlier_or_now(now, kProbeReuse);
  level_changed_at_ = earlier_or_now(now, kLevelHold);
  probed_at_ms_ = wall_clock_ms_();
  published_.updated_at_ms = probed_at_ms_;
}

// Call with mu_ held exclusively. The wall time is taken before the probe runs, so the published
// updated_at_ms dates the start of the probe, not the refresh that reused it.
void QosController::probe_now(TimePoint now) {
  probed_at_ms_ = wall_clock_ms_();
  reading_ = probe_->probe();
  probed_at_ = now;
}

// Reads the record of the previous refresh, so it must run before published_ is replaced. An
// unknown power source with a known percentage still counts as battery.
bool QosController::battery_pause(std::uint8_t threshold) const {
  if (reading_.power_source == PowerSource::kAc || !reading_.battery_percent) return false;
  const int percent = *reading_.battery_percent;
  const bool paused_for_battery =
      published_.pause_new_work && published_.pause_reason == kPauseReasonLowBattery;
  // With a threshold of 15 the pause starts at 15 and holds through 19; at 20 work resumes.
  if (paused_for_battery) return percent < std::min(threshold + kResumeBand, 100);
  return percent <= threshold;
}

QosRuntimeState QosController::refresh(BackgroundQosMode mode, bool pause_enabled,
                                       std::uint8_t pause_threshold_percent) {
  const TimePoint now = clock_->now();
  std::unique_lock lock(mu_);
  const bool same_mode = last_mode_ == mode;
  last_mode_ = mode;
  // A change of mode always probes afresh. The cast drops fractions, so a reading 2.9 s old counts
  // as 2 s and is reused.
  if (!same_mode || duration_cast<seconds>(now - probed_at_) >= kProbeReuse) probe_now(now);

  std::uint8_t level = 1;
  bool strict = false;
  switch (mode) {
    case BackgroundQosMode::kPerformance:
      level = 0;
      break;
    case BackgroundQosMode::kBatterySaver:
      level = 2;
      strict = true;
      break;
    case BackgroundQosMode::kAuto:
      level = reading_.low_power_mode ? 2 : 1;
      strict = reading_.low_power_mode;
      break;
  }
  const auto thermal = static_cast<std::uint8_t>(reading_.thermal_state);
  // Heat overrides the mode, performance included; an unknown state (4) changes nothing.
  if (thermal == 2 || thermal == 3) level = 3;

  const std::uint8_t previous_level = published_.throttle_level;
  // Only drops are held, while a rise applies at once and a change of mode skips the hold. A level
  // 3 reached at 100 s stays until 130 s even if the device cools at 110 s.
  if (same_mode && level < previous_level &&
      duration_cast<seconds>(now - level_changed_at_) < kLevelHold) {
    level = previous_level;
  }

  // Level 3 caused by heat alone does not bring in the battery pause; it also takes battery saver
  // or Low Power Mode in auto.
  const bool rule = level == 2 || (level == 3 && strict);
  const std::uint8_t threshold =
      std::clamp(pause_threshold_percent, kMinPausePercent, kMaxPausePercent);
  // A switched-off setting means no battery pause at all, not the default.
  const bool low_battery = rule && pause_enabled && battery_pause(threshold);
  // Pauses new work whatever the mode and the battery setting, and takes precedence as the
  // published reason.
  const bool critical = thermal == 3;

  // A held level equals the previous one and so does not restart the hold, which would otherwise
  // never run out under frequent refreshes.
  if (level != previous_level) level_changed_at_ = now;
  published_ = QosRuntimeState{
      .updated_at_ms = probed_at_ms_,
      .thermal_state = thermal,
      .throttle_level = level,
      .pause_reason = critical      ? kPauseReasonThermalCritical
                      : low_battery ? kPauseReasonLowBattery
                                    : kPauseReasonNone,
      .battery_slowdown = rule,
      .pause_new_work = low_battery || critical,
  };
  return published_;
}

QosRuntimeState QosController::latest() const {
  // Waits while a refresh is probing. Before the first refresh the record still has its default
  // level 1 and no pause.
  std::shared_lock lock(mu_);
  return published_;
}

namespace {

QosController& process_qos_controller() {
  // Declared before the controller, whose probe keeps a reference to it; statics are destroyed in
  // reverse order, so it outlives that probe.
  static platform::system::LinuxSystemProbe system;
  static QosController controller(std::make_shared<SystemQosProbe>(system),
                                  concurrency::real_clock(), base::now_ms);
  return controller;
}

}  // namespace

QosRuntimeState refresh_qos_runtime_state(BackgroundQosMode mode, bool pause_enabled,
                                          std::uint8_t pause_threshold_percent) {
  return process_qos_controller().refresh(mode, pause_enabled, pause_threshold_percent);
}

QosRuntimeState latest_qos_runtime_state() { return process_qos_controller().latest(); }

}  // namespace zarvo::queue
