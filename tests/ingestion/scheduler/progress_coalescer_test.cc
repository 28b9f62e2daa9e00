// The progress coalescer on a manual clock, recording what reaches the
// interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "concurrency/clock.h"
#include "ingestion/scheduler/progress_coalescer.h"
#include "platform/shell/recording_event_sink.h"

namespace zarvo::ingestion::scheduler {
namespace {

using namespace std::chrono_literals;
using platform::shell::RecordingEventSink;

// Drives a progress coalescer on a hand-advanced clock and checks which events reach a recording
// sink, in which order and with what payload. Each test gets its own sink, clock and coalescer;
// the test acts through emit, flush calls and clock advances and reads the outcome from the sink.
// The free functions that decide immediacy, stream keys and merging are also called directly.
// Apart from the last test, no periodic flush is started, so held events move only when the test
// itself emits or flushes.
class CoalescerTest : public ::testing::Test {
 protected:
  CoalescerTest()
      : sink_(std::make_shared<RecordingEventSink>()),
        clock_(std::make_shared<concurrency::ManualClock>()),
        coalescer_(std::make_unique<ProgressCoalescer>(
            platform::shell::AppHandle::for_test({}, sink_), clock_)) {}

  // The message key is left out when the text is empty, so that a merge can tell an absent message
  // from a new one.
  static Payload progress(std::string phase, int value, std::string message = "") {
    Payload p = {{"videoId", "v1"}, {"phase", std::move(phase)}, {"progress", value}};
    if (!message.empty()) p["message"] = std::move(message);
    return p;
  }
  // Renders each event as its name, a blank and the payload's JSON, so comparisons also cover key
  // order and number form (5 against 5.0).
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.name + " " + json::dump(e.payload));
    return out;
  }

  // The coalescer is declared last: its initialiser reads the sink and the clock, and it is
  // destroyed first, while the fixture still holds both.
  std::shared_ptr<RecordingEventSink> sink_;
  std::shared_ptr<concurrency::ManualClock> clock_;
  std::unique_ptr<ProgressCoalescer> coalescer_;
};

