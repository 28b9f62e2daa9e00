/*
 * Tests the comparisons that give floating-point keys a total order with NaN at the end, ascending
 * and descending. The first test uses the three-way functions with a stable sort to see how ties
 * are kept. The second hands the function objects to std::sort on a larger input and checks that
 * no value is lost.
 */
#include "base/float_order.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

TEST(FloatOrderTest, NanSortsLastBothWaysAndKeepsItsPlaceAmongEquals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Item {
    float key;
    int tag;
  };
  // Each tag is the item's starting position, so the sorted tags show where equal keys went.
  // Ascending gives 5, 3, then the two 2s as 1, 4, then the NaNs as 0, 2.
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
  // The two zeros compare equal although their sign bits differ.
  EXPECT_EQ(compare_descending_nan_last(0.0, -0.0), 0);
}

TEST(FloatOrderTest, PlainSortsOfKeysWithNanAreOrderedAndKeepEveryValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Enough elements that std::sort leaves insertion sort, where an invalid
  // order can run past the ends.
  std::vector<double> keys;
  // Multiples of 5 from 0 to 60 become NaN, 13 in all, which is the count expected below. The
  // other keys lie between -11 and 11 and repeat.
  for (int i = 0; i < 64; ++i) keys.push_back(i % 5 == 0 ? nan : double((i * 37) % 23) - 11.0);
  keys.push_back(-inf);
  keys.push_back(inf);
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    std::vector<double> sorted = keys;
    if (ascending) {
      std::sort(sorted.begin(), sorted.end(), AscendingNanLast{});
    } else {
      std::sort(sorted.begin(), sorted.end(), DescendingNanLast{});
    }
    ASSERT_EQ(sorted.size(), keys.size());
    const auto first_nan = std::find_if(sorted.begin(), sorted.end(), [](double x) { return std::isnan(x); });
    // If all elements from the first NaN on are NaN, the NaNs form one block at the end. The part
    // before it can then be checked with the ordinary operators, which give no valid order when
    // NaN is present.
    EXPECT_EQ(std::count_if(first_nan, sorted.end(), [](double x) { return std::isnan(x); }),
              sorted.end() - first_nan);
    EXPECT_EQ(sorted.end() - first_nan, 13);
    if (ascending) {
      EXPECT_TRUE(std::is_sorted(sorted.begin(), first_nan));
      EXPECT_EQ(sorted.front(), -inf);
    } else {
      EXPECT_TRUE(std::is_sorted(sorted.begin(), first_nan, std::greater<>()));
      EXPECT_EQ(sorted.front(), inf);
    }
  }
}

}  // namespace
}  // namespace zarvo::base
