/*
 * Exercises the manager that hands out CPU slots, a GPU slot and video memory as tokens which give
 * their share back when destroyed. CPU and GPU slots make a caller wait, whereas video memory is
 * only counted down and never blocks in these tests. The number of active acquisitions rises as
 * soon as a request enters, before it has its slots, and the threaded tests use that to know when
 * another thread's request has arrived. Cancelling a waiting request must return whatever it had
 * already taken.
 */
#include "runtime/resource_manager.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "concurrency/cancel_token.h"
#include "support/eventually.h"

namespace zarvo::runtime {
namespace {

using namespace std::chrono_literals;

// The shift is done in 64 bits because totals such as 16 * kGib do not fit in 32.
constexpr std::uint64_t kGib = 1ull << 30;

// Construction prints its budget lines; the capture keeps them out of the test output and ends
// when the function returns.
ResourceManager quiet_manager(const HardwareProfile& profile, AcceleratorInfo info = {}) {
  base::ScopedConsoleCapture console;
  ResourceManagerOptions options;
  options.accelerator = info;
  auto manager = ResourceManager::from_profile(profile, options);
  return manager;
}

TEST(ResourceManagerTest, BuildsBudgetsAndPrintsThem) {
  struct Case {
    HardwareProfile profile;
    AcceleratorInfo accelerator;
    std::uint64_t cpu_slots, vram;
    std::string backend_line;
  };
  const auto p16 = HardwareProfile::from_totals(16 * kGib, 8);
  // The limit in the printed line is not the budget the manager works with. The Metal case prints
  // 12288 MB but reports 5461, and the CUDA case prints 4096 MB but reports 1024.
  const Case cases[] = {
      {p16, {AcceleratorBackend::kMetal, 12288, 16384}, 2, 5461,
       "[ResourceManager] Metal detected. RAM: 16384 MB. VRAM: 12288 MB. Config: 1 GPU slot, "
       "12288 MB VRAM limit.\n"},
      {p16, {AcceleratorBackend::kCpu, 0, 16384}, 2, 4096,
       "[ResourceManager] CPU-only detected. RAM: 16384 MB. Config: 1 GPU slot, 4096 MB VRAM "
       "limit.\n"},
      {HardwareProfile::from_totals(2 * kGib, 2), {AcceleratorBackend::kCuda, 1024, 2048}, 1,
       1024,
       "[ResourceManager] CUDA detected. RAM: 2048 MB. VRAM: 4096 MB. Config: 1 GPU slot, "
       "4096 MB VRAM limit.\n"},
  };
  for (const Case& c : cases) {
    base::ScopedConsoleCapture console_2;
    ResourceManagerOptions options;
    options.accelerator = c.accelerator;
    auto manager = ResourceManager::from_profile(c.profile, options);
    std::string out = console_2.out();
    EXPECT_EQ(out, c.backend_line + fmt::format("[ResourceManager] profile budget: ram={}GB "
                                                "cpu_cores={} max_parallel_jobs={} "
                                                "model_mem={}MB\n",
                                                c.profile.ram_gb, c.profile.cpu_cores,
                                                c.profile.max_parallel_jobs,
                                                c.profile.model_mem_mb));
    EXPECT_EQ(manager.max_cpu_slots(), c.cpu_slots);
    EXPECT_EQ(manager.max_gpu_slots(), 1u);
    EXPECT_EQ(manager.max_vram_mb(), c.vram);
    EXPECT_EQ(manager.available_vram_mb(), c.vram);
    EXPECT_EQ(manager.idle_timeout(), 300s);
    EXPECT_EQ(manager.retention_mode(), RetentionMode::kAdaptive);
  }
}

TEST(ResourceManagerTest, VideoMemoryFloorsAtZeroAndComesBackCapped) {
  auto manager = quiet_manager(HardwareProfile::from_totals(16 * kGib, 8));
  ASSERT_EQ(manager.max_vram_mb(), 4096u);
  {
    auto a = manager.acquire({0, 0, 3000});
    // Only 1096 MB are left after the first token, yet this request succeeds and the balance stops
    // at 0.
    auto b = manager.acquire({0, 0, 3000});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(manager.available_vram_mb(), 0u);
    EXPECT_EQ(manager.active_acquisitions(), 2u);
  }
  // The two tokens hand back 6000 MB in total, so the balance has to be capped at 4096 or it would
  // exceed the real budget.
  EXPECT_EQ(manager.available_vram_mb(), 4096u);
  EXPECT_EQ(manager.active_acquisitions(), 0u);
}

TEST(ResourceManagerTest, EmptyRequirementsStillCountWhileHeld) {
  auto manager = quiet_manager(HardwareProfile::from_totals(16 * kGib, 8));
  auto token = manager.acquire({});
  ASSERT_TRUE(token);
  EXPECT_EQ(manager.active_acquisitions(), 1u);
  ResourceToken moved = std::move(*token);
  EXPECT_EQ(manager.active_acquisitions(), 1u);  // a move releases nothing
  {
    // The token has been moved twice by now; only its last owner releases it, so the count drops
    // by one and not by three.
    ResourceToken sink = std::move(moved);
  }
  EXPECT_EQ(manager.active_acquisitions(), 0u);
}

// The return value is the value before the subtraction. Taking 100 from 6 returns 6 and leaves 0,
// where plain unsigned arithmetic would wrap to a huge number.
TEST(ResourceManagerTest, SaturatingSubtractionStopsAtZero) {
  std::atomic<std::uint64_t> counter{10};
  EXPECT_EQ(saturating_sub_atomic(counter, 4, std::memory_order_seq_cst), 10u);
  EXPECT_EQ(counter.load(), 6u);
  EXPECT_EQ(saturating_sub_atomic(counter, 100, std::memory_order_relaxed), 6u);
  EXPECT_EQ(counter.load(), 0u);
}

TEST(ResourceManagerTest, CpuPermitsAreServedInArrivalOrder) {
  auto manager = quiet_manager(HardwareProfile::from_totals(16 * kGib, 8));  // 2 CPU slots
  auto first = manager.acquire({0, 1, 0});
  ASSERT_TRUE(first);
  // Held in an optional so that the slot can be given back at a chosen moment with reset().
  std::optional<ResourceToken> holder(std::move(*first));

  std::atomic<int> order{0};
  std::atomic<int> two_slot_rank{0}, one_slot_rank{0};
  std::promise<void> release_two;
  auto two = std::async(std::launch::async, [&] {
    // Needs both slots while one is taken, so it has to wait.
    auto t = manager.acquire({0, 2, 0});
    two_slot_rank = ++order;
    // Keeps both slots held until the main thread has seen rank 1.
    release_two.get_future().wait();
    return t.has_value();
  });
  ASSERT_TRUE(testing::eventually([&] { return manager.active_acquisitions() == 2; }));
  auto one = std::async(std::launch::async, [&] {
    auto t = manager.acquire({0, 1, 0});
    one_slot_rank = ++order;
    return t.has_value();
  });
  ASSERT_TRUE(testing::eventually([&] { return manager.active_acquisitions() == 3; }));
  // Gives the one-slot request time to overtake, if it could. Letting it through would allow a
  // stream of small requests to starve the larger one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(order.load(), 0);  // one slot is free, yet the later request waits its turn

  holder.reset();  // hand the first slot back
  ASSERT_TRUE(testing::eventually([&] { return two_slot_rank.load() == 1; }));
  release_two.set_value();
  EXPECT_TRUE(two.get());
  EXPECT_TRUE(one.get());
  EXPECT_EQ(one_slot_rank.load(), 2);
  // Each get() returns after the thread's token has been destroyed, so nothing is still held here.
  EXPECT_EQ(manager.active_acquisitions(), 0u);
}

TEST(ResourceManagerTest, CancelledWhileWaitingForGpuReturnsEverything) {
  auto manager = quiet_manager(HardwareProfile::from_totals(16 * kGib, 8));
  auto gpu_holder = manager.acquire({1, 0, 0});
  ASSERT_TRUE(gpu_holder);
  EXPECT_EQ(manager.active_acquisitions(), 1u);

  concurrency::CancelToken cancel;
  auto waiter = std::async(std::launch::async, [&] {
    return manager.acquire({1, 2, 1000}, cancel);
  });
  ASSERT_TRUE(testing::eventually([&] { return manager.active_acquisitions() == 2; }));
  // The waiter has been counted but may not have blocked yet; cancellation must give the same
  // result in either case.
  cancel.cancel();
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::kCancelled));
  // The remaining acquisition is gpu_holder.
  EXPECT_EQ(manager.active_acquisitions(), 1u);
  EXPECT_EQ(manager.available_vram_mb(), manager.max_vram_mb());
  // With only two CPU slots in all, this call would block if the cancelled request had kept one.
  auto both_cpus = manager.acquire({0, 2, 0});
  EXPECT_TRUE(both_cpus);
}

}  // namespace
}  // namespace zarvo::runtime
