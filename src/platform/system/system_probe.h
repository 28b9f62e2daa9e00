// What the machine offers right now: memory, CPUs, power source, battery
// and thermal state. An interface so tests can give fixed answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarvo::platform::system {

// Numbered as the background QoS code records them.
enum class PowerSource : std::uint8_t { kBattery = 0, kAc = 1, kUnknown = 2 };
enum class ThermalState : std::uint8_t {
  kNominal = 0,
  kFair = 1,
  kSerious = 2,
  kCritical = 3,
  kUnknown = 4,
};

struct PowerStatus {
  PowerSource source = PowerSource::kUnknown;
  std::optional<std::uint8_t> battery_percent;  // 0-100 when a battery reports it
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual std::optional<std::uint64_t> total_memory_bytes() const = 0;
  // Memory that can be given to new work without swapping.
  virtual std::optional<std::uint64_t> available_memory_bytes() const = 0;
  // CPUs this process may run on (at least 1).
  virtual std::size_t logical_cpu_count() const = 0;
  // Distinct cores, when the system tells.
  virtual std::optional<std::size_t> physical_cpu_count() const = 0;
  virtual PowerStatus power_status() const = 0;
  virtual bool low_power_mode() const = 0;
  virtual ThermalState thermal_state() const = 0;
};

// Fixed answers, every one settable.
class FakeSystemProbe final : public SystemProbe {
 public:
  std::optional<std::uint64_t> total_memory = 16ull << 30;
  std::optional<std::uint64_t> available_memory = 8ull << 30;
  std::size_t logical_cpus = 8;
  std::optional<std::size_t> physical_cpus = 8;
  PowerStatus power;
  bool low_power = false;
  ThermalState thermal = ThermalState::kNominal;

  std::optional<std::uint64_t> total_memory_bytes() const override { return total_memory; }
  std::optional<std::uint64_t> available_memory_bytes() const override {
    return available_memory;
  }
  std::size_t logical_cpu_count() const override { return logical_cpus; }
  std::optional<std::size_t> physical_cpu_count() const override { return physical_cpus; }
  PowerStatus power_status() const override { return power; }
  bool low_power_mode() const override { return low_power; }
  ThermalState thermal_state() const override { return thermal; }
};

}  // namespace zarvo::platform::system