TEST_F(CoalescerTest, BurstIsHeldThenSentMergedOnce) {
  coalescer_->emit("ingestion-progress", progress("vision", 10, "first"));
  clock_->advance(40ms);
  coalescer_->emit("ingestion-progress", progress("vision", 90, "second"));
  clock_->advance(40ms);
  coalescer_->emit("ingestion-progress", progress("vision", 80));
  EXPECT_TRUE(sent().empty());
  coalescer_->flush_ready();
  EXPECT_TRUE(sent().empty()) << "the stream is not yet quiet for 500 ms";
  // The clock goes from 80 ms to 500 ms, counted from the first emit; the last emit was only 420
  // ms ago, so later emits do not restart the wait.
  clock_->advance(420ms);
  coalescer_->flush_ready();
  // Progress keeps the highest value, 90 over the later 80. The third payload has no message, so
  // "second" survives from the one before.
  EXPECT_THAT(sent(), ::testing::ElementsAre(
                          R"(ingestion-progress {"videoId":"v1","phase":"vision","progress":90.0,"message":"second"})"));
  coalescer_->flush_ready();
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CoalescerTest, ImmediatePayloads) {
  struct Case {
    Payload payload;
    bool immediate;
  };
  // The phase is compared without regard to case but is not trimmed. A log makes a payload
  // immediate only if it is a string with something besides whitespace.
  const Case cases[] = {
      {{{"videoId", "v1"}, {"phase", "COMPLETED"}}, true},
      {{{"videoId", "v1"}, {"phase", "Canceled"}}, true},
      {{{"videoId", "v1"}, {"phase", "completed "}}, false},
      {{{"videoId", "v1"}, {"phase", "x"}, {"log", "  \t"}}, false},
      {{{"videoId", "v1"}, {"phase", "x"}, {"log", " a "}}, true},
      {{{"videoId", "v1"}, {"phase", "x"}, {"log", 5}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_immediate_payload(c.payload), c.immediate) << c.payload;

  // Nothing is flushed and the clock stands still here, so an event in the sink can only have been
  // sent by emit itself.
  coalescer_->emit("ingestion-progress", {{"videoId", "v1"}, {"phase", "COMPLETED"}});
  EXPECT_EQ(sent().size(), 1u);
  coalescer_->emit("ingestion-progress", {{"videoId", "v1"}, {"phase", "completed "}});
  EXPECT_EQ(sent().size(), 1u) << "a trailing blank makes it an ordinary phase";
}

TEST_F(CoalescerTest, PayloadsWithoutAStreamGoOutUnmerged) {
  const Payload empty_id = {{"videoId", ""}, {"phase", "vision"}, {"progress", 5}};
  const Payload no_phase = {{"videoId", "v1"}, {"progress", 5}};
  EXPECT_FALSE(progress_key("e", empty_id));
  EXPECT_FALSE(progress_key("e", no_phase));
  EXPECT_FALSE(progress_key("e", Payload::array()));
  // Both parts of the key are trimmed, unlike the phase in the immediacy check.
  auto key = progress_key("e", {{"videoId", " v1 "}, {"phase", "\tvision"}});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->video_id, "v1");
  EXPECT_EQ(key->phase, "vision");

  // Two equal payloads give two events without a flush, and 5 stays an integer because no merge
  // touched it.
  coalescer_->emit("ingestion-progress", empty_id);
  coalescer_->emit("ingestion-progress", empty_id);
  EXPECT_THAT(sent(), ::testing::ElementsAre(
                          R"(ingestion-progress {"videoId":"","phase":"vision","progress":5})",
                          R"(ingestion-progress {"videoId":"","phase":"vision","progress":5})"));
}

TEST_F(CoalescerTest, MergeRules) {
  const Payload pending = {{"progress", 90}, {"message", "held"}};
  EXPECT_EQ(json::dump(merge_payloads(pending, {{"progress", 80}})),
            R"({"progress":90.0,"message":"held"})");
  EXPECT_EQ(json::dump(merge_payloads(std::nullopt, {{"progress", 40}})), R"({"progress":40})")
      << "nothing to merge with: the payload passes unchanged";
  // A merge writes progress as a floating-point number even when the pending payload had none.
  EXPECT_EQ(json::dump(merge_payloads(Payload({{"a", 1}}), {{"progress", 40}})),
            R"({"a":1,"progress":40.0})");
  // A payload that is not an object cannot be merged and replaces the pending one whole.
  EXPECT_EQ(json::dump(merge_payloads(pending, Payload("text"))), R"("text")");
  EXPECT_EQ(json::dump(merge_payloads(pending, {{"message", "new"}})),
            R"({"progress":90.0,"message":"new"})");
  EXPECT_EQ(json::dump(merge_payloads(Payload({{"a", 1}}), {{"b", 2}})), R"({"a":1,"b":2})");
}

TEST_F(CoalescerTest, FlushAllKeepsTheEmissionTime) {
  coalescer_->emit("ingestion-progress", progress("vision", 10));
  clock_->advance(600ms);
  coalescer_->flush_ready();  // sent; the stream's emission time is now
  ASSERT_EQ(sent().size(), 1u);
  clock_->advance(100ms);
  coalescer_->emit("ingestion-progress", progress("vision", 20));
  coalescer_->flush_all();
  ASSERT_EQ(sent().size(), 2u);
  // The clock is now at 1100 ms: 500 ms after the flush_ready at 600 but only 400 ms after the
  // flush_all at 700. Had flush_all recorded its time, the next emit would be held.
  clock_->advance(400ms);  // 500 ms after the last flush_ready emission
  coalescer_->emit("ingestion-progress", progress("vision", 30));
  EXPECT_EQ(sent().size(), 3u) << "flush_all did not count as an emission";
}

TEST_F(CoalescerTest, NoAppHandleDropsEverything) {
  ProgressCoalescer silent(std::nullopt, clock_);
  silent.emit("ingestion-progress", {{"videoId", "v1"}, {"phase", "completed"}});
  silent.flush_all();
  EXPECT_TRUE(sent().empty());
}

TEST_F(CoalescerTest, FlushTaskTicksAndDestructionFlushes) {
  coalescer_->start_flush_task();
  coalescer_->start_flush_task();  // a second start does nothing
  coalescer_->emit("ingestion-progress", progress("vision", 10));
  // The flush task must be asleep on the manual clock before time moves, or the advance could come
  // too early to wake it.
  clock_->wait_for_sleepers(1);
  clock_->advance(500ms);
  auto flushed = sink_->wait_for("ingestion-progress", 1, 10s);
  ASSERT_TRUE(flushed) << "the periodic flush sent nothing";
  coalescer_->emit("ingestion-progress", progress("embedding", 10));
  // The sink outlives the coalescer because the fixture shares its ownership, so the events can
  // still be counted.
  coalescer_.reset();
  EXPECT_EQ(sink_->events().size(), 2u) << "destruction sends what is pending";
}

}  // namespace
}  // namespace zarvo::ingestion::scheduler
