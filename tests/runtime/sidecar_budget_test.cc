/*
 * Checks the launch budget worked out from a performance profile, the custom settings and the
 * machine's memory and cores. Preset mode takes the values straight from the tier; custom mode can
 * lower them through caps, which have floors and do not raise anything. The mode and one copy of
 * the custom settings are process-wide, while another copy is passed as an argument, and the
 * parallel limit is read from the process-wide one. Each test therefore sets the mode before
 * computing a budget.
 */
#include "runtime/sidecar_budget.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace zarvo::runtime {
namespace {

using testing::PerformanceStateGuard;

struct Machine {
  const char* name;
  HardwareProfile hardware;
};

struct BudgetRow {
  Machine machine;
  PerformanceMode mode;
  bool all_caps;
  // Each budget lists context size, parallel requests, batch size and cache memory in MB, in that
  // order.
  SidecarLaunchBudget efficient, balanced, maximum;
};

// Shifting by 30 turns GiB into bytes, so machine(16, 8) has 17179869184 bytes and 8 cores.
HardwareProfile machine(std::uint64_t ram_gb, std::uint64_t cpus) {
  return HardwareProfile::from_totals(ram_gb << 30, cpus);
}

TEST(SidecarBudgetTest, ReproducesTheBudgetTable) {
  PerformanceStateGuard guard;
  const auto preset = PerformanceMode::kPreset;
  const auto custom = PerformanceMode::kCustom;
  // Custom mode limits parallelism even with no cap switched on: the maximum profile falls from 4
  // to 3 at 24 GiB and from 5 to 3 at 64 GiB. With all four caps on at their default values, the
  // three profiles come out the same, whichever of the two machines is used.
  const BudgetRow rows[] = {
      {{"8 GiB", machine(8, 8)}, preset, false,
       {3072, 1, 512, 512}, {3072, 1, 512, 512}, {4096, 1, 768, 1024}},
      {{"16 GiB", machine(16, 8)}, preset, false,
       {3072, 1, 512, 768}, {4096, 2, 768, 1024}, {5120, 2, 1024, 1536}},
      {{"24 GiB", machine(24, 8)}, preset, false,
       {3072, 1, 512, 768}, {5120, 2, 1024, 1536}, {6144, 4, 1280, 2048}},
      {{"32 GiB", machine(32, 8)}, preset, false,
       {3072, 1, 512, 768}, {6144, 2, 1024, 1536}, {7168, 4, 1280, 2048}},
      {{"64 GiB 8 CPUs", machine(64, 8)}, preset, false,
       {3072, 1, 512, 768}, {12288, 2, 1536, 2048}, {12288, 5, 1792, 2560}},
      {{"24 GiB custom", machine(24, 8)}, custom, false,
       {3072, 1, 512, 768}, {5120, 2, 1024, 1536}, {6144, 3, 1280, 2048}},
      {{"64 GiB 8 CPUs custom", machine(64, 8)}, custom, false,
       {3072, 1, 512, 768}, {12288, 2, 1536, 2048}, {12288, 3, 1792, 2560}},
      {{"64 GiB custom all caps", machine(64, 8)}, custom, true,
       {3072, 1, 512, 768}, {3072, 1, 512, 768}, {3072, 1, 512, 768}},
      {{"24 GiB custom all caps", machine(24, 8)}, custom, true,
       {3072, 1, 512, 768}, {3072, 1, 512, 768}, {3072, 1, 512, 768}},
  };
  for (const BudgetRow& row : rows) {
    set_performance_mode(row.mode);
    // Resets the process-wide copy, because the parallel limit in the custom rows comes from there
    // and not from the settings passed below.
    set_custom_performance_settings(CustomPerformanceSettings{});
    CustomPerformanceSettings settings;
    // Only the switches change; the cap values stay at their defaults.
    if (row.all_caps) {
      settings.cap_sidecar_ctx = settings.cap_sidecar_parallel = settings.cap_sidecar_batch =
          settings.cap_sidecar_cache_ram = true;
    }
    const auto& hw = row.machine.hardware;
    EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kEfficient, settings, hw),
              row.efficient) << row.machine.name;
    EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kBalanced, settings, hw),
              row.balanced) << row.machine.name;
    EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kMaximum, settings, hw),
              row.maximum) << row.machine.name;
  }
}

