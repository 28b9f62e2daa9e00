// Background QoS: setting parsers, the level/pause decision over canned
// pmset answers with a manual clock, and the two limits derived from it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "concurrency/clock.h"
#include "platform/system/fake_command_runner.h"
#include "platform/system/system_probe.h"
#include "queue/qos_probe.h"
#include "queue/qos_state.h"

namespace zarvo::queue {
namespace {

using platform::system::FakeCommandRunner;
using platform::system::FakeSystemProbe;
using platform::system::PowerSource;
using platform::system::ThermalState;
using std::chrono::seconds;
using Kind = PauseOnBatterySetting::Kind;

// Builds text in the layout the parsers read. The percentage is directly followed by "%;", which
// matters because the battery parser finds no value in "50 %".
std::string batt_output(const std::string& source, int percent) {
  return "Now drawing from '" + source + "'\n -InternalBattery-0 (id=4653155)\t" +
         std::to_string(percent) + "%; discharging; 3:12 remaining present: true\n";
}

// Mode text is trimmed and matched without regard to case. Empty and unknown words both give
// kAuto, so a bad setting cannot fail the caller.
TEST(QosSettingsTest, ModeAndPauseSettingTexts) {
  EXPECT_EQ(parse_background_qos_mode(" Battery_Saver "), BackgroundQosMode::kBatterySaver);
  EXPECT_EQ(parse_background_qos_mode("PERFORMANCE"), BackgroundQosMode::kPerformance);
  EXPECT_EQ(parse_background_qos_mode(""), BackgroundQosMode::kAuto);
  EXPECT_EQ(parse_background_qos_mode("turbo"), BackgroundQosMode::kAuto);

  struct Case {
    const char* text;
    Kind kind;
    int percent;
  };
  // Numbers are clamped into 1 to 95: -5 and 0 give 1, 150 gives 95. 99999 is not clamped but
  // refused as kUnrecognised, as are fractions, doubled signs and a sign alone. Blank text means
  // off, the same as the words for it.
  const Case cases[] = {
      {"OFF", Kind::kOff, 0},          {"Disable", Kind::kOff, 0},
      {"   ", Kind::kOff, 0},          {"none", Kind::kOff, 0},
      {"null", Kind::kOff, 0},         {"disabled", Kind::kOff, 0},
      {"abc", Kind::kUnrecognised, 0}, {"-", Kind::kUnrecognised, 0},
      {"+", Kind::kUnrecognised, 0},   {"99999", Kind::kUnrecognised, 0},
      {"1.5", Kind::kUnrecognised, 0}, {"++5", Kind::kUnrecognised, 0},
      {"-5", Kind::kPercent, 1},       {"0", Kind::kPercent, 1},
      {"150", Kind::kPercent, 95},     {" +20 ", Kind::kPercent, 20},
      {"15", Kind::kPercent, 15},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pause_on_battery_below_percent(c.text);
    EXPECT_EQ(parsed.kind, c.kind) << '"' << c.text << '"';
    // The percent is compared for kPercent rows alone; the 0 in the other rows is just filler.
    if (c.kind == Kind::kPercent) {
      EXPECT_EQ(parsed.percent, c.percent) << c.text;
    }
  }
  // The sanitizer applies the same 1 to 95 range to a stored pair: 0 becomes 1 and 98 becomes 95.
  // A disabled pair keeps its 0, so the lower bound applies only while the pause is on.
  EXPECT_EQ(sanitize_pause_on_battery_below_percent(true, 0), std::make_pair(true, std::uint8_t{1}));
  EXPECT_EQ(sanitize_pause_on_battery_below_percent(true, 98),
            std::make_pair(true, std::uint8_t{95}));
  EXPECT_EQ(sanitize_pause_on_battery_below_percent(false, 0),
            std::make_pair(false, std::uint8_t{0}));
}

TEST(QosProbeTest, PmsetOutputsAreRead) {
  EXPECT_EQ(parse_pmset_power_source(batt_output("AC Power", 5)), PowerSource::kAc);
  EXPECT_EQ(parse_pmset_power_source(batt_output("Battery Power", 5)), PowerSource::kBattery);
  // A UPS is reported as unknown rather than as AC or battery.
  EXPECT_EQ(parse_pmset_power_source("Now drawing from 'UPS Power'"), PowerSource::kUnknown);
  EXPECT_EQ(parse_pmset_battery_percent(batt_output("AC Power", 87)), 87);
  // 300% is outside the range and is skipped, not clamped, and the scan goes on to the next token.
  // A leading plus and repeated semicolons do not spoil that one.
  EXPECT_EQ(parse_pmset_battery_percent("level 300%; then +42%;;"), 42);
  EXPECT_EQ(parse_pmset_battery_percent("no battery here 50 %"), std::nullopt);
  EXPECT_TRUE(parse_pmset_low_power_mode("System-wide power settings:\n lowpowermode         1\n"));
  EXPECT_FALSE(parse_pmset_low_power_mode(" lowpowermode         0\n"));
  EXPECT_FALSE(parse_pmset_low_power_mode(""));

  FakeCommandRunner runner;
  runner.set_output({"pmset", "-g", "batt"}, batt_output("Battery Power", 33));
  // The text says low power mode is on but the exit code is 1, so the reading below has to come
  // out false.
  runner.set_output({"pmset", "-g"}, " lowpowermode 1\n", 1);  // a failed run counts as no output
  FakeSystemProbe thermal;
  thermal.thermal = ThermalState::kSerious;
  auto reading = PmsetQosProbe(runner, thermal).probe();
  EXPECT_EQ(reading.power_source, PowerSource::kBattery);
  EXPECT_EQ(reading.battery_percent, 33);
  EXPECT_FALSE(reading.low_power_mode);
  EXPECT_EQ(reading.thermal_state, ThermalState::kSerious);
}

// A controller over canned pmset answers that the test changes as it goes.
class QosControllerTest : public ::testing::Test {
 protected:
  // The probe has to work on the fixture's own runner_ and thermal_, since tests change these
  // after construction and expect later readings to follow. Setting the canned answers in the body
  // is early enough, because building the controller runs no command.
  QosControllerTest()
      : clock_(std::make_shared<concurrency::ManualClock>()),
        probe_(std::make_shared<PmsetQosProbe>(runner_, thermal_)),
        qos_(probe_, clock_, [this] { return wall_ms_; }) {
    power("AC Power", 100);
    runner_.set_output({"pmset", "-g"}, " lowpowermode 0\n");
  }

