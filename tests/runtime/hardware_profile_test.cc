/*
 * Checks how total memory and CPU count turn into a hardware profile, from given totals, from a
 * fake probe, and from the real machine. Exact values are possible for the first two; the real
 * machine is held to lower bounds.
 */
#include "runtime/hardware_profile.h"

#include <gtest/gtest.h>

#include "platform/system/system_probe.h"

namespace zarvo::runtime {
namespace {

constexpr std::uint64_t kGib = 1ull << 30;

struct ProfileCase {
  std::uint64_t total_bytes;
  std::uint64_t cpus;
  HardwareProfile expected;
};

TEST(HardwareProfileTest, DerivesEveryFieldFromTheTotals) {
  // The last field is a third of the memory in MB, at least 1024: 16 GiB gives 16384 / 3 = 5461.
  // The third grows with memory but is capped by the CPUs, so 33 GiB gives 8 with 12 CPUs and 4
  // with 4.
  const ProfileCase cases[] = {
      {8 * kGib, 4, {8, 4, 1, 2730}},
      {2 * kGib, 4, {2, 4, 1, 1024}},          // 682 raised to the floor
      {16 * kGib, 8, {16, 8, 2, 5461}},
      {16 * kGib + kGib / 2, 8, {16, 8, 2, 5461}},  // whole GiB, rounded down
      {24 * kGib, 8, {24, 8, 4, 8192}},
      {33 * kGib, 12, {33, 12, 8, 11264}},
      {33 * kGib, 4, {33, 4, 4, 11264}},
      {64 * kGib, 10, {64, 10, 8, 21845}},
      {kGib - 1, 2, {8, 2, 1, 2730}},           // below 1 GiB counts as 8
      {0, 0, {8, 1, 1, 2730}},                  // unreadable; no CPUs counts as 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HardwareProfile::from_totals(c.total_bytes, c.cpus), c.expected)
        << c.total_bytes << " bytes, " << c.cpus << " cpus";
  }
}

TEST(HardwareProfileTest, DetectReadsTheProbe) {
  platform::system::FakeSystemProbe probe;
  probe.total_memory = 32 * kGib;
  probe.logical_cpus = 6;
  EXPECT_EQ(HardwareProfile::detect(probe), (HardwareProfile{32, 6, 4, 10922}));
  // A missing total takes the same 8 GiB default as a total of zero.
  probe.total_memory.reset();
  EXPECT_EQ(HardwareProfile::detect(probe).ram_gb, 8u);
}

TEST(HardwareProfileTest, DetectedProfileIsTakenOnceAndReflectsThisMachine) {
  const HardwareProfile& first = detected_profile();
  // Equal addresses show that one stored profile is shared.
  EXPECT_EQ(&first, &detected_profile());
  EXPECT_GE(first.cpu_cores, 1u);
  EXPECT_GE(first.model_mem_mb, 1024u);
}

}  // namespace
}  // namespace zarvo::runtime
