// Where the background QoS decision gets its facts: power source, battery
// level, Low Power Mode and thermal state, read either from `pmset` output
// (the macOS form, parsers kept testable) or from a SystemProbe (Linux).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/command_runner.h"
#include "platform/system/system_probe.h"

namespace zarvo::queue {

struct QosProbeReading {
  platform::system::PowerSource power_source = platform::system::PowerSource::kUnknown;
  std::optional<std::uint8_t> battery_percent;
  bool low_power_mode = false;
  platform::system::ThermalState thermal_state = platform::system::ThermalState::kUnknown;
};

class QosProbe {
 public:
  virtual ~QosProbe() = default;
  virtual QosProbeReading probe() const = 0;
};

// "ac power" / "battery power" in the lower-cased `pmset -g batt` output.
platform::system::PowerSource parse_pmset_power_source(std::string_view batt_output);
// First white-space separated piece (trailing ';' removed) of the form
// "<0-255>%", optionally signed "+".
std::optional<std::uint8_t> parse_pmset_battery_percent(std::string_view batt_output);
// A `pmset -g` line "lowpowermode ... 1".
bool parse_pmset_low_power_mode(std::string_view settings_output);

// Standard output of `pmset <args>`; none when it cannot start or fails.
std::optional<std::string> run_command_stdout(const platform::system::CommandRunner& runner,
                                              const std::vector<std::string>& args);

// The macOS reading: two `pmset` runs, thermal state from `thermal`.
class PmsetQosProbe final : public QosProbe {
 public:
  PmsetQosProbe(const platform::system::CommandRunner& runner,
                const platform::system::SystemProbe& thermal)
      : runner_(runner), thermal_(thermal) {}
  QosProbeReading probe() const override;

 private:
  const platform::system::CommandRunner& runner_;
  const platform::system::SystemProbe& thermal_;
};

// The reading of a SystemProbe (on Linux: /sys/class/power_supply).
class SystemQosProbe final : public QosProbe {
 public:
  explicit SystemQosProbe(const platform::system::SystemProbe& system) : system_(system) {}
  QosProbeReading probe() const override;

 private:
  const platform::system::SystemProbe& system_;
};

}  // namespace zarvo::queue
