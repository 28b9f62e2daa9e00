// The DAG scheduler with scripted nodes on a real resource manager.
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "ingestion/scheduler/scheduler.h"
#include "runtime/metrics.h"
#include "scheduler_test_support.h"

namespace zarvo::ingestion::scheduler {
namespace {

using ::testing::HasSubstr;
using testing::FakeTask;
using namespace std::chrono_literals;

// Keeps "step status" of every step counter, from any thread.
class StepCounter final : public runtime::MetricsRecorder {
 public:
  // Entries are kept by label position: label 0 becomes the step and label 1 the status, giving
  // text like "Proxy skipped". A counter of this name with fewer than two labels would throw from
  // at(), and the amount added is ignored, so one call is one entry.
  void counter_add(const runtime::MetricKey& key, std::string_view, std::uint64_t) override {
    if (key.name != "ingestion.step.count") return;
    std::lock_guard lock(mu_);
    counts_.push_back(key.labels.at(0).second + " " + key.labels.at(1).second);
  }
  void gauge_set(const runtime::MetricKey&, std::string_view, double) override {}
  void histogram_record(const runtime::MetricKey& key, std::string_view, double) override {
    if (key.name != "ingestion.step.duration") return;
    std::lock_guard lock(mu_);
    // The measured value is dropped. Tests check how many steps reported a duration, since the
    // time itself differs from run to run.
    ++durations_;
  }
  // Returns a sorted copy, so expectations do not depend on which node of a batch finishes first.
  // The sort is by byte, which puts upper case before lower case: "alpha skipped" comes after
  // "Thumbnail skipped".
  std::vector<std::string> counts() {
    std::lock_guard lock(mu_);
    auto sorted = counts_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  int durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> counts_;
  int durations_ = 0;
};

// Each test gets its own log sink and step counter, but both are installed process-wide. SetUp and
// TearDown must therefore stay paired, or one test would record the lines and steps of the next.
class DagSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::RecordingSink>();
    // The call hands back the sinks it replaces. They are kept so that TearDown can put the same
    // ones in place again.
    previous_sinks_ = base::set_log_sinks({log_});
    runtime::set_global_metrics_recorder(steps_);
  }
  void TearDown() override {
    runtime::set_global_metrics_recorder(nullptr);
    base::set_log_sinks(previous_sinks_);
  }

  // Everything reserved during a run is back: the whole budget can be
  // taken at once (a leaked permit would make this wait, so a watchdog
  // cancels after a generous limit).
  void expect_all_returned(const runtime::ResourceManager& manager) {
    // These two checks read counters and return at once. They say nothing of CPU and GPU slots,
    // which is why the acquisition of the whole budget follows.
    EXPECT_EQ(manager.available_vram_mb(), manager.max_vram_mb());
    EXPECT_EQ(manager.active_acquisitions(), 0u);
    concurrency::CancelToken watchdog;
    // 1000 naps of 10 ms make a limit of about 10 seconds, after which the token ends the blocked
    // acquire and the test fails instead of hanging. The token is declared before the thread, so
    // the thread is joined before the token is destroyed.
    std::jthread guard([&](std::stop_token stop) {
      for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      if (!stop.stop_requested()) watchdog.cancel();
    });
    auto all = manager.acquire({static_cast<std::uint32_t>(manager.max_gpu_slots()),
                                static_cast<std::uint32_t>(manager.max_cpu_slots()),
                                static_cast<std::uint32_t>(manager.max_vram_mb())},
                               watchdog);
    EXPECT_TRUE(all) << "permits were not given back";
    // Ends the countdown as soon as the acquire has answered. The thread notices within one nap,
    // and the jthread destructor then joins it.
    guard.request_stop();
  }

  // Messages are picked by the scheduler's log target. The string has to match the target exactly:
  // with a wrong one the list would be empty, and checks that a line is absent would pass without
  // proving anything.
  std::vector<std::string> scheduler_log() {
    return log_->messages_for("app_lib::ingestion::runtime::scheduler");
  }

