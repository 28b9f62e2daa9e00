#include "runtime/sidecar_budget.h"

#include <algorithm>

namespace zarvo::runtime {
namespace {

struct MemoryClass {
  std::uint32_t ctx;
  std::uint32_t parallel;
  std::uint32_t batch;
  std::uint32_t cache_ram_mb;
};

MemoryClass memory_class(std::uint64_t ram_gb) {
  if (ram_gb <= 8) return {3072, 1, 512, 512};
  if (ram_gb <= 16) return {4096, 2, 768, 1024};
  if (ram_gb <= 24) return {5120, 3, 1024, 1536};
  if (ram_gb <= 32) return {6144, 3, 1024, 1536};
  return {12288, 4, 1536, 2048};
}

std::uint32_t clamp_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

SidecarLaunchBudget efficient(const MemoryClass& c) {
  return {3072, 1, 512, std::min<std::uint32_t>(c.cache_ram_mb, 768)};
}

// The Maximum tier: one more slot than `p` where the jobs allow it.
SidecarLaunchBudget maximum(const MemoryClass& c, std::uint64_t p, std::uint64_t jobs) {
  std::uint64_t parallel = std::max<std::uint64_t>(1, std::min(jobs, p + 1));
  return {std::min<std::uint32_t>(c.ctx, 11264) + 1024, clamp_u32(parallel), c.batch + 256,
          c.cache_ram_mb + 512};
}

SidecarLaunchBudget preset_budget(PerformanceProfile profile, const MemoryClass& c,
                                  std::uint64_t jobs) {
  std::uint64_t p = std::max<std::uint64_t>(1, std::min<std::uint64_t>(c.parallel, jobs));
  switch (profile) {
    case PerformanceProfile::kEfficient:
      return efficient(c);
    case PerformanceProfile::kBalanced:
      return {c.ctx, std::min<std::uint64_t>(c.parallel, jobs) < 2 ? 1u : 2u, c.batch,
              c.cache_ram_mb};
    case PerformanceProfile::kMaximum:
      return maximum(c, p, jobs);
  }
  return efficient(c);
}

SidecarLaunchBudget custom_budget(PerformanceProfile profile, const MemoryClass& c,
                                  std::uint64_t jobs) {
  std::uint64_t cap = std::max<std::uint32_t>(get_custom_performance_settings().parallel_jobs_cap, 1);
  std::uint64_t p = std::max<std::uint64_t>(1, std::min({cap, std::uint64_t{c.parallel}, jobs}));
  switch (profile) {
    case PerformanceProfile::kEfficient:
      return efficient(c);
    case PerformanceProfile::kBalanced:
      return {c.ctx, clamp_u32(p), c.batch, c.cache_ram_mb};
    case PerformanceProfile::kMaximum:
      return maximum(c, p, jobs);
  }
  return efficient(c);
}

// Each enabled cap only lowers its value, and never below its floor.
void apply_caps(SidecarLaunchBudget& b, const CustomPerformanceSettings& s) {
  if (s.cap_sidecar_ctx) b.ctx = std::min(b.ctx, std::max<std::uint32_t>(s.sidecar_ctx_cap, 1024));
  if (s.cap_sidecar_parallel) {
    b.parallel = std::min(b.parallel, std::max<std::uint32_t>(s.sidecar_parallel_cap, 1));
  }
  if (s.cap_sidecar_batch) {
    b.batch = std::min(b.batch, std::max<std::uint32_t>(s.sidecar_batch_cap, 256));
  }
  if (s.cap_sidecar_cache_ram) {
    b.cache_ram_mb =
        std::min(b.cache_ram_mb, std::max<std::uint32_t>(s.sidecar_cache_ram_mb_cap, 512));
  }
}

}  // namespace

SidecarLaunchBudget compute_sidecar_launch_budget(PerformanceProfile profile,
                                                  const CustomPerformanceSettings& custom,
                                                  const HardwareProfile& hardware) {
  const MemoryClass c = memory_class(hardware.ram_gb);
  const std::uint64_t jobs = hardware.max_parallel_jobs;
  if (get_performance_mode() == PerformanceMode::kPreset) return preset_budget(profile, c, jobs);
  SidecarLaunchBudget budget = custom_budget(profile, c, jobs);
  if (get_performance_mode() != PerformanceMode::kPreset) apply_caps(budget, custom);
  return budget;
}

}  // namespace zarvo::runtime
