/*
 * Runs write jobs against a real SQLite file and checks what the caller gets back, what stays in
 * the table and what is logged. The fixture starts a writer on a one-connection pool; a job goes
 * in through the handle, runs on the writer's thread, and its value or error comes back through
 * write(), write_tx() or a pending write's wait(). Tests that need a known queue state hold the
 * first job on a promise, since later requests stay queued while it runs. The last test uses a
 * bare channel with no writer behind it.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "db/writer.h"
#include "test_support.h"

namespace zarvo::db {
namespace {

using namespace std::chrono_literals;
using testing::open_pool;
using testing::ScratchDir;

// Counts messages, not occurrences: a message holding the text twice still adds 1.
std::size_t count_containing(const std::vector<std::string>& messages, std::string_view text) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A test may drop writer_ or owner_ itself; the resets in TearDown then find an empty optional and
// do nothing. The same holds when an assertion in SetUp fails, which skips the test body but not
// TearDown.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = open_pool(dir_ / "zarvo.db", 1);
    ASSERT_TRUE(pool_->execute("CREATE TABLE t (a INTEGER)"));
    auto started = DbWriter::start(*pool_);
    ASSERT_TRUE(started) << started.error().message();
    owner_.emplace(std::move(*started));
    writer_.emplace(owner_->handle());
  }

  // Stopping joins the writer thread, so its exit is never logged into a
  // later test's capture.
  void TearDown() override {
    writer_.reset();
    owner_.reset();
  }

  // Reads through the pool the writer was started on, so tests call it once the writes they count
  // have been answered.
  std::int64_t rows() { return pool_->fetch_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value(); }

  // Declaration order matters: members are destroyed in reverse, so the pool outlives the writer
  // started on it, and the folder goes last.
  ScratchDir dir_;
  std::optional<DbPool> pool_;
  std::optional<DbWriter> owner_;
  std::optional<DbWriterHandle> writer_;
};

TEST_F(WriterTest, WriteReturnsTheJobsValueOrItsError) {
  auto inserted = writer_->write("test.insert", std::nullopt, [](DbPool& pool) -> Result<std::int64_t> {
    ZARVO_TRY(pool.execute("INSERT INTO t VALUES (?)", 7));
    return pool.fetch_scalar<std::int64_t>("SELECT a FROM t");
  });
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, 7);

  // The job's own message must arrive unchanged, with no label or prefix added.
  Status failed = writer_->write("test.fail", std::nullopt, [](DbPool&) -> Status {
    return make_error("persist scenes: disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persist scenes: disk full");
}

TEST_F(WriterTest, WriteTxCommitsOnSuccessAndLeavesNoTraceOnError) {
  Status committed = writer_->write_tx("test.commit", std::nullopt, [](sqlite::Transaction& tx) -> Status {
    ZARVO_TRY(tx.execute("INSERT INTO t VALUES (1)"));
    return ok();
  });
  ZARVO_EXPECT_OK(committed);

  // Two inserts succeed before the third statement fails. The count of 1 below is the row
  // committed earlier; a partial commit would leave 3.
  Status failed = writer_->write_tx("test.rollback", std::nullopt, [](sqlite::Transaction& tx) -> Status {
    ZARVO_TRY(tx.execute("INSERT INTO t VALUES (2)"));
    ZARVO_TRY(tx.execute("INSERT INTO t VALUES (3)"));
    return testing::as_status(tx.execute("INSERT INTO missing_table VALUES (4)"));
  });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no such table: missing_table"), std::string::npos);
  EXPECT_EQ(rows(), 1);
}

// Returns once the writer's watchdog has acted on the job's limit: from then
// on every statement of the job is refused. Waiting for that instead of
// sleeping past the limit keeps the cases exact on a loaded machine.
void wait_until_limit_passed(sqlite::Transaction& tx) {
  // The refused statement is itself the signal, and SELECT 1 leaves the table alone, so polling
  // does not disturb the row counts.
  EXPECT_TRUE(testing::eventually([&] { return !tx.execute("SELECT 1"); }));
}

TEST_F(WriterTest, TimeLimitedWriteIsRolledBackAndReported) {
  struct Case {
    const char* name;
    std::function<Status(sqlite::Transaction&)> job;
  };
  // Each job inserts a row before its limit passes, so an empty table afterwards proves a rollback
  // and not merely that nothing was written.
  const Case cases[] = {
      {"statement running when the limit passes",
       [](sqlite::Transaction& tx) -> Status {
         ZARVO_TRY(tx.execute("INSERT INTO t VALUES (1)"));
         // Counts without end until interrupted.
         return testing::as_status(tx.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                           "SELECT COUNT(*) FROM c"));
       }},
      {"statement started after the limit",
       [](sqlite::Transaction& tx) -> Status {
         ZARVO_TRY(tx.execute("INSERT INTO t VALUES (1)"));
         wait_until_limit_passed(tx);
         return testing::as_status(tx.execute("INSERT INTO t VALUES (2)"));
       }},
      {"job that only commits after the limit",
       [](sqlite::Transaction& tx) -> Status {
         ZARVO_TRY(tx.execute("INSERT INTO t VALUES (1)"));
         wait_until_limit_passed(tx);
         // The job reports success here, yet the write must still end as timed out: the limit also
         // covers the commit.
         return ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps the count of failure messages at exactly one; a shared one
    // would add up over the loop.
    base::ScopedLogCapture capture;
    Status timed_out = writer_->write_tx("queue.heartbeat", 100ms, c.job);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "db write timed out label=queue.heartbeat timeout_ms=100");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(count_containing(capture.sink().messages_for("db.writer"),
                               "db write failed label=queue.heartbeat"),
              1u);
    // The writer goes on with the next request normally; its limit is far
    // beyond what the insert needs, so only a real fault can trip it.
    Status next = writer_->write("test.next", 30s, [](DbPool& pool) -> Status {
      return testing::as_status(pool.execute("INSERT INTO t VALUES (9)"));
    });
    ZARVO_EXPECT_OK(next);
    EXPECT_EQ(rows(), 1);
    // Empties the table again, because the next case expects 0 rows after its rollback.
    ASSERT_TRUE(pool_->execute("DELETE FROM t"));
  }
}

TEST_F(WriterTest, DepthEventsFireAtTheirThresholds) {
  base::ScopedLogCapture capture;
  std::promise<void> started;
  std::promise<void> release;
  // Keeps the writer's thread busy while the queue is filled. Waiting for `started` ensures the
  // gate has already been taken and is not counted in the depth. The lambda borrows both promises,
  // which stay alive until gate.wait() returns.
  auto gate = writer_->submit("test.gate", std::nullopt, [&](DbPool&) -> Status {
    started.set_value();
    release.get_future().wait();
    return ok();
  });
  started.get_future().wait();
  // The gate is running and the queue is empty: fill it to 511.
  std::vector<PendingWrite<void>> pending;
  // With 511 queued, the first take leaves 510 behind, the 12th 510 - 11 = 499 and the 48th 510 -
  // 47 = 463.
  for (int i = 0; i < 511; ++i) {
    pending.push_back(writer_->submit("test.fill", std::nullopt, [](DbPool&) { return ok(); }));
  }
  release.set_value();
  ZARVO_EXPECT_OK(gate.wait());
  for (auto& p : pending) ZARVO_EXPECT_OK(p.wait());

  const auto messages = capture.sink().messages_for("db.writer");
  // Taken depths run 510, 509, ... : one watermark, the warning at the 12th
  // high take (depth 499), the error at the 48th (depth 463); the 84th
  // (depth 427) is below the critical depth.
  EXPECT_EQ(count_containing(messages, "high watermark updated"), 1u);
  EXPECT_EQ(count_containing(messages, "high watermark updated queue_depth_high_watermark=510"), 1u);
  // The bare text must match once and the text with its numbers once: together they rule out a
  // second event at another depth.
  EXPECT_EQ(count_containing(messages, "persistently high"), 1u);
  EXPECT_EQ(count_containing(messages,
                             "persistently high queue_depth=499 sustained_high_depth_ticks=12"),
            1u);
  EXPECT_EQ(count_containing(messages, "sustained critical level"), 1u);
  EXPECT_EQ(count_containing(messages,
                             "sustained critical level queue_depth=463 sustained_high_depth_ticks=48"),
            1u);
}

TEST_F(WriterTest, StoppingAnswersTheQueuedRequestsThenJoinsTheThread) {
  base::ScopedLogCapture capture;
  std::promise<void> release;
  // Shared because all five jobs wait on it; a plain future could be handed to only one of them.
  std::shared_future<void> released = release.get_future().share();
  std::vector<PendingWrite<void>> pending;
  for (int i = 0; i < 5; ++i) {
    pending.push_back(writer_->submit("test.late", std::nullopt, [i, released](DbPool& pool) -> Status {
      released.wait();
      return testing::as_status(pool.execute("INSERT INTO t VALUES (?)", i));
    }));
  }
  // Stopped while the first job is held: the rest are still queued.
  std::thread releaser([&] {
    // The release has to come from another thread: owner_.reset() below blocks until the jobs are
    // done, and the first is waiting for this promise. The pause gives the reset time to begin
    // first.
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  owner_.reset();
  releaser.join();
  // Everything the thread does has happened by the time stop returns.
  EXPECT_EQ(count_containing(capture.sink().messages_for("db.writer"), "db writer task exited"), 1u);
  // Stopping drains the queue rather than dropping it: all five answers are successes and all five
  // rows are stored.
  for (auto& p : pending) ZARVO_EXPECT_OK(p.wait());
  EXPECT_EQ(rows(), 5);
  // A handle that outlives the writer is refused rather than left waiting.
  Status late = writer_->write("test.after_stop", std::nullopt, [](DbPool&) { return ok(); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "db writer queue is closed");
}

TEST_F(WriterTest, TheLastHandleGoingDoesNotEndAWriterThatIsStillOwned) {
  // No handle is left at this point, only the owner; a handle taken from it afterwards must still
  // reach a running writer.
  writer_.reset();
  DbWriterHandle again = owner_->handle();
  Status wrote = again.write("test.again", std::nullopt, [](DbPool& pool) -> Status {
    return testing::as_status(pool.execute("INSERT INTO t VALUES (1)"));
  });
  ZARVO_EXPECT_OK(wrote);
  EXPECT_EQ(rows(), 1);
}

TEST_F(WriterTest, AJobThatThrowsIsAnsweredWithAnErrorAndTheWriterGoesOn) {
  auto thrown = writer_->write("test.throw", std::nullopt, [](DbPool&) -> Result<std::int64_t> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "db write job failed unexpectedly: boom");
  // Returns a string where the failed job promised an integer: one writer serves requests of
  // different result types.
  auto next = writer_->write("test.next", std::nullopt, [](DbPool&) -> Result<std::string> {
    return std::string("typed");
  });
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "typed");
}

TEST(WriterChannelTest, WriterErrorsReachTheCaller) {
  {
    // The receiver is destroyed before anything is sent, so the request cannot be queued and the
    // error comes from sending.
    auto [sender, receiver] = concurrency::BoundedChannel<DbWriteRequest>::make(kWriterQueueCapacity);
    { auto gone = std::move(receiver); }
    DbWriterHandle handle(std::move(sender));
    Status closed = handle.write("test.closed", std::nullopt, [](DbPool&) { return ok(); });
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "db writer queue is closed");
  }
  {
    auto [sender, receiver] = concurrency::BoundedChannel<DbWriteRequest>::make(kWriterQueueCapacity);
    DbWriterHandle handle(std::move(sender));
    // Here the receiver still exists, so the request is queued. Destroying the receiver then
    // discards it unanswered, and wait() must report that instead of blocking forever.
    auto pending = handle.submit("test.dropped", std::nullopt, [](DbPool&) { return ok(); });
    { auto gone = std::move(receiver); }
    Status dropped = pending.wait();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "db writer dropped response channel");
  }
}

}  // namespace
}  // namespace zarvo::db
