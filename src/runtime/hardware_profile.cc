/*
 * Reduces raw memory and CPU totals to one profile: from_totals does the arithmetic, the detect
 * overloads feed it from a probe, and detected_profile keeps one result in a function-local
 * static.
 */
#include "runtime/hardware_profile.h"

#include <algorithm>

#include "platform/system/linux_system_probe.h"

namespace zarvo::runtime {
namespace {

constexpr std::uint64_t kOneGib = 1ull << 30;

std::uint64_t parallel_jobs_for(std::uint64_t ram_gb, std::uint64_t cpu_cores) {
  if (ram_gb <= 8) return 1;
  if (ram_gb <= 16) return 2;
  if (ram_gb <= 32) return 4;
  // The CPU count matters only above 32 GiB: 6 cores give 6 jobs, 16 give 8.
  return std::min<std::uint64_t>(cpu_cores, 8);
}

}  // namespace

HardwareProfile HardwareProfile::from_totals(std::uint64_t total_memory_bytes,
                                             std::uint64_t cpu_count) {
  HardwareProfile p;
  p.cpu_cores = cpu_count == 0 ? 1 : cpu_count;
  p.ram_gb = total_memory_bytes >= kOneGib ? total_memory_bytes >> 30 : 8;
  p.max_parallel_jobs = parallel_jobs_for(p.ram_gb, p.cpu_cores);
  // A third of memory in MiB, floored at 1024: 8 GiB gives 8192 / 3 = 2730, while 2 GiB gives 682
  // and is raised to 1024.
  std::uint64_t budget = (p.ram_gb * 1024) / 3;
  p.model_mem_mb = budget < 1025 ? 1024 : budget;
  return p;
}

HardwareProfile HardwareProfile::detect(const platform::system::SystemProbe& probe) {
  return from_totals(probe.total_memory_bytes().value_or(0), probe.logical_cpu_count());
}

HardwareProfile HardwareProfile::detect() {
  platform::system::LinuxSystemProbe probe;
  return detect(probe);
}

const HardwareProfile& detected_profile() {
  static const HardwareProfile profile = HardwareProfile::detect();
  return profile;
}

}  // namespace zarvo::runtime
