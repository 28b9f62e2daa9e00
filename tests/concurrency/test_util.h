// Helpers for the concurrency tests: wait for a condition another thread
// makes true, without any time limit or timing assertion.
#pragma once

#include <thread>

namespace zarvo::concurrency::testing {

template <typename Pred>
void wait_until_true(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace zarvo::concurrency::testing
