#include "db/write_watchdog.h"

#include <gtest/gtest.h>

#include "concurrency/clock.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using namespace std::chrono_literals;
using testing::open_pool;
using testing::ScratchDir;

constexpr const char* kEndlessCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";

// The watchdog's deadlines are instants of its clock: on a manual clock a
// job is never cut short by real time passing, and reaching the deadline
// interrupts the pool at once.
TEST(WriteWatchdogTest, FiresOnlyWhenItsClockReachesTheDeadline) {
  ScratchDir dir;
  DbPool pool = open_pool(dir / "w.db", 1);
  auto clock = std::make_shared<concurrency::ManualClock>();
  WriteWatchdog watchdog(pool, clock);

  // A job that takes real time but none of the clock's: it succeeds.
  watchdog.arm(clock->now() + 100ms);
  clock->wait_for_sleepers(1);
  clock->advance(99ms);
  ZARVO_EXPECT_OK(testing::as_status(pool.execute("SELECT 1")));
  EXPECT_FALSE(watchdog.disarm());

  // Reaching the deadline stops the running statement and every later one
  // until the job is disarmed.
  watchdog.arm(clock->now() + 100ms);
  clock->wait_for_sleepers(1);
  clock->advance(100ms);
  auto endless = pool.execute(kEndlessCount);
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().message().find("interrupt"), std::string::npos) << endless.error().message();
  EXPECT_FALSE(pool.execute("SELECT 1"));
  EXPECT_TRUE(watchdog.disarm());
  ZARVO_EXPECT_OK(testing::as_status(pool.execute("SELECT 1")));

  // Disarmed, a passing deadline does nothing.
  watchdog.arm(clock->now() + 10ms);
  EXPECT_FALSE(watchdog.disarm());
  clock->advance(1s);
  ZARVO_EXPECT_OK(testing::as_status(pool.execute("SELECT 1")));
}

}  // namespace
}  // namespace zarvo::db
