// The network-volume autotune: controller decisions over interval windows,
// its text readers, and its stored rows and settings in a library database.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "queue/nas_autotune_controller.h"
#include "queue/nas_autotune_store.h"
#include "queue/nas_autotune_text.h"
#include "queue_test_support.h"

namespace zarvo::queue {
namespace {

using Aggr = NasAutotuneAggressiveness;
using State = NasAutotuneState;
using testing::open_library;
using testing::ScratchDir;

// One finished file per interval, with the latency as its elapsed time. The retry and timeout
// counts keep their defaults, so latency is the one thing these samples vary.
NasIntervalSample succeeded(double latency_ms) {
  return {.files = 1, .elapsed_secs = latency_ms / 1000, .prepare_latency_ms = latency_ms};
}
// A failed job is an interval with no files and one retry; the timeout count is separate and set
// on request.
NasIntervalSample failed(double latency_ms, bool timed_out = false) {
  return {.files = 0,
          .elapsed_secs = latency_ms / 1000,
          .prepare_latency_ms = latency_ms,
          .retries = 1,
          .timeouts = timed_out ? 1u : 0u};
}

TEST(NasAutotuneTextTest, ReadersFallBackToTheirDefaults) {
  // Case and surrounding blanks do not matter, and an unknown word falls back to kRampUp, not to
  // an error. The aggressiveness reader works alike and falls back to kBalanced.
  EXPECT_EQ(parse_nas_autotune_state(" Backoff "), State::kBackoff);
  EXPECT_EQ(parse_nas_autotune_state("STEADY"), State::kSteady);
  EXPECT_EQ(parse_nas_autotune_state("recovery"), State::kRecovery);
  EXPECT_EQ(parse_nas_autotune_state("paused"), State::kRampUp);
  EXPECT_EQ(parse_nas_autotune_aggressiveness(""), Aggr::kBalanced);
  EXPECT_EQ(parse_nas_autotune_aggressiveness("AGGRESSIVE"), Aggr::kAggressive);
  EXPECT_EQ(parse_nas_autotune_aggressiveness(" conservative\n"), Aggr::kConservative);
  EXPECT_EQ(parse_nas_autotune_aggressiveness("wild"), Aggr::kBalanced);
  // The list of accepted words is closed, so near misses such as "y" and "enabled" read as false.
  for (const char* yes : {"1", "on", " YES ", "True"}) EXPECT_TRUE(parse_boolish(yes)) << yes;
  for (const char* no : {"", "0", "off", "y", "enabled"}) EXPECT_FALSE(parse_boolish(no)) << no;
  // The markers are found anywhere in the message and in any case, even inside a longer word as in
  // "connectTimeout".
  EXPECT_TRUE(is_timeout_error_message("rpc failed: Deadline Exceeded"));
  EXPECT_TRUE(is_timeout_error_message("Read TIMED OUT"));
  EXPECT_TRUE(is_timeout_error_message("connectTimeout"));
  EXPECT_FALSE(is_timeout_error_message("connection refused"));
  EXPECT_GT(base::current_epoch_secs(), 1'700'000'000);
}

TEST(NasAutotuneControllerTest, ConstructionNormalisesBoundsAndStart) {
  // Both bounds are lifted from 0 to 1, and the start of 5 is then cut to the maximum of 1.
  // Concurrency can therefore not start at zero, which would stop the work altogether.
  NasAutotuneController zero(0, 0, 5, Aggr::kBalanced);
  EXPECT_EQ(zero.min_concurrency(), 1u);
  EXPECT_EQ(zero.max_concurrency(), 1u);
  EXPECT_EQ(zero.current_concurrency(), 1u);
  EXPECT_EQ(zero.target_concurrency(), 1u);
  EXPECT_EQ(zero.state(), State::kRampUp);

  NasAutotuneController c(2, 8, 6, Aggr::kBalanced);
  // The running value follows the new bounds at once: 6 is cut to 4 here, and raised from 4 to 5
  // after the next call.
  c.set_bounds(3, 4);
  EXPECT_EQ(c.current_concurrency(), 4u);
  c.set_bounds(5, 1);  // a maximum below the minimum is raised to it
  EXPECT_EQ(c.max_concurrency(), 5u);
  EXPECT_EQ(c.current_concurrency(), 5u);
}

TEST(NasAutotuneControllerTest, WindowKeepsTheTwelveNewestSamples) {
  NasAutotuneController c(1, 4, 2, Aggr::kBalanced);
  // Seven files mark the oldest sample. With eleven more the window holds twelve and the mark is
  // still in front; the thirteenth sample pushes it out.
  c.record_interval({.files = 7, .elapsed_secs = 1, .prepare_latency_ms = 100});
  for (int i = 0; i < 11; ++i) c.record_interval(succeeded(100));
  EXPECT_EQ(c.window().front().files, 7u);
  c.record_interval(succeeded(100));
  EXPECT_EQ(c.window().size(), kNasAutotuneWindow);
  EXPECT_EQ(c.window().front().files, 1u);
}

TEST(NasAutotuneControllerTest, SampleWithoutFilesWeighsOneInTheLatencyMean) {
  NasAutotuneController c(1, 4, 2, Aggr::kBalanced);
  c.record_interval({.files = 3, .elapsed_secs = 1, .prepare_latency_ms = 100});
  // A failed job has no files, so weighting by files alone would leave its latency out and the
  // mean at 100 ms. Counting it as one file brings the mean to 200 ms.
  auto d = c.record_interval({.files = 0, .elapsed_secs = 2, .prepare_latency_ms = 500});
  EXPECT_DOUBLE_EQ(d.files_per_sec, 1.0);               // 3 files in 3 s
  EXPECT_DOUBLE_EQ(d.prepare_latency_ms, 800.0 / 4.0);  // (100*3 + 500*1) / 4
  EXPECT_DOUBLE_EQ(d.retry_rate, 0.0);

  NasAutotuneController alone(1, 4, 2, Aggr::kBalanced);
  // An elapsed time of zero is raised to a thousandth of a second, which keeps the rate from
  // dividing by zero, and a negative latency counts as 0.
  d = alone.record_interval({.files = 0, .elapsed_secs = 0, .prepare_latency_ms = -5});
  EXPECT_DOUBLE_EQ(d.files_per_sec, 0.0);
  EXPECT_DOUBLE_EQ(d.prepare_latency_ms, 0.0);
  EXPECT_DOUBLE_EQ(alone.window().front().elapsed_secs, 0.001);
}

TEST(NasAutotuneControllerTest, FailedJobBacksOffByTheStepDown) {
  struct Case {
    Aggr aggressiveness;
    std::uint64_t min, start, target, current, cooldown;
  };
  // kBalanced and kAggressive step down by two and kConservative by one, and the more cautious the
  // setting, the longer the cooldown that follows. In the second row a step from 6 would reach 4,
  // but the minimum stops it at 5.
  const Case cases[] = {
      {Aggr::kBalanced, 1, 6, 4, 4, 2},
      {Aggr::kBalanced, 5, 6, 5, 5, 2},  // not below the minimum
      {Aggr::kConservative, 1, 6, 5, 5, 3},
      {Aggr::kAggressive, 1, 6, 4, 4, 1},
  };
  for (const auto& c : cases) {
    NasAutotuneController controller(c.min, 8, c.start, c.aggressiveness);
    // With kBalanced, 300 ms is well within what counts as fast, so it is the retry and not the
    // latency that causes the back-off. The current value drops together with the target, without
    // waiting for another interval.
    auto d = controller.record_interval(failed(300));
    EXPECT_DOUBLE_EQ(d.retry_rate, 1.0);
    EXPECT_EQ(d.state, State::kBackoff);
    EXPECT_EQ(d.target_concurrency, c.target) << int(c.aggressiveness);
    EXPECT_EQ(d.current_concurrency, c.current) << int(c.aggressiveness);
    EXPECT_EQ(controller.cooldown(), c.cooldown) << int(c.aggressiveness);
  }
}

TEST(NasAutotuneControllerTest, ThirdFastHealthyIntervalRaisesTheTargetThenCoolsDown) {
  NasAutotuneController c(1, 4, 1, Aggr::kBalanced);
  auto d = c.record_interval(succeeded(500));
  EXPECT_EQ(d.state, State::kSteady);
  d = c.record_interval(succeeded(500));
  // The streak has reached two and nothing moves yet. The third interval raises the target from 1
  // to 2, clears the streak and starts a cooldown of one.
  EXPECT_EQ(c.healthy_streak(), 2);
  EXPECT_EQ(d.target_concurrency, 1u);
  d = c.record_interval(succeeded(500));
  EXPECT_EQ(d.state, State::kRampUp);
  EXPECT_EQ(d.target_concurrency, 2u);
  EXPECT_EQ(d.current_concurrency, 2u);
  EXPECT_EQ(c.cooldown(), 1);
  EXPECT_EQ(c.healthy_streak(), 0);
  // An interval spent on the cooldown does not count towards the next streak, so another raise
  // needs three more healthy intervals after this one.
  d = c.record_interval(succeeded(500));  // only counts the cooldown down
  EXPECT_EQ(c.cooldown(), 0);
  EXPECT_EQ(d.target_concurrency, 2u);
  EXPECT_EQ(d.state, State::kRampUp);
  EXPECT_EQ(c.healthy_streak(), 0);
}

TEST(NasAutotuneControllerTest, SlowButHealthySourceEasesOffByOne) {
  NasAutotuneController c(1, 8, 5, Aggr::kBalanced);
  // The latency lies between the 500 ms that earn a raise and the 2000 ms that force a back-off.
  // The target gives up one step, from 5 to 4, and no cooldown follows.
  auto d = c.record_interval(succeeded(1200));
  EXPECT_EQ(d.state, State::kSteady);
  EXPECT_EQ(d.target_concurrency, 4u);
  EXPECT_EQ(d.current_concurrency, 4u);
  EXPECT_EQ(c.cooldown(), 0);
}

TEST(NasAutotuneControllerTest, BackoffRecoversThroughFastHealthyIntervals) {
  // A fast interval during the cooldown turns a back-off into recovery.
  NasAutotuneController quick(1, 8, 6, Aggr::kBalanced);
  EXPECT_EQ(quick.record_interval(succeeded(2000)).state, State::kBackoff);  // latency alone
  EXPECT_EQ(quick.cooldown(), 2);
  // The weight of 100 files swamps the slow sample still in the window: (2000*1 + 10*100) / 101 is
  // about 30 ms. The state changes, but the target stays at 4 because the interval is spent on the
  // cooldown.
  auto d = quick.record_interval({.files = 100, .elapsed_secs = 1, .prepare_latency_ms = 10});
  EXPECT_EQ(d.state, State::kRecovery);
  EXPECT_EQ(quick.cooldown(), 1);
  EXPECT_EQ(d.target_concurrency, 4u);

  // Without one, the back-off holds through a short streak, then ramps as
  // recovery.
  NasAutotuneController slow(1, 8, 6, Aggr::kBalanced);
  slow.record_interval(succeeded(2000));
  // Each new sample weighs as much as the slow one, so the mean falls gradually: 1005 and 673 ms
  // while the cooldown runs out, neither fast enough for recovery. The next three, at about 508,
  // 408 and 342 ms, build the streak, and the third of them raises the target from 4 to 5.
  const State expected[] = {State::kBackoff, State::kBackoff, State::kBackoff,
                            State::kBackoff, State::kRecovery};
  for (State state : expected) {
    d = slow.record_interval(succeeded(10));
    EXPECT_EQ(d.state, state) << int(slow.healthy_streak());
  }
  EXPECT_EQ(d.target_concurrency, 5u);
  EXPECT_EQ(d.current_concurrency, 5u);
  EXPECT_EQ(slow.cooldown(), 1);
}

TEST(NasAutotuneControllerTest, RestoreClampsStoredValues) {
  NasAutotuneController c(1, 4, 2, Aggr::kBalanced);
  // Stored values are fitted to the current bounds of 1 to 4, so 9 becomes 4 and 0 becomes 1.
  // Negative measurements become 0 and rates are held between 0 and 1. The bounds may have changed
  // since the row was written, so it cannot be taken as it stands.
  NasAutotunePersistedState stored;
  stored.state = State::kRecovery;
  stored.current_concurrency = 9;
  stored.target_concurrency = 0;
  stored.files_per_sec = -2;
  stored.prepare_latency_ms = -7;
  stored.retry_rate = 3.5;
  stored.timeout_rate = -0.5;
  c.restore_from_persisted(stored);
  // The snapshot shows the restored figures before any new interval has been recorded.
  auto s = c.snapshot();
  EXPECT_EQ(s.state, State::kRecovery);
  EXPECT_EQ(s.current_concurrency, 4u);
  EXPECT_EQ(s.target_concurrency, 1u);
  EXPECT_DOUBLE_EQ(s.files_per_sec, 0.0);
  EXPECT_DOUBLE_EQ(s.prepare_latency_ms, 0.0);
  EXPECT_DOUBLE_EQ(s.retry_rate, 1.0);
  EXPECT_DOUBLE_EQ(s.timeout_rate, 0.0);
}

class NasAutotuneStoreTest : public ::testing::Test {
 protected:
  NasAutotuneStoreTest() : db_(open_library(dir_ / "library.db")), read_pool_(db_.read_pool()) {}
  db::DbPool& pool() { return read_pool_; }
  // A failed ASSERT here leaves only this helper; the test records the failure and runs on.
  void exec(const std::string& sql) {
    auto done = pool().execute(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  // A read error is recorded as a test failure and then returned as no row, so a caller sees
  // nullopt in both cases.
  std::optional<NasAutotunePersistedState> load(const std::string& source) {
    auto loaded = load_persisted_state(pool(), "queue", source);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(std::nullopt);
  }
  NasAutotuneSettings settings() {
    auto loaded = load_nas_autotune_settings(pool());
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(NasAutotuneSettings{});
  }

  // The order matters: members are built from top to bottom and destroyed in reverse, so the
  // directory is there before the database opens and goes after the pool and the database.
  ScratchDir dir_;
  db::DbState db_;
  db::DbPool read_pool_;
};

TEST_F(NasAutotuneStoreTest, SavingTwiceKeepsOneRowWithTheSecondValues) {
  // The first two numbers are the current and the target concurrency, in that order.
  NasAutotuneDecision first{3, 4, 1.5, 250.0, 0.1, 0.0, State::kRampUp};
  NasAutotuneDecision second{2, 1, 0.5, 900.0, 0.25, 0.125, State::kBackoff};
  ASSERT_TRUE(save_persisted_state(db_, "queue", "src-1", first));
  // Taken between the two saves, so the time stamp checked below has to come from the second one.
  const std::int64_t before = base::current_epoch_secs();
  ASSERT_TRUE(save_persisted_state(db_, "queue", "src-1", second));
  // Same source, other domain: rows are kept per source and domain, so this must not overwrite the
  // row under test.
  ASSERT_TRUE(save_persisted_state(db_, "other", "src-1", first));

  auto loaded = load("src-1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state, State::kBackoff);
  EXPECT_EQ(loaded->current_concurrency, 2u);
  EXPECT_EQ(loaded->target_concurrency, 1u);
  EXPECT_DOUBLE_EQ(loaded->files_per_sec, 0.5);
  EXPECT_DOUBLE_EQ(loaded->prepare_latency_ms, 900.0);
  EXPECT_DOUBLE_EQ(loaded->retry_rate, 0.25);
  EXPECT_DOUBLE_EQ(loaded->timeout_rate, 0.125);
  EXPECT_GE(loaded->updated_at, before);
  // A failed query turns into -1 and so fails the comparison with 1.
  EXPECT_EQ(pool().fetch_scalar<std::int64_t>(
                    "SELECT COUNT(*) FROM nas_autotune_source_state WHERE domain = 'queue'")
                .value_or(-1),
            1);
  EXPECT_EQ(load("src-2"), std::nullopt);
}

TEST_F(NasAutotuneStoreTest, HugeConcurrencyIsStoredAsOne) {
  // SQLite integers are signed 64-bit, so this value cannot be stored as it is. It falls back to
  // 1, the most cautious choice, where a plain cast would give -1.
  NasAutotuneDecision d{UINT64_MAX, 3, 0, 0, 0, 0, State::kSteady};
  ASSERT_TRUE(save_persisted_state(db_, "queue", "s", d));
  EXPECT_EQ(load("s")->current_concurrency, 1u);
}

TEST_F(NasAutotuneStoreTest, DamagedRowsLoadWithFallbacks) {
  // SQLite lets a column hold values of another type, so each field is damaged in its own way.
  // Concurrency falls back to 1, measurements and the time stamp to 0, and the whole number 12 is
  // still read as 12.0. One bad field does not cost the row its good ones.
  exec("INSERT INTO nas_autotune_source_state VALUES "
       "('a', 'queue', 'Backoff ', -3, 'many', 'fast', 12, X'00', 0.5, 'later')");
  auto a = load("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, State::kBackoff);
  EXPECT_EQ(a->current_concurrency, 1u);
  EXPECT_EQ(a->target_concurrency, 1u);
  EXPECT_DOUBLE_EQ(a->files_per_sec, 0.0);
  EXPECT_DOUBLE_EQ(a->prepare_latency_ms, 12.0);
  EXPECT_DOUBLE_EQ(a->retry_rate, 0.0);
  EXPECT_DOUBLE_EQ(a->timeout_rate, 0.5);
  EXPECT_EQ(a->updated_at, 0);

  exec("INSERT INTO nas_autotune_source_state VALUES "
       "('b', 'queue', 'paused', 2, 2, 0, 0, 0, 0, 1)");
  EXPECT_EQ(load("b")->state, State::kRampUp);
  // Unknown text in the state still gives a usable row, but a blob there makes the whole row count
  // as absent. The load itself must succeed.
  exec("INSERT INTO nas_autotune_source_state VALUES ('c', 'queue', X'07', 2, 2, 0, 0, 0, 0, 1)");
  EXPECT_EQ(load("c"), std::nullopt);  // a state that is not text
}

TEST_F(NasAutotuneStoreTest, SettingsDefaultAndParse) {
  EXPECT_EQ(settings(), (NasAutotuneSettings{true, Aggr::kBalanced}));
  struct Case {
    const char* enabled;
    const char* aggressiveness;
    NasAutotuneSettings expected;
  };
  // The two settings fall back independently. "maybe" reads as false even though the default with
  // no row is true, so the default applies to a missing value and not to an unclear one.
  const Case cases[] = {
      {"0", "Aggressive", {false, Aggr::kAggressive}},
      {"off", "conservative", {false, Aggr::kConservative}},
      {"YES", "turbo", {true, Aggr::kBalanced}},
      {"maybe", "", {false, Aggr::kBalanced}},
  };
  for (const auto& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO app_settings (key, value) VALUES "
                     "('nas_autotune_enabled', '") + c.enabled + "'), "
                     "('nas_autotune_aggressiveness', '" + c.aggressiveness + "')");
    EXPECT_EQ(settings(), c.expected) << c.enabled << " / " << c.aggressiveness;
  }
}

TEST_F(NasAutotuneStoreTest, RecentMinimumIgnoresOldRowsAndOtherDomains) {
  // On an error value_or gives -1, which differs from nullopt, so a failing query cannot pass for
  // an empty table.
  EXPECT_EQ(min_recent_domain_concurrency(pool(), "queue").value_or(-1), std::nullopt);
  EXPECT_EQ(recommended_domain_limit(pool(), "queue", 6), 6u);
  // The rows lie a second on either side of the ten-minute window. The stale row and the one from
  // the other domain both hold 1, so letting in either would pull the minimum below 3.
  exec("INSERT INTO nas_autotune_source_state VALUES "
       "('fresh', 'queue', 'steady', 3, 3, 0, 0, 0, 0, unixepoch() - 599), "
       "('stale', 'queue', 'steady', 1, 1, 0, 0, 0, 0, unixepoch() - 601), "
       "('other', 'scan', 'steady', 1, 1, 0, 0, 0, 0, unixepoch())");
  EXPECT_EQ(min_recent_domain_concurrency(pool(), "queue").value_or(-1), 3);
  // The result is the smaller of the caller's limit and the recent minimum: 3 for a limit of 6,
  // while limits of 2 and 1 stay as they are.
  EXPECT_EQ(recommended_domain_limit(pool(), "queue", 6), 3u);
  EXPECT_EQ(recommended_domain_limit(pool(), "queue", 2), 2u);
  EXPECT_EQ(recommended_domain_limit(pool(), "queue", 1), 1u);
  // A stored zero is raised to 1, so the queue keeps moving.
  exec("UPDATE nas_autotune_source_state SET current_concurrency = 0 WHERE source_id = 'fresh'");
  EXPECT_EQ(recommended_domain_limit(pool(), "queue", 6), 1u);
  // A negative value, unlike zero, is no usable recommendation, and the caller's limit of 6
  // stands.
  exec("UPDATE nas_autotune_source_state SET current_concurrency = -4 WHERE source_id = 'fresh'");
  EXPECT_EQ(recommended_domain_limit(pool(), "queue", 6), 6u);
}

}  // namespace
}  // namespace zarvo::queue