  std::shared_ptr<base::RecordingSink> log_;
  std::vector<spdlog::sink_ptr> previous_sinks_;
  std::shared_ptr<StepCounter> steps_ = std::make_shared<StepCounter>();
};

// The requirements are in the order GPU slots, CPU slots, VRAM in MB, so the default asks for one
// CPU slot and nothing else. Tests that pass no body count on the node succeeding.
std::shared_ptr<FakeTask> node(std::string name, std::vector<std::string> deps,
                               TaskRequirements req = {0, 1, 0}, FakeTask::Body body = nullptr) {
  return std::make_shared<FakeTask>(std::move(name), std::move(deps), req, std::move(body));
}

TEST_F(DagSchedulerTest, EmptyGraphSucceedsWithoutLoggingOrMetrics) {
  DagScheduler dag(testing::make_context(testing::resource_manager_for(16, 8)));
  EXPECT_TRUE(dag.execute_dag());
  EXPECT_TRUE(scheduler_log().empty());
  EXPECT_TRUE(steps_->counts().empty());
}

TEST_F(DagSchedulerTest, AcquisitionTimeIsLoggedOnlyWhenThereWasAWait) {
  // This clock moves only when the test advances it, which makes the logged wait an exact number
  // instead of a range.
  auto clock = std::make_shared<concurrency::ManualClock>();
  auto manager = testing::resource_manager_for(8, 8);  // one CPU slot
  auto context = testing::make_context(manager);
  {
    // The CPU slot is free and the clock stands still, so this run has no wait to report. It gives
    // the negative half of the test before the second run on the same context is made to wait.
    DagScheduler dag(context, {.idle_wait = 100ms, .clock = clock});
    dag.push_task(node("Metadata", {}));
    ASSERT_TRUE(dag.execute_dag());
  }
  EXPECT_THAT(scheduler_log(), ::testing::Not(::testing::Contains(
                                   HasSubstr("DAG resource acquisition completed"))));

  // Takes the single CPU slot, so the next run cannot get its own until this grant is dropped.
  auto held = manager.acquire({0, 1, 0});
  ASSERT_TRUE(held);
  DagScheduler dag(context, {.idle_wait = 100ms, .clock = clock});
  dag.push_task(node("Thumbnail", {}));
  Status result = ok();
  // execute_dag blocks its caller while it waits for the slot, so it needs its own thread; this
  // one has to move the clock and release the slot.
  std::thread runner([&] { result = dag.execute_dag(); });
  while (manager.active_acquisitions() < 2) std::this_thread::sleep_for(1ms);
  // The loop above waits for two acquisitions: the held grant and the scheduler's pending one.
  // Advancing the clock before the scheduler has begun to wait would make the logged time shorter
  // than 250 ms.
  clock->advance(250ms);
  // Overwriting the result with an error destroys the grant and gives the slot back. It must come
  // after the clock has moved, or the scheduler could finish its wait with 0 ms.
  held = make_error("released");
  // The runner writes result without a lock, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(scheduler_log(),
              ::testing::Contains(HasSubstr("DAG resource acquisition completed task=\"Thumbnail\" "
                                            "requested=\"cpu_slots=1, gpu_slots=0, vram_mb=0\" "
                                            "effective=\"cpu_slots=1, gpu_slots=0, vram_mb=0\" "
                                            "acquisition_ms=250")));
  expect_all_returned(manager);
}

TEST_F(DagSchedulerTest, RunsInDependencyOrder) {
  auto manager = testing::resource_manager_for(32, 8);
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    // The name is copied because the returned body outlives this call, while the mutex and the
    // vector are shared by reference and so have to outlive the run.
    return [&, name](IngestionContext&) -> Status {
      std::lock_guard lock(mu);
      order.push_back(name);
      return ok();
    };
  };
  DagScheduler dag(testing::make_context(manager));
  // Nodes are pushed in the reverse of the order they must run in, so a scheduler that merely
  // followed the push order would fail. Indexing needs both others and Proxy needs Metadata, which
  // leaves a single valid order.
  dag.push_task(node("Indexing", {"Proxy", "Metadata"}, {0, 1, 0}, record("Indexing")));
  dag.push_task(node("Proxy", {"Metadata"}, {0, 1, 0}, record("Proxy")));
  dag.push_task(node("Metadata", {}, {0, 1, 0}, record("Metadata")));
  Status result = dag.execute_dag();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(order, ::testing::ElementsAre("Metadata", "Proxy", "Indexing"));
  expect_all_returned(manager);
}

TEST_F(DagSchedulerTest, TwoGpuNodesWithOneGpuRunInSeparatePasses) {
  auto manager = testing::resource_manager_for(32, 8);
  ASSERT_EQ(manager.max_gpu_slots(), 1u);
  // One counter holds how many bodies are running now, the other the highest number seen. The 20
  // ms sleep in the body keeps a node inside long enough for an overlap to show up as 2.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto body = [&](IngestionContext&) -> Status {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(20ms);
    --inside;
    return ok();
  };
  DagScheduler dag(testing::make_context(manager));
  dag.push_task(node("Transcription", {}, {1, 1, 100}, body));
  dag.push_task(node("Summary", {}, {1, 1, 100}, body));
  ASSERT_TRUE(dag.execute_dag());
  EXPECT_EQ(most.load(), 1);
  auto log = scheduler_log();
  ASSERT_FALSE(log.empty());
  // Both nodes are ready at once, but Transcription was pushed first and takes the one GPU slot.
  // Summary is therefore the node put off to the next pass.
  EXPECT_THAT(log, ::testing::Contains(HasSubstr(
                       "DAG deferred task due to batch resource admission task=\"Summary\"")));
  expect_all_returned(manager);
}

