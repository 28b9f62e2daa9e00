// The single database writer: every write of the process is a labelled job
// queued (512 deep) to one thread that owns the write pool and runs the jobs
// one at a time, in arrival order, with optional time limits.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"
#include "concurrency/bounded_channel.h"
#include "concurrency/one_shot.h"
#include "db/pool.h"
#include "db/sqlite/transaction.h"

namespace zarvo::db {

inline constexpr std::size_t kWriterQueueCapacity = 512;
// Queue wait or run time at or above this is logged as slow.
inline constexpr std::chrono::milliseconds kSlowWriteThreshold{250};

using WriteReply = Result<std::any>;
using WriteJob = std::move_only_function<WriteReply(DbPool&)>;
using WriteTimeLimit = std::optional<std::chrono::milliseconds>;

// One queued write.
struct DbWriteRequest {
  std::string label;
  WriteJob job;
  WriteTimeLimit time_limit;
  // Taken before any wait for room, so the queue wait includes that wait.
  std::chrono::steady_clock::time_point enqueued_at;
  concurrency::OneShot<WriteReply>::Sender reply;
};

using DbWriterSender = concurrency::BoundedChannel<DbWriteRequest>::Sender;

// Creates the queue and starts the writer thread on `write_pool`, detached.
// The thread drains the queue until every sender is gone, then ends.
Result<DbWriterSender> start_db_writer(DbPool write_pool);

namespace writer_detail {

template <typename T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};

Error queue_closed_error();
Error dropped_response_error();
Error type_mismatch_error(std::string_view label);

}  // namespace writer_detail

namespace writer_detail {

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
  PendingWrite(std::string label, concurrency::OneShot<WriteReply>::Receiver reply)
      : label_(std::move(label)), reply_(std::move(reply)) {}
  explicit PendingWrite(Error error) : early_error_(std::move(error)) {}

  Result<T> wait() {
    if (early_error_) return std::unexpected(*early_error_);
    auto reply = writer_detail::recv_soon(*reply_);
    if (!reply) return std::unexpected(writer_detail::dropped_response_error());
    if (!*reply) return std::unexpected(reply->error());
    auto* value = std::any_cast<writer_detail::Boxed<T>>(&**reply);
    if (value == nullptr) return std::unexpected(writer_detail::type_mismatch_error(label_));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

 private:
  std::string label_;
  std::optional<concurrency::OneShot<WriteReply>::Receiver> reply_;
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
    auto [reply_tx, reply_rx] = concurrency::OneShot<WriteReply>::make();
    WriteJob boxed = [job = std::forward<Job>(job)](DbPool& pool) mutable -> WriteReply {
      R result = job(pool);
      if (!result) return std::unexpected(std::move(result.error()));
      if constexpr (std::is_void_v<T>) {
        return std::any(std::monostate{});
      } else {
        return std::any(std::move(*result));
      }
    };
    Status sent = send(DbWriteRequest{std::string(label), std::move(boxed), time_limit,
                                      enqueued_at, std::move(reply_tx)});
    if (!sent) return PendingWrite<T>(std::move(sent.error()));
    return PendingWrite<T>(std::string(label), std::move(reply_rx));
  }

  // Queues a request as it is; "db writer queue is closed" when the writer
  // is gone.
  Status send(DbWriteRequest request) const;

 private:
  mutable DbWriterSender sender_;
};

}  // namespace zarvo::db
