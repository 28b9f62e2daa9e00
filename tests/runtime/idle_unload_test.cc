/*
 * Tests when idle engines are unloaded and how a strict unload differs. The resource manager holds
 * the memory budget, the last-use stamps and the tokens; the unloader reads them on each tick and
 * unloads fake engines, which write to a shared log that the tests compare. Time comes from a
 * manual clock, so idle periods pass at once. Performance mode is global state, so tests that
 * change it hold a guard.
 */
#include "runtime/idle_unloader.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/console.h"
#include "concurrency/clock.h"
#include "runtime/resource_manager.h"
#include "test_support.h"

namespace zarvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngines;
using testing::PerformanceStateGuard;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kGib = 1ull << 30;

// The clock must be declared before the manager, because make() hands it over while the manager is
// being initialized. The 16 GiB, 8 CPU profile is fixed so that budgets do not vary with the
// machine.
struct ManagerFixture {
  std::shared_ptr<concurrency::ManualClock> clock = std::make_shared<concurrency::ManualClock>();
  ResourceManager manager = make();

  ResourceManager make() {
    base::ScopedConsoleCapture console;
    ResourceManagerOptions options;
    options.clock = clock;
    options.accelerator = AcceleratorInfo{};
    auto m = ResourceManager::from_profile(HardwareProfile::from_totals(16 * kGib, 8), options);
    return m;
  }
};

TEST(IdleTimeoutTest, PresetRetentionModes) {
  PerformanceStateGuard guard;
  set_performance_mode(PerformanceMode::kPreset);
  ManagerFixture f;
  struct Case {
    RetentionMode mode;
    std::uint32_t reserved_mb;  // of 4096
    std::string family;
    std::chrono::seconds expected;
  };
  // Adaptive mode drops to 300 s once less than a fifth of the budget is free: 4096 - 3277 = 819,
  // and 819 / 4096 = 0.19995. Extended mode ignores this pressure, as the row with all 4096 MB
  // reserved shows. Unknown names take the general figure of the mode.
  const Case cases[] = {
      {RetentionMode::kAdaptive, 2048, "chat", 900s},
      {RetentionMode::kAdaptive, 2048, "vision", 900s},
      {RetentionMode::kAdaptive, 2048, "transcription", 480s},
      {RetentionMode::kAdaptive, 2048, "face", 300s},
      {RetentionMode::kAdaptive, 3687, "chat", 300s},    // 10 % free
      {RetentionMode::kAdaptive, 3276, "chat", 900s},    // 820/4096 is just above 0.2
      {RetentionMode::kAdaptive, 3277, "chat", 300s},    // 819/4096 is just below
      {RetentionMode::kExtended, 4096, "vision", 1800s},
      {RetentionMode::kExtended, 0, "clap", 1200s},
      {RetentionMode::kFixed, 0, "chat", 300s},
      {RetentionMode::kAdaptive, 0, "Vision", 300s},     // names are case-sensitive
  };
  for (const Case& c : cases) {
    f.manager.set_retention_mode(c.mode);
    // The token lives for one pass of the loop, so its memory is returned before the next row
    // reserves its own. Otherwise the reservations would add up past 4096 MB.
    auto token = f.manager.acquire({0, 0, c.reserved_mb});
    ASSERT_TRUE(token);
    EXPECT_EQ(f.manager.timeout_for_engine(c.family), c.expected)
        << c.family << " with " << c.reserved_mb << " MB reserved";
  }
}

TEST(IdleTimeoutTest, CustomSettings) {
  PerformanceStateGuard guard;
  set_performance_mode(PerformanceMode::kCustom);
  set_custom_performance_settings({});
  ManagerFixture f;
  EXPECT_EQ(f.manager.timeout_for_engine("vision"), 180s);
  EXPECT_EQ(f.manager.timeout_for_engine("chat"), 180s);
  EXPECT_EQ(f.manager.timeout_for_engine("transcription"), 240s);
  EXPECT_EQ(f.manager.timeout_for_engine("face"), 120s);
  EXPECT_EQ(f.manager.timeout_for_engine("unknown"), 120s);
  {
    // 3500 of 4096 MB leaves 596, about 14.6 % free. The shared 300 s then replaces the per-family
    // figures until the token leaves this block.
    auto token = f.manager.acquire({0, 0, 3500});  // under 20 % free
    for (auto family : {"vision", "transcription", "face"}) {
      EXPECT_EQ(f.manager.timeout_for_engine(family), 300s) << family;
    }
  }
  CustomPerformanceSettings off;
  // With per-family timeouts off, the base value applies even to vision, which had its own figure
  // above.
  off.per_engine_timeouts = false;
  off.base_idle_timeout_secs = 42;
  set_custom_performance_settings(off);
  EXPECT_EQ(f.manager.timeout_for_engine("vision"), 42s);
}