TEST_F(DagSchedulerTest, OversizedRequestIsClampedAndLogged) {
  auto manager = testing::resource_manager_for(8, 8);  // one CPU slot
  // Four CPU slots are asked for where the profile has one. Waiting for four could never end, so
  // the request is cut to 1 and the node still runs once.
  auto heavy = node("OptimizedPipeline", {}, {1, 4, 100});
  DagScheduler dag(testing::make_context(manager));
  dag.push_task(heavy);
  ASSERT_TRUE(dag.execute_dag());
  EXPECT_EQ(heavy->runs(), 1);
  EXPECT_THAT(scheduler_log(),
              ::testing::Contains(HasSubstr("adjustment=\"clamped cpu slots 4 -> 1 "
                                            "(profile max_cpu_slots=1)\"")));
}

TEST_F(DagSchedulerTest, FailureSkipsDependantsAndStopsTheRest) {
  auto manager = testing::resource_manager_for(32, 8);
  auto other = node("Other", {});
  auto proxy = node("Proxy", {"Metadata"});
  auto thumbnail = node("Thumbnail", {"Metadata", "Proxy"});
  // This node depends on Other, which succeeds, so its being skipped shows that a failure stops
  // later batches as a whole and not just the failed node's dependants. The lower-case name also
  // pins the order: it would lead the list if case were ignored.
  auto late = node("alpha", {"Other"});
  DagScheduler dag(testing::make_context(manager));
  dag.push_task(node("Metadata", {}, {0, 1, 0}, [](IngestionContext&) -> Status {
    return make_error("ffprobe failed");
  }));
  dag.push_task(other);
  dag.push_task(proxy);
  dag.push_task(thumbnail);
  dag.push_task(late);
  Status result = dag.execute_dag();
  ASSERT_FALSE(result);
  // The failed node comes first as "name: message", then the nodes that never started. Thumbnail
  // has two dependencies that did not succeed but is listed once.
  EXPECT_EQ(result.error().message(),
            "Metadata: ffprobe failed | not run: Proxy, Thumbnail, alpha");
  EXPECT_EQ(other->runs(), 1) << "a node of the failing batch runs to its end";
  EXPECT_THAT(steps_->counts(),
              ::testing::ElementsAre("Metadata error", "Other success", "Proxy skipped",
                                     "Thumbnail skipped", "alpha skipped"));
  // Five steps are counted but two ran: Metadata, which failed, and Other. A failed node still
  // reports its duration.
  EXPECT_EQ(steps_->durations(), 2) << "only nodes that ran have a duration";
  EXPECT_EQ(proxy->runs() + thumbnail->runs() + late->runs(), 0);
  expect_all_returned(manager);
}

// The cause leads, whatever the names of the tasks skipped after it: a
// stored status and a last line are read from their start.
TEST_F(DagSchedulerTest, TheFailureLeadsTheTasksSkippedAfterIt) {
  auto manager = testing::resource_manager_for(32, 8);
  DagScheduler dag(testing::make_context(manager));
  dag.push_task(node("Metadata", {}));
  dag.push_task(node("Proxy", {"Metadata"}, {0, 1, 0}, [](IngestionContext&) -> Status {
    return make_error("Proxy source refused: not a regular file");
  }));
  // "Indexing" and "Moment Prescan" both sort before "Proxy", so putting all the names in one
  // sorted list would push the cause to the end. Metadata succeeded and is not mentioned at all.
  dag.push_task(node("Indexing", {"Proxy"}));
  dag.push_task(node("Moment Prescan", {"Proxy"}));
  Status result = dag.execute_dag();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Proxy: Proxy source refused: not a regular file | not run: Indexing, Moment Prescan");
  expect_all_returned(manager);
}

TEST_F(DagSchedulerTest, ThrowingNodeFailsOnlyItself) {
  auto manager = testing::resource_manager_for(32, 8);
  auto sibling = node("Sibling", {});
  DagScheduler dag(testing::make_context(manager));
  dag.push_task(node("Thrower", {}, {0, 1, 0}, [](IngestionContext&) -> Status {
    throw std::runtime_error("bad frame");
  }));
  dag.push_task(sibling);
  Status result = dag.execute_dag();
  ASSERT_FALSE(result);
  // The name appears twice: once as the prefix given to each failure and once in the text made
  // from the exception. The throw comes back as an ordinary failed status, and the sibling in the
  // same batch still runs.
  EXPECT_EQ(result.error().message(),
            "Thrower: Task 'Thrower' threw: bad frame");
  EXPECT_EQ(sibling->runs(), 1);
  expect_all_returned(manager);
}

