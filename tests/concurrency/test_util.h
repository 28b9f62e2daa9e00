// Helpers for the concurrency tests: wait for a condition another thread
// makes true, with no timing assertion; a wait that never ends fails.
#pragma once

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace zarvo::concurrency::testing {

template <typename Pred>
void wait_until_true(Pred pred) {
  EXPECT_TRUE(zarvo::testing::eventually(pred)) << "condition never became true";
}

}  // namespace zarvo::concurrency::testing