TEST(IdleTimeoutTest, ScalerSeesTheBaseTimeout) {
  PerformanceStateGuard guard;
  set_performance_mode(PerformanceMode::kPreset);
  base::ScopedConsoleCapture console_2;
  ResourceManagerOptions options;
  options.accelerator = AcceleratorInfo{};
  // The scaler gets the finished timeout, not a part of it: chat with a free budget has 900 s, and
  // half of that is 450 s.
  options.timeout_scaler = [](std::chrono::nanoseconds d) { return d / 2; };
  auto manager = ResourceManager::from_profile(HardwareProfile::from_totals(16 * kGib, 8), options);
  EXPECT_EQ(manager.timeout_for_engine("chat"), 450s);
}

class IdleUnloaderTest : public ::testing::Test {
 protected:
  PerformanceStateGuard guard_;
  ManagerFixture f_;
  FakeEngines engines_;

  void SetUp() override {
    set_performance_mode(PerformanceMode::kPreset);
    f_.manager.set_retention_mode(RetentionMode::kFixed);  // 300 s for every family
  }
  // A fresh unloader for each tick is enough, since stamps and tokens live in the manager and not
  // in the unloader.
  IdleUnloader unloader() { return IdleUnloader(f_.manager, engines_.set()); }
};

TEST_F(IdleUnloaderTest, UnloadsOnlyFamiliesIdleStrictlyLongerThanTheirTimeout) {
  f_.clock->advance(1000s);
  // Four records cover five families: the embeddings stamp serves both embedding and siglip, as
  // the second list below shows.
  for (auto record : {&ResourceManager::record_vision_use, &ResourceManager::record_face_use,
                      &ResourceManager::record_transcription_use,
                      &ResourceManager::record_embeddings_use}) {
    (f_.manager.*record)();
  }
  f_.clock->advance(300s);
  unloader().tick();
  // Exactly 300 s is not idle; chat and clap keep the creation stamp.
  EXPECT_EQ(engines_.log->entries(), (Strings{"chat", "clap"}));

  engines_.log->clear();
  // At 301 s the recorded families pass the 300 s limit. Chat and clap are idle too but already
  // unloaded, so they do not appear again.
  f_.clock->advance(1s);
  unloader().tick();
  EXPECT_EQ(engines_.log->entries(),
            (Strings{"vision", "transcription", "embedding", "siglip", "face"}));
  EXPECT_TRUE(engines_.transnet->is_loaded());  // never idle-unloaded
}

TEST_F(IdleUnloaderTest, AHeldTokenKeepsEverythingLoaded) {
  f_.clock->advance(10000s);
  {
    // A token that reserves nothing still counts as work in progress and holds back the whole
    // tick, although the families are far past their timeout.
    auto token = f_.manager.acquire({});
    unloader().tick();
    EXPECT_TRUE(engines_.log->entries().empty());
  }
  unloader().tick();
  // Seven of the eight fakes; transnet is left out of idle unloading.
  EXPECT_EQ(engines_.log->entries().size(), 7u);
}

