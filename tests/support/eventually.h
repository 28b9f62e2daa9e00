// Waiting in tests for something another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace zarvo::testing {

// Far above any wait a passing test needs, even on a loaded machine: the limit
// only turns a hang into a failure, it never times the code under test.
inline constexpr std::chrono::milliseconds kEventuallyLimit{30000};

// Polls `pred` until it holds or `limit` of real time has passed, and returns
// its last value: ASSERT_TRUE(eventually([&] { return done.load(); })).
template <typename Pred>
[[nodiscard]] bool eventually(Pred pred, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Spin briefly for the common quick hand-off, then sleep between checks.
  for (int spins = 0; !pred(); ++spins) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    if (spins < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace zarvo::testing
