#include "db/writer.h"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/log.h"
#include "concurrency/thread.h"
#include "db/queue_depth_monitor.h"
#include "db/write_watchdog.h"

namespace zarvo::db {
namespace writer_detail {

Error queue_closed_error() { return Error("db writer queue is closed", ErrorKind::kUnavailable); }

Error dropped_response_error() {
  return Error("db writer dropped response channel", ErrorKind::kUnavailable);
}

Error unanswered_error() {
  return Error("db write job failed unexpectedly", ErrorKind::kInternal);
}

}  // namespace writer_detail

namespace {

constexpr const char* kLogTarget = "db.writer";
using Clock = std::chrono::steady_clock;
using Receiver = concurrency::BoundedChannel<DbWriteRequest>::Receiver;

std::uint64_t whole_ms(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log_depth_event(const QueueDepthEvent& event) {
  switch (event.kind) {
    case QueueDepthEventKind::kHighWatermark:
      ZARVO_INFO(kLogTarget,
                 "db writer queue depth high watermark updated queue_depth_high_watermark={}",
                 event.high_watermark);
      break;
    case QueueDepthEventKind::kPersistentlyHigh:
      ZARVO_WARN(kLogTarget,
                 "db writer queue depth is persistently high queue_depth={} "
                 "sustained_high_depth_ticks={}",
                 event.queue_depth, event.sustained_high_depth_ticks);
      break;
    case QueueDepthEventKind::kSustainedCritical:
      ZARVO_ERROR(kLogTarget,
                  "db writer queue depth reached sustained critical level queue_depth={} "
                  "sustained_high_depth_ticks={}",
                  event.queue_depth, event.sustained_high_depth_ticks);
      break;
  }
}

// A job that throws is answered with an error instead of taking the writer
// (and every later write of the process) down with it; that error replaces
// the outcome the job never kept.
Status call_job(WriteTask& task, DbPool& pool, std::optional<Error>& replacement) {
  try {
    return task.run(pool);
  } catch (const std::exception& e) {
    replacement = Error(fmt::format("db write job failed unexpectedly: {}", e.what()),
                        ErrorKind::kInternal);
  } catch (...) {
    replacement = writer_detail::unanswered_error();
  }
  return std::unexpected(*replacement);
}

// Runs the request's job under its time limit and returns its outcome for
// the log; `replacement` is set when the caller must get that error instead
// of what the job kept (it threw, or outlived its limit).
Status run_request(DbWriteRequest& request, DbPool& pool, WriteWatchdog& watchdog,
                   Clock::time_point start, std::optional<Error>& replacement) {
  if (!request.time_limit) return call_job(*request.task, pool, replacement);
  const auto limit = std::chrono::duration_cast<Clock::duration>(*request.time_limit);
  if (limit > Clock::time_point::max() - start) return call_job(*request.task, pool, replacement);
  watchdog.arm(start + limit);
  Status outcome = call_job(*request.task, pool, replacement);
  if (!watchdog.disarm()) return outcome;
  replacement = Error(fmt::format("db write timed out label={} timeout_ms={}", request.label,
                                  request.time_limit->count()),
                      ErrorKind::kTimeout);
  return std::unexpected(*replacement);
}

void log_outcome(const DbWriteRequest& request, const Status& reply, std::uint64_t depth,
                 std::uint64_t queue_wait_ms, std::uint64_t exec_ms) {
  const auto slow = static_cast<std::uint64_t>(kSlowWriteThreshold.count());
  if (!reply) {
    ZARVO_WARN(kLogTarget,
               "db write failed label={} queue_depth={} queue_wait_ms={} exec_ms={} error={}",
               request.label, depth, queue_wait_ms, exec_ms,
               base::debug_quote(reply.error().message()));
  } else if (exec_ms >= slow || queue_wait_ms >= slow) {
    ZARVO_WARN(kLogTarget,
               "db write completed slowly label={} queue_depth={} queue_wait_ms={} exec_ms={}",
               request.label, depth, queue_wait_ms, exec_ms);
  }
}

void run_writer(DbPool pool, Receiver& receiver) {
  QueueDepthMonitor monitor;
  WriteWatchdog watchdog(pool);
  while (true) {
    auto request = writer_detail::recv_soon(receiver);
    if (!request) break;
    const auto taken = Clock::now();
    const std::uint64_t queue_wait_ms = whole_ms(taken - request->enqueued_at);
    const std::uint64_t depth = receiver.size();
    for (const auto& event : monitor.observe(depth)) log_depth_event(event);

    const auto start = Clock::now();
    std::optional<Error> replacement;
    Status outcome = run_request(*request, pool, watchdog, start, replacement);
    const std::uint64_t exec_ms = whole_ms(Clock::now() - start);
    log_outcome(*request, outcome, depth, queue_wait_ms, exec_ms);
    request->task->answer(std::move(replacement));
  }
  ZARVO_INFO(kLogTarget, "db writer task exited");
}

}  // namespace

Result<DbWriter> DbWriter::start(DbPool write_pool) {
  auto [sender, receiver] = concurrency::BoundedChannel<DbWriteRequest>::make(kWriterQueueCapacity);
  auto shared_receiver = std::make_shared<Receiver>(std::move(receiver));
  auto thread = concurrency::start_thread(
      {"db-writer", 0}, [pool = std::move(write_pool), rx = shared_receiver]() mutable {
        run_writer(std::move(pool), *rx);
      });
  if (!thread) return std::unexpected(thread.error());
  return DbWriter(std::move(sender), std::move(shared_receiver), std::move(*thread));
}

void DbWriter::stop() {
  if (!thread_.joinable()) return;
  // close() only takes the channel's lock, so it is safe while the thread
  // waits on the same receiver.
  receiver_->close();
  if (thread_.is_current()) {
    // A job dropped the last owner of its own writer: a thread cannot join
    // itself. The queue is closed, so the thread ends after this job.
    thread_.detach();
    return;
  }
  thread_.join();
}

Status DbWriterHandle::send(DbWriteRequest request) const {
  auto sent = sender_.send(std::move(request));
  if (!sent) return std::unexpected(writer_detail::queue_closed_error());
  return ok();
}

}  // namespace zarvo::db