TEST_F(IdleUnloaderTest, ChatStaysUpWhileARequestIsInFlightOrWhenCold) {
  f_.clock->advance(10000s);
  // With the other families marked unloaded, anything in the log can come from chat alone.
  for (auto* e : {engines_.vision.get(), engines_.transcription.get(), engines_.embedding.get(),
                  engines_.siglip.get(), engines_.clap.get(), engines_.face.get()}) {
    e->set_loaded(false);
  }
  {
    // The request counts as in flight while this object lives. Unlike a token, it is a matter for
    // chat.
    auto request = f_.manager.begin_chat_request();
    EXPECT_EQ(f_.manager.chat_requests_in_flight(), 1u);
    unloader().tick();
    EXPECT_TRUE(engines_.log->entries().empty());
  }
  // The request has ended, so now it is the cold state that keeps chat from being unloaded.
  engines_.chat->set_hot(false);
  unloader().tick();
  EXPECT_TRUE(engines_.log->entries().empty());
  engines_.chat->set_hot(true);
  unloader().tick();
  EXPECT_EQ(engines_.log->entries(), (Strings{"chat"}));
}

TEST_F(IdleUnloaderTest, UnloadErrorsDoNotStopTheOtherFamilies) {
  engines_.vision->fail_unloads();
  f_.clock->advance(10000s);
  unloader().tick();
  // The failed vision unload is logged as an attempt, so the count is still seven; stopping at the
  // error would leave fewer.
  EXPECT_EQ(engines_.log->entries().size(), 7u);
}

TEST_F(IdleUnloaderTest, LoopRunsAtOnceAndThenEveryMinuteOnTheManagerClock) {
  f_.clock->advance(10000s);
  auto loop = f_.manager.start_auto_unload_loop(engines_.set());
  // The loop works on another thread. Once it sleeps on the clock its first pass is over, and the
  // log can be read without a race.
  f_.clock->wait_for_sleepers(1);  // the first, immediate pass has run
  EXPECT_EQ(engines_.log->entries().size(), 7u);

  engines_.log->clear();
  engines_.vision->set_loaded(true);
  // Stamps vision with the present time; without this it would already be overdue. The 301 s step
  // then passes both the one-minute sleep and the 300 s timeout.
  f_.manager.record_vision_use();
  f_.clock->advance(301s);  // wakes the loop for its next pass
  // Advancing the clock wakes the loop but does not wait for its pass, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !engines_.log->entries().empty(); }));
  loop.reset();
  EXPECT_EQ(engines_.log->entries(), (Strings{"vision"}));
}

// The token and the chat request are still held during the call, which would stop an idle tick.
// The strict path also includes transnet, and the failing embedding unload does not keep the later
// engines from their turn.
TEST(StrictUnloadTest, UnloadsRegisteredEnginesInOrderIgnoringTokens) {
  ManagerFixture f;
  FakeEngines engines;
  auto token = f.manager.acquire({});
  auto request = f.manager.begin_chat_request();
  f.manager.register_engines(engines.set());
  engines.embedding->fail_unloads();
  f.manager.unload_all_strict();
  EXPECT_EQ(engines.log->entries(),
            (Strings{"vision", "chat", "transcription", "embedding", "siglip", "clap", "face",
                     "transnet"}));
}

TEST(StrictUnloadTest, SkipsEmptySlotsUnloadedAndDestroyedEngines) {
  ManagerFixture f;
  f.manager.unload_all_strict();  // nothing registered: nothing happens

  FakeEngines engines;
  f.manager.register_engines(engines.set());
  engines.clap->set_loaded(false);
  engines.chat->set_hot(false);
  // Dropping the fixture's pointer destroys the engine while it is still registered, so the
  // manager must notice that it is gone before calling it.
  engines.vision.reset();  // the registry never keeps an engine alive
  engines.face.reset();
  f.manager.unload_all_strict();
  EXPECT_EQ(engines.log->entries(),
            (Strings{"transcription", "embedding", "siglip", "transnet"}));
}

// Compares the dumped text, so key order matters, and fields without a value must appear as null
// instead of being left out.
TEST(EngineStatusPayloadTest, AudioUnloadedPayloadHasSortedKeys) {
  EXPECT_EQ(audio_engine_unloaded_payload().dump(),
            R"({"coldStartReason":"model_unloaded","degradationReason":null,"engine":"audio",)"
            R"("isRunning":false,"loadedModel":null,"loadedModelId":null,"selectedModelId":null,)"
            R"("selectionReason":null,"warmState":"cold"})");
}

}  // namespace
}  // namespace zarvo::runtime
