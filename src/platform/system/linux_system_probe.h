// SystemProbe over /proc and /sys. The roots are parameters so tests can
// point it at a prepared tree.
#pragma once

#include <filesystem>

#include "platform/system/system_probe.h"

namespace zarvo::platform::system {

class LinuxSystemProbe final : public SystemProbe {
 public:
  explicit LinuxSystemProbe(std::filesystem::path proc_root = "/proc",
                            std::filesystem::path sys_root = "/sys");

  // /proc/meminfo MemTotal, else the physical page count.
  std::optional<std::uint64_t> total_memory_bytes() const override;
  // /proc/meminfo MemAvailable.
  std::optional<std::uint64_t> available_memory_bytes() const override;
  // The affinity mask of this process, else the online CPUs.
  std::size_t logical_cpu_count() const override;
  // Distinct (physical id, core id) pairs of /proc/cpuinfo.
  std::optional<std::size_t> physical_cpu_count() const override;
  // /sys/class/power_supply: an online mains or USB supply means AC; else a
  // system battery that discharges means battery; no supplies: unknown.
  PowerStatus power_status() const override;
  // Linux has no system-wide low-power switch to read.
  bool low_power_mode() const override { return false; }
  // Linux reports no thermal pressure level.
  ThermalState thermal_state() const override { return ThermalState::kUnknown; }

 private:
  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
};

}  // namespace zarvo::platform::system