// Memory that ran out in a task says so, whatever words the exception has.
TEST_F(DagSchedulerTest, ATaskOutOfMemorySaysSo) {
  // The texts of these exceptions depend on the standard library, so the expected messages are
  // fixed wording chosen by the kind of error. The second case is the error code std::thread
  // throws when the system cannot start another thread.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { throw std::bad_alloc(); }, "Task 'Decoder' ran out of memory: an allocation failed"},
      {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "Task 'Decoder' ran out of memory: a thread could not be started (or the system's limit of threads is "
       "reached)"},
  };
  for (const auto& [thrower, message] : cases) {
    auto manager = testing::resource_manager_for(32, 8);
    DagScheduler dag(testing::make_context(manager));
    // The thrower is captured by reference, which holds because the table outlives the run. The
    // return after it is reached only if nothing was thrown, and the test would then fail on the
    // successful status.
    dag.push_task(node("Decoder", {}, {0, 1, 0}, [&thrower](IngestionContext&) -> Status {
      thrower();
      return ok();
    }));
    Status result = dag.execute_dag();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Decoder: " + message);
    expect_all_returned(manager);
  }
}

TEST_F(DagSchedulerTest, RefusesBadGraphsBeforeAnythingRuns) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> nodes;
    std::string error;
  };
  // In the third graph C depends on A but is not part of the loop between A and B, so it must not
  // be named, although it could never run either. The last graph is the smallest loop, a node that
  // waits for itself.
  const Case cases[] = {
      {{{"Metadata", {}}, {"Proxy", {"Metdata"}}}, "Unknown dependency 'Metdata' for task 'Proxy'"},
      {{{"Metadata", {}}, {"Metadata", {}}}, "Duplicate task name 'Metadata'"},
      {{{"Metadata", {}}, {"A", {"B", "Metadata"}}, {"B", {"A"}}, {"C", {"A"}}},
       "Dependency cycle among tasks: A, B"},
      {{{"Self", {"Self"}}}, "Dependency cycle among tasks: Self"},
  };
  for (const Case& c : cases) {
    auto manager = testing::resource_manager_for(32, 8);
    std::vector<std::shared_ptr<FakeTask>> nodes;
    DagScheduler dag(testing::make_context(manager));
    for (const auto& [name, deps] : c.nodes) {
      nodes.push_back(node(name, deps));
      dag.push_task(nodes.back());
    }
    Status result = dag.execute_dag();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    // Checks the nodes without dependencies too. Metadata would be ready at once, so zero runs
    // shows that the whole graph is checked before the first node starts.
    for (const auto& n : nodes) EXPECT_EQ(n->runs(), 0) << c.error;
  }
}

TEST_F(DagSchedulerTest, CancelWhileWaitingForResourcesReturnsEverything) {
  auto manager = testing::resource_manager_for(8, 8);  // one CPU slot
  auto held = manager.acquire({0, 1, 0});
  ASSERT_TRUE(held);
  auto context = testing::make_context(manager);
  // Asks for the CPU slot that is held and for 512 MB that may well be free. If the memory is
  // taken before the slot, cancelling has to give it back, which the last check verifies.
  auto waiting = node("Metadata", {}, {0, 1, 512});
  DagScheduler dag(context);
  dag.push_task(waiting);
  Status result = ok();
  std::thread runner([&] { result = dag.execute_dag(); });
  while (manager.active_acquisitions() < 2) std::this_thread::sleep_for(1ms);
  // Two acquisitions are counted by now, the held one and the blocked one, so the cancel reaches a
  // scheduler that is really waiting and not one that has yet to start.
  context->cancel.cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Metadata: Canceled by user");
  EXPECT_EQ(waiting->runs(), 0);
  // The test's own grant has to go first. Otherwise the check would count it as an acquisition
  // still active and wait for a slot that the test itself holds.
  held = make_error("released");
  expect_all_returned(manager);
}

TEST_F(DagSchedulerTest, TwoFailuresInOneBatchAreBothReported) {
  auto manager = testing::resource_manager_for(32, 8);
  auto fine = node("Fine", {});
  DagScheduler dag(testing::make_context(manager));
  dag.push_task(node("B", {}, {0, 1, 0}, [](IngestionContext&) -> Status { return make_error("b"); }));
  dag.push_task(fine);
  dag.push_task(node("A", {}, {0, 1, 0}, [](IngestionContext&) -> Status { return make_error("a"); }));
  Status result = dag.execute_dag();
  ASSERT_FALSE(result);
  // B was pushed before A, so the failures are reported by name and not by push order. There is no
  // "not run" part because every node was in the batch that ran.
  EXPECT_EQ(result.error().message(), "A: a | B: b");
  EXPECT_EQ(fine->runs(), 1);
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