TEST(SidecarBudgetTest, StartStateOnSixteenGibIsBalanced) {
  PerformanceStateGuard guard;
  set_performance_mode(PerformanceMode::kPreset);
  set_performance_profile(PerformanceProfile::kBalanced);
  EXPECT_EQ(compute_sidecar_launch_budget(get_performance_profile(),
                                          get_custom_performance_settings(), machine(16, 8)),
            (SidecarLaunchBudget{4096, 2, 768, 1024}));
}

TEST(SidecarBudgetTest, CapsHaveFloorsNeverRaiseAndOnlyApplyInCustomMode) {
  PerformanceStateGuard guard;
  CustomPerformanceSettings s;
  s.cap_sidecar_ctx = s.cap_sidecar_batch = s.cap_sidecar_cache_ram = true;
  s.sidecar_ctx_cap = 500;
  s.sidecar_batch_cap = 100;
  s.sidecar_cache_ram_mb_cap = 0;
  set_performance_mode(PerformanceMode::kCustom);
  // Caps of 500, 100 and 0 are raised to the floors 1024, 256 and 512. Parallel stays at 2 because
  // no cap on it is switched on here.
  EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kBalanced, s, machine(16, 8)),
            (SidecarLaunchBudget{1024, 2, 256, 512}));

  // A cap above the tier's own 4096 leaves it unchanged, since a cap can only lower a value.
  s.sidecar_ctx_cap = 8192;
  s.cap_sidecar_batch = s.cap_sidecar_cache_ram = false;
  EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kBalanced, s, machine(16, 8)).ctx,
            4096u);

  // The same low cap has no effect once the mode is preset, so the full 16 GiB budget returns.
  set_performance_mode(PerformanceMode::kPreset);
  s.sidecar_ctx_cap = 500;
  EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kBalanced, s, machine(16, 8)),
            (SidecarLaunchBudget{4096, 2, 768, 1024}));
}

TEST(SidecarBudgetTest, ParallelCapComesFromTheProcessSettingsAndZeroCountsAsOne) {
  PerformanceStateGuard guard;
  set_performance_mode(PerformanceMode::kCustom);
  CustomPerformanceSettings process;
  // Zero counts as one, otherwise the server would be started with no parallel slot at all.
  process.parallel_jobs_cap = 0;
  set_custom_performance_settings(process);
  CustomPerformanceSettings passed;
  passed.parallel_jobs_cap = 4;  // ignored: the process-wide value holds
  EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kBalanced, passed, machine(64, 8))
                .parallel,
            1u);
  // The maximum profile is allowed one more than the cap, so a cap counted as 1 gives 2.
  EXPECT_EQ(compute_sidecar_launch_budget(PerformanceProfile::kMaximum, passed, machine(64, 8))
                .parallel,
            2u);
}

TEST(SidecarBudgetTest, TiersKeepTheirBoundsOnEveryMachine) {
  PerformanceStateGuard guard;
  for (auto mode : {PerformanceMode::kPreset, PerformanceMode::kCustom}) {
    set_performance_mode(mode);
    // Most sizes come in pairs around the 8, 16, 24 and 32 GiB steps, so a value landing in the
    // wrong tier on either side is covered. The large sizes check that the context stays at the
    // 12288 ceiling instead of growing with memory.
    for (std::uint64_t gb : {1, 8, 9, 16, 17, 24, 25, 32, 33, 128, 1024}) {
      auto hw = machine(gb, 64);
      EXPECT_LE(compute_sidecar_launch_budget(PerformanceProfile::kEfficient, {}, hw).cache_ram_mb,
                768u);
      EXPECT_LE(compute_sidecar_launch_budget(PerformanceProfile::kMaximum, {}, hw).ctx, 12288u);
    }
  }
}

}  // namespace
}  // namespace zarvo::runtime
