/*
 * Checks a map split into shards, first from one thread, where each return value is compared with
 * the state the earlier calls left, then from eight threads that write the same few keys.
 * Whole-map calls have to cover every shard, so sums and counts that a lost entry would change
 * confirm them.
 */
#include "concurrency/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zarvo::concurrency {
namespace {

TEST(ShardedMapTest, SingleThreadOperations) {
  ShardedMap<std::string, int> map(4);
  EXPECT_TRUE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("a", 2));  // keeps the first
  EXPECT_EQ(map.get("a"), 1);
  // False means that an existing value was replaced, not that the call failed: the next read gives
  // 3.
  EXPECT_FALSE(map.insert_or_assign("a", 3));
  EXPECT_EQ(map.get("a"), 3);
  EXPECT_TRUE(map.insert_or_assign("b", 4));
  EXPECT_TRUE(map.update("b", [](int& v) { v *= 10; }));
  EXPECT_FALSE(map.update("zz", [](int& v) { v = 0; }));
  EXPECT_EQ(map.get("b"), 40);
  EXPECT_EQ(map.get("zz"), std::nullopt);
  EXPECT_TRUE(map.contains("b"));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.erase("a"), 3);
  EXPECT_EQ(map.erase("a"), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
  map.clear();
  EXPECT_TRUE(map.empty());
}

TEST(ShardedMapTest, RetainAndForEachSeeEveryShard) {
  ShardedMap<int, int> map(8);
  for (int i = 0; i < 100; ++i) map.insert(i, i * i);
  map.retain([](int key, int&) { return key % 2 == 0; });
  EXPECT_EQ(map.size(), 50u);
  long sum = 0;
  map.for_each([&](int key, int value) {
    EXPECT_EQ(key % 2, 0);
    EXPECT_EQ(value, key * key);
    sum += key;
  });
  // The even keys 0 to 98 add up to 2 * (0 + ... + 49) = 2450; missing or repeating a nonzero key
  // changes the sum.
  EXPECT_EQ(sum, 2450);
}

TEST(ShardedMapTest, ConcurrentUpsertsLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int kKeys = 37;
  ShardedMap<int, long> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Every thread walks the same 37 keys in the same order, so they compete for the same
        // entries. The total of 8 * 2000 = 16000 holds only if the function also runs on the call
        // that inserts the 0.
        map.upsert(i % kKeys, 0, [](long& v) { ++v; });
        if (i % 7 == 0) (void)map.get(i % kKeys);
      }
    });
  }
  for (auto& t : threads) t.join();
  long total = 0;
  map.for_each([&](int, long v) { total += v; });
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
}

}  // namespace
}  // namespace zarvo::concurrency