  // Replaces the canned answer without telling the controller. The new value shows at the next
  // real probe: the first refresh, one after later(), or one with a changed mode.
  void power(const std::string& source, int percent) {
    runner_.set_output({"pmset", "-g", "batt"}, batt_output(source, percent));
  }
  // Past the probe cache, so the next refresh reads the new answers.
  void later(seconds s = seconds(3)) {
    // Both clocks move by the same amount. The manual clock ages the probe cache and the level
    // hold, while wall_ms_ supplies the updated_at_ms stamp.
    clock_->advance(s);
    wall_ms_ += static_cast<std::uint64_t>(s.count()) * 1000;
  }
  QosRuntimeState refresh(BackgroundQosMode mode, bool enabled = true, std::uint8_t percent = 15) {
    return qos_.refresh(mode, enabled, percent);
  }
  // Counts probes through their battery command: {"pmset", "-g", "batt"} has three words and the
  // low power command has two. The comparison adds 1 or 0 for a call.
  std::size_t batt_runs() const {
    std::size_t n = 0;
    for (const auto& call : runner_.calls()) n += call.size() == 3;
    return n;
  }

  // Declaration order matters here. probe_ is built from runner_ and thermal_, and qos_ from
  // probe_ and clock_, so the parts must come first; destruction then runs in reverse.
  FakeCommandRunner runner_;
  FakeSystemProbe thermal_;
  std::uint64_t wall_ms_ = 1'700'000'000'000;
  std::shared_ptr<concurrency::ManualClock> clock_;
  std::shared_ptr<PmsetQosProbe> probe_;
  QosController qos_;
};

TEST_F(QosControllerTest, StartsUnthrottledAndUnknownWithoutProbing) {
  // The state before any refresh carries the clock's current stamp and level 1, which leaves the
  // requested concurrency as it is. No command may run until refresh is called.
  EXPECT_EQ(qos_.latest(), (QosRuntimeState{.updated_at_ms = wall_ms_, .thermal_state = 4,
                                            .throttle_level = 1, .pause_reason = 2}));
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(QosControllerTest, LevelTableByModeLowPowerAndThermalState) {
  struct Case {
    BackgroundQosMode mode;
    bool low_power;
    ThermalState thermal;
    int level;
    bool rule;
  };
  using M = BackgroundQosMode;
  // A serious thermal state gives level 3 in any mode. Below that, kBatterySaver, or kAuto with
  // low power on, gives 2, and kPerformance ignores low power and gives 0. The rule column stays
  // true at level 3, because battery_slowdown reports the battery rule even when heat decides the
  // level.
  const Case cases[] = {
      {M::kPerformance, true, ThermalState::kFair, 0, false},
      {M::kAuto, false, ThermalState::kUnknown, 1, false},
      {M::kAuto, true, ThermalState::kNominal, 2, true},
      {M::kBatterySaver, false, ThermalState::kNominal, 2, true},
      {M::kPerformance, false, ThermalState::kSerious, 3, false},
      {M::kAuto, false, ThermalState::kSerious, 3, false},
      {M::kAuto, true, ThermalState::kSerious, 3, true},
      {M::kBatterySaver, false, ThermalState::kSerious, 3, true},
  };
  for (const auto& c : cases) {
    FakeCommandRunner runner;
    runner.set_output({"pmset", "-g", "batt"}, batt_output("AC Power", 80));
    runner.set_output({"pmset", "-g"}, c.low_power ? "lowpowermode 1" : "lowpowermode 0");
    FakeSystemProbe thermal;
    thermal.thermal = c.thermal;
    // A new controller per row keeps rows independent. With a shared one, the wait before lowering
    // a level and the probe cache would carry one row's result into the next.
    QosController qos(std::make_shared<PmsetQosProbe>(runner, thermal),
                      std::make_shared<concurrency::ManualClock>(), [] { return 0; });
    auto state = qos.refresh(c.mode, true, 15);
    EXPECT_EQ(state.throttle_level, c.level) << static_cast<int>(c.mode) << " " << c.low_power;
    EXPECT_EQ(state.battery_slowdown, c.rule) << static_cast<int>(c.mode) << " " << c.low_power;
    EXPECT_FALSE(state.pause_new_work);
  }
}

// 5% is well under the threshold of 15, so the AC source is what prevents the pause.
TEST_F(QosControllerTest, AcPowerWithALowBatterySlowsDownButNeverPauses) {
  power("AC Power", 5);
  auto state = refresh(BackgroundQosMode::kBatterySaver);
  EXPECT_EQ(state.throttle_level, 2);
  EXPECT_TRUE(state.battery_slowdown);
  EXPECT_FALSE(state.pause_new_work);
  EXPECT_EQ(state.pause_reason, kPauseReasonNone);
}

TEST_F(QosControllerTest, LowBatteryPausesUntilFivePointsAboveTheThreshold) {
  struct Step {
    int percent;
    std::uint8_t threshold;
    bool paused;
  };
  // The steps share one controller, so their order is part of the test. 14 pauses, 19 is still
  // short of 15 + 5 and stays paused, and 20 resumes. 16 then stays running, since a running queue
  // pauses at 15 or less, and 15 itself pauses again.
  const Step steps[] = {{14, 15, true}, {19, 15, true}, {20, 15, false}, {16, 15, false},
                        {15, 15, true}, {20, 15, false}};
  for (const auto& step : steps) {
    power("Battery Power", step.percent);
    // Without this wait the unchanged mode would be answered from the cache, with the previous
    // step's percentage.
    later();
    auto state = refresh(BackgroundQosMode::kBatterySaver, true, step.threshold);
    EXPECT_EQ(state.pause_new_work, step.paused) << step.percent << "%";
    EXPECT_EQ(state.pause_reason, step.paused ? kPauseReasonLowBattery : kPauseReasonNone);
  }
}

TEST_F(QosControllerTest, ThresholdsAreClampedAndTheResumeThresholdStopsAtHundred) {
  // A threshold of 98 is taken as 95, which puts the resume level at 95 + 5 = 100. So 99% stays
  // paused and a full battery resumes; a resume level of 98 + 5 = 103 could not be reached.
  power("Battery Power", 95);
  EXPECT_TRUE(refresh(BackgroundQosMode::kBatterySaver, true, 98).pause_new_work);
  power("Battery Power", 99);
  later();
  EXPECT_TRUE(refresh(BackgroundQosMode::kBatterySaver, true, 98).pause_new_work);
  power("Battery Power", 100);
  later();
  EXPECT_FALSE(refresh(BackgroundQosMode::kBatterySaver, true, 98).pause_new_work);

  // A threshold of 0 is raised to 1, so 1% pauses. Taken as 0, it would leave the queue running
  // here.
  power("Battery Power", 1);
  later();
  EXPECT_TRUE(refresh(BackgroundQosMode::kBatterySaver, true, 0).pause_new_work);
}

TEST_F(QosControllerTest, SwitchedOffBatteryPauseNeverPauses) {
  power("Battery Power", 3);
  auto state = refresh(BackgroundQosMode::kBatterySaver, false, 15);
  EXPECT_FALSE(state.pause_new_work);
  EXPECT_EQ(state.pause_reason, kPauseReasonNone);
  EXPECT_TRUE(state.battery_slowdown);  // the slowdown is the mode's, not the setting's
}

// The fixture starts on AC at 100%, so heat is the sole cause of this pause. That is why
// battery_slowdown stays false although the level is 3.
TEST_F(QosControllerTest, CriticalThermalStatePausesWhateverTheMode) {
  thermal_.thermal = ThermalState::kCritical;
  auto state = refresh(BackgroundQosMode::kPerformance);
  EXPECT_EQ(state.throttle_level, 3);
  EXPECT_TRUE(state.pause_new_work);
  EXPECT_EQ(state.pause_reason, kPauseReasonThermalCritical);
  EXPECT_FALSE(state.battery_slowdown);
  EXPECT_EQ(state.thermal_state, 3);
}

// A rise in level takes effect at once, a fall must wait. The 30 seconds run from the refresh that
// gave level 3, not from the first cool reading 3 seconds later, which would hold the level until
// second 33.
TEST_F(QosControllerTest, ALowerLevelWaitsThirtySecondsUnlessTheModeChanges) {
  thermal_.thermal = ThermalState::kSerious;
  EXPECT_EQ(refresh(BackgroundQosMode::kAuto).throttle_level, 3);
  thermal_.thermal = ThermalState::kNominal;
  later(seconds(3));
  EXPECT_EQ(refresh(BackgroundQosMode::kAuto).throttle_level, 3);  // held
  later(seconds(26));
  EXPECT_EQ(refresh(BackgroundQosMode::kAuto).throttle_level, 3);  // 29 s
  later(seconds(1));
  EXPECT_EQ(refresh(BackgroundQosMode::kAuto).throttle_level, 1);  // 30 s

  thermal_.thermal = ThermalState::kSerious;
  later();
  EXPECT_EQ(refresh(BackgroundQosMode::kAuto).throttle_level, 3);
  thermal_.thermal = ThermalState::kNominal;
  // There is no later() before this call, so the cool reading is seen only because a changed mode
  // also bypasses the probe cache.
  EXPECT_EQ(refresh(BackgroundQosMode::kPerformance).throttle_level, 0);  // mode change: at once
}

TEST_F(QosControllerTest, ProbesAtMostEveryThreeSecondsPerMode) {
  refresh(BackgroundQosMode::kAuto);
  later(seconds(2));
  refresh(BackgroundQosMode::kAuto);
  EXPECT_EQ(batt_runs(), 1u);
  // The cached answer is still 2 seconds old, but the mode differs, so it is not reused.
  refresh(BackgroundQosMode::kBatterySaver);
  EXPECT_EQ(batt_runs(), 2u);
  // An age of exactly 3 seconds already counts as expired.
  later(seconds(3));
  refresh(BackgroundQosMode::kBatterySaver);
  EXPECT_EQ(batt_runs(), 3u);
  EXPECT_EQ(qos_.latest().updated_at_ms, wall_ms_);
}

TEST(QosLimitsTest, ConcurrencyCapByLevel) {
  struct Case {
    std::uint64_t requested;
    std::uint8_t level;
    std::uint64_t cap;
  };
  // Level 2 halves the request and level 3 quarters it, both rounded up: 5 gives 3 and 2, and 9 at
  // level 3 gives 3. The cap is at least 1, even for a request of 0. A level above 3 acts like 3,
  // so 7 at level 9 gives 2.
  const Case cases[] = {{0, 0, 1}, {5, 1, 5}, {5, 2, 3}, {4, 2, 2}, {5, 3, 2},
                        {8, 3, 2}, {9, 3, 3}, {1, 3, 1}, {7, 9, 2}};
  for (const auto& c : cases) {
    QosRuntimeState state;
    state.throttle_level = c.level;
    EXPECT_EQ(queue_concurrency_cap(c.requested, state), c.cap)
        << c.requested << " at level " << int(c.level);
  }
}

TEST(QosLimitsTest, HotCacheTimeoutByLevel) {
  struct Case {
    seconds timeout;
    std::uint8_t level;
    seconds scaled;
  };
  // Level 2 keeps 65% and level 3 keeps 40%: 300 s gives 195 s and 120 s. Both have a floor of 45
  // s, which can lengthen a short timeout: 30 s at level 2 scales to 19.5 s and becomes 45 s.
  // Levels 0 and 1 return the timeout as it is, zero included.
  const Case cases[] = {{seconds(300), 2, seconds(195)}, {seconds(300), 3, seconds(120)},
                        {seconds(60), 3, seconds(45)},   {seconds(30), 2, seconds(45)},
                        {seconds(30), 1, seconds(30)},   {seconds(0), 0, seconds(0)},
                        {seconds(0), 3, seconds(45)}};
  for (const auto& c : cases) {
    QosRuntimeState state;
    state.throttle_level = c.level;
    EXPECT_EQ(scale_hot_cache_timeout(c.timeout, state), c.scaled)
        << c.timeout.count() << " s at level " << int(c.level);
  }
}

// This goes through the process-wide functions rather than the fakes, so the result depends on the
// heat of the machine running the test.
TEST(QosProcessStateTest, LatestNeverProbesAndRefreshPublishes) {
  const QosRuntimeState refreshed =
      refresh_qos_runtime_state(BackgroundQosMode::kPerformance, true, 15);
  // Thermal codes 2 and 3 force level 3 even in kPerformance; any other code leaves it at 0.
  const bool hot = refreshed.thermal_state == 2 || refreshed.thermal_state == 3;
  EXPECT_EQ(refreshed.throttle_level, hot ? 3 : 0);
  EXPECT_EQ(latest_qos_runtime_state(), refreshed);
}

}  // namespace
}  // namespace zarvo::queue
