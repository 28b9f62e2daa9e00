// What the resource budgets need to know of the machine's accelerator: the
// backend kind and the two memory sizes. Linux builds report the CPU only.
#pragma once

#include <cstdint>

#include "platform/system/system_probe.h"

namespace zarvo::runtime {

enum class AcceleratorBackend : std::uint8_t { kMetal, kCuda, kCpu };

struct AcceleratorInfo {
  AcceleratorBackend backend = AcceleratorBackend::kCpu;
  std::uint32_t vram_mb = 0;
  std::uint32_t total_memory_mb = 0;
};

// This host has no Metal and no CUDA path, so the backend is always the CPU;
// the total memory comes from the probe (0 when it cannot be read).
AcceleratorInfo detect_accelerator(const platform::system::SystemProbe& probe);

}  // namespace zarvo::runtime
