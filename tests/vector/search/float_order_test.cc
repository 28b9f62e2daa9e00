/*
 * Stable-sorts tagged keys with the two comparators, which return a negative, zero or positive
 * number, and reads the order back from the tags.
 */
#include "vector/search/float_order.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::vector {
namespace {

TEST(FloatOrderTest, NanSortsLastBothWaysAndKeepsItsPlaceAmongEquals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Item {
    float key;
    int tag;
  };
  // The tags are the input positions, so they show which of two equal keys came first: both 2s
  // keep 1 before 4, both NaNs 0 before 2.
  const std::vector<Item> items = {{nan, 0}, {2, 1}, {nan, 2}, {1, 3}, {2, 4}, {-1, 5}};
  auto tags = [](std::vector<Item> v, auto compare) {
    std::stable_sort(v.begin(), v.end(),
                     [&](const Item& a, const Item& b) { return compare(a.key, b.key) < 0; });
    std::vector<int> out;
    for (const auto& i : v) out.push_back(i.tag);
    return out;
  };
  EXPECT_THAT(tags(items, compare_ascending_nan_last<float>), ::testing::ElementsAre(5, 3, 1, 4, 0, 2));
  EXPECT_THAT(tags(items, compare_descending_nan_last<float>), ::testing::ElementsAre(1, 4, 3, 5, 0, 2));
  EXPECT_EQ(compare_ascending_nan_last(nan, nan), 0);
  // The two zeros must tie, or a stable sort would reorder them.
  EXPECT_EQ(compare_descending_nan_last(0.0, -0.0), 0);
}

}  // namespace
}  // namespace zarvo::vector
