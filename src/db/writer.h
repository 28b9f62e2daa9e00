// The single database writer: every write of the process is a labelled job
// queued (512 deep) to one thread that owns the write pool and runs the jobs
// one at a time, in arrival order, with optional time limits. DbWriter owns
// that thread; DbWriterHandle is how everyone else queues work for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <memory>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "concurrency/one_shot.h"
#include "concurrency/thread.h"
#include "db/pool.h"
#include "db/sqlite/transaction.h"

namespace zarvo::db {

inline constexpr std::size_t kWriterQueueCapacity = 512;
// Queue wait or run time at or above this is logged as slow.
inline constexpr std::chrono::milliseconds kSlowWriteThreshold{250};

using WriteTimeLimit = std::optional<std::chrono::milliseconds>;

// A queued job together with its caller's reply channel, typed by what the
// job returns, so the answer reaches the caller without a type-erased box.
class WriteTask {
 public:
  virtual ~WriteTask() = default;
  // Runs the job and keeps its outcome for answer(); its error, if any, is
  // returned for the writer's log.
  virtual Status run(DbPool& pool) = 0;
  // Sends the kept outcome, or `replacement` in its place (a missed time
  // limit, or a job that threw).
  virtual void answer(std::optional<Error> replacement) = 0;
};

// One queued write.
struct DbWriteRequest {
  std::string label;
  std::unique_ptr<WriteTask> task;
  WriteTimeLimit time_limit;
  // Taken before any wait for room, so the queue wait includes that wait.
  std::chrono::steady_clock::time_point enqueued_at;
};

using DbWriterSender = concurrency::BoundedChannel<DbWriteRequest>::Sender;

namespace writer_detail {

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};

Error queue_closed_error();
Error dropped_response_error();
Error unanswered_error();

template <typename T, typename Job>
class TypedWriteTask final : public WriteTask {
 public:
  TypedWriteTask(Job job, typename concurrency::OneShot<Result<T>>::Sender reply)
      : job_(std::move(job)), reply_(std::move(reply)) {}

  Status run(DbPool& pool) override {
    outcome_.emplace(job_(pool));
    if (!*outcome_) return std::unexpected(outcome_->error());
    return ok();
  }

  void answer(std::optional<Error> replacement) override {
    Result<T> reply = replacement   ? Result<T>(std::unexpect, std::move(*replacement))
                      : outcome_ ? std::move(*outcome_)
                                 : Result<T>(std::unexpect, unanswered_error());
    // A caller that stopped waiting no longer wants the answer.
    reply_.send_or_discard(std::move(reply));
  }

 private:
  Job job_;
  typename concurrency::OneShot<Result<T>>::Sender reply_;
  std::optional<Result<T>> outcome_;
};

// Receives from `rx`, first polling for a short while: a write usually takes
// tens of microseconds, and going to sleep and being woken on each side of
// the hand-off would cost about as much again.
template <typename Receiver>
auto recv_soon(Receiver& rx) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  do {
    auto got = rx.try_recv();
    if (got || got.error() != concurrency::ChannelError::kEmpty) return got;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return rx.recv();
}

}  // namespace writer_detail

// The answer to one submitted write; wait() blocks until the writer replies.
template <typename T>
class PendingWrite {
 public:
  explicit PendingWrite(typename concurrency::OneShot<Result<T>>::Receiver reply)
      : reply_(std::move(reply)) {}
  explicit PendingWrite(Error error) : early_error_(std::move(error)) {}

  Result<T> wait() {
    if (early_error_) return std::unexpected(*early_error_);
    auto reply = writer_detail::recv_soon(*reply_);
    if (!reply) return std::unexpected(writer_detail::dropped_response_error());
    return std::move(*reply);
  }

 private:
  std::optional<typename concurrency::OneShot<Result<T>>::Receiver> reply_;
  std::optional<Error> early_error_;
};

