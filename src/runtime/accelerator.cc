/*
 * Reads total memory once from the probe and leaves the other fields at their defaults.
 */
#include "runtime/accelerator.h"

#include <algorithm>
#include <limits>

namespace zarvo::runtime {

AcceleratorInfo detect_accelerator(const platform::system::SystemProbe& probe) {
  AcceleratorInfo info;
  // The shift gives whole MiB: 8589934592 bytes become 8192. Clamping prevents wrap-around.
  std::uint64_t mb = probe.total_memory_bytes().value_or(0) >> 20;
  info.total_memory_mb = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(mb, std::numeric_limits<std::uint32_t>::max()));
  return info;
}

}  // namespace zarvo::runtime
