// The launch budget of a llama.cpp server child: context length, parallel
// slots, batch size and prompt-cache memory from memory class and profile.
#pragma once

#include <cstdint>

#include "runtime/hardware_profile.h"
#include "runtime/performance_state.h"

namespace zarvo::runtime {

struct SidecarLaunchBudget {
  std::uint32_t ctx = 0;
  std::uint32_t parallel = 0;
  std::uint32_t batch = 0;
  std::uint32_t cache_ram_mb = 0;
  friend bool operator==(const SidecarLaunchBudget&, const SidecarLaunchBudget&) = default;
};

// Reads the process-wide mode (and, in custom mode, the process-wide
// parallel-jobs cap); the four sidecar caps come from `custom`.
SidecarLaunchBudget compute_sidecar_launch_budget(PerformanceProfile profile,
                                                  const CustomPerformanceSettings& custom,
                                                  const HardwareProfile& hardware);

}  // namespace zarvo::runtime