// The sending side of the writer's queue. Copies are further senders on the
// same queue; the writer ends once the last one is gone and the queue is
// drained.
class DbWriterHandle {
 public:
  explicit DbWriterHandle(DbWriterSender sender) : sender_(std::move(sender)) {}

  // Runs `job(DbPool&) -> Result<T>` on the writer and waits for its result.
  // The job opens no transaction unless it begins one itself.
  template <typename Job>
  auto write(std::string_view label, WriteTimeLimit time_limit, Job&& job) const {
    return submit(label, time_limit, std::forward<Job>(job)).wait();
  }

  // Runs `job(sqlite::Transaction&) -> Result<T>` in one transaction of its
  // own (BEGIN IMMEDIATE), committed when the job succeeds and rolled back
  // when it fails.
  template <typename Job>
  auto write_tx(std::string_view label, WriteTimeLimit time_limit, Job&& job) const {
    using R = std::invoke_result_t<Job&, sqlite::Transaction&>;
    return write(label, time_limit,
                 [job = std::forward<Job>(job)](DbPool& pool) mutable -> R {
                   auto tx = pool.begin();
                   if (!tx) return std::unexpected(tx.error());
                   R result = job(*tx);
                   if (!result) {
                     // The job's own error is the one to report.
                     (void)tx->rollback();
                     return result;
                   }
                   if (auto committed = tx->commit(); !committed) {
                     return std::unexpected(committed.error());
                   }
                   return result;
                 });
  }

  // Queues the job (waiting for room) and returns at once with the pending
  // answer.
  template <typename Job>
  auto submit(std::string_view label, WriteTimeLimit time_limit, Job&& job) const {
    using R = std::invoke_result_t<Job&, DbPool&>;
    using T = typename writer_detail::ResultValue<R>::type;
    const auto enqueued_at = std::chrono::steady_clock::now();
    auto [reply_tx, reply_rx] = concurrency::OneShot<Result<T>>::make();
    auto task = std::make_unique<writer_detail::TypedWriteTask<T, std::decay_t<Job>>>(
        std::forward<Job>(job), std::move(reply_tx));
    Status sent =
        send(DbWriteRequest{std::string(label), std::move(task), time_limit, enqueued_at});
    if (!sent) return PendingWrite<T>(std::move(sent.error()));
    return PendingWrite<T>(std::move(reply_rx));
  }

  // Queues a request as it is; "db writer queue is closed" when the writer
  // is gone.
  Status send(DbWriteRequest request) const;

 private:
  mutable DbWriterSender sender_;
};

// The writer thread and its queue. The thread serves the queue until every
// handle is gone or the writer is stopped; destroying the DbWriter stops it.
class DbWriter {
 public:
  // Creates the queue and starts the writer thread on `write_pool`.
  static Result<DbWriter> start(DbPool write_pool);

  DbWriter(DbWriter&&) noexcept = default;
  // Stops this writer first.
  DbWriter& operator=(DbWriter&& other) noexcept {
    if (this != &other) {
      stop();
      sender_ = std::move(other.sender_);
      receiver_ = std::move(other.receiver_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~DbWriter() { stop(); }

  // A further sender on the queue.
  DbWriterHandle handle() const { return DbWriterHandle(sender_); }

  // Refuses further writes ("db writer queue is closed"), lets the writes
  // already queued finish and answer, then joins the thread, so nothing the
  // writer does or logs happens after this returns.
  void stop();

 private:
  using Receiver = concurrency::BoundedChannel<DbWriteRequest>::Receiver;
  DbWriter(DbWriterSender sender, std::shared_ptr<Receiver> receiver, concurrency::Thread thread)
      : sender_(std::move(sender)), receiver_(std::move(receiver)), thread_(std::move(thread)) {}

  DbWriterSender sender_;
  // Shared with the thread, which takes requests from it until it is closed.
  std::shared_ptr<Receiver> receiver_;
  concurrency::Thread thread_;
};

}  // namespace zarvo::db
