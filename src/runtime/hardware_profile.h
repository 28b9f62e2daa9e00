// The coarse picture of the machine that sizes concurrent work: whole GiB of
// memory, logical CPUs, parallel ingestion jobs and the model-memory budget.
#pragma once

#include <cstdint>

#include "platform/system/system_probe.h"

namespace zarvo::runtime {

// Taken once per process (detected_profile) and never changed afterwards.
struct HardwareProfile {
  std::uint64_t ram_gb = 8;
  std::uint64_t cpu_cores = 1;
  std::uint64_t max_parallel_jobs = 1;
  std::uint64_t model_mem_mb = 2730;

  // Derives the four fields from raw totals: a total below 1 GiB (or an
  // unreadable one, passed as 0) counts as 8 GiB, a CPU count of 0 as 1.
  static HardwareProfile from_totals(std::uint64_t total_memory_bytes, std::uint64_t cpu_count);
  // Reads the totals through `probe`. Never fails.
  static HardwareProfile detect(const platform::system::SystemProbe& probe);
  // Reads the totals of this machine.
  static HardwareProfile detect();

  friend bool operator==(const HardwareProfile&, const HardwareProfile&) = default;
};

// The process-wide profile, detected on the first call only (concurrent
// first callers wait for that one detection).
const HardwareProfile& detected_profile();

}  // namespace zarvo::runtime
