// One turn of the queue worker: take a permit, lease the next due job, run
// it with a heartbeat and a lease watch, and settle the outcome on the row,
// its video and its source. Returns only once the claimed job is settled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "concurrency/fair_semaphore.h"
#include "ingestion/worker/job_runner.h"
#include "ingestion/worker/queue_timings.h"
#include "ingestion/worker/worker_services.h"
#include "records/job_spec.h"

namespace zarvo::ingestion::worker {

enum class QueueTurn : std::uint8_t { kHandled = 0, kNothingToClaim = 1, kNoFreePermit = 2 };

struct QueueJobContext {
  WorkerServices services;
  std::shared_ptr<IngestionJobRunner> runner;
  std::shared_ptr<concurrency::FairSemaphore> job_semaphore;
  std::string lease_owner;
  std::uint64_t max_parallel_jobs = 1;
  QueueTimings timings;
  std::shared_ptr<concurrency::Clock> clock;
  // Cancelled by the worker's stop: a running job is cancelled and its row
  // handed back, its attempt not counted, instead of being settled.
  concurrency::CancelToken stop;
  // Told each step of a claimed job ("claimed", "running") with the video
  // id; fault-injection tests stop the process there. Empty in the product.
  std::function<void(std::string_view step, std::string_view video_id)> on_step;
};

// The job's pipeline run happens on the calling thread (the worker's loop
// calls this on a background-runtime thread, whose priority the run keeps).
Result<QueueTurn> process_next_queue_job(const QueueJobContext& context);

// Terminal for chat-model incompatibilities, unusable options, a missing
// chat model and searchable ingests without vectors; otherwise Retryable.
records::QueueFailureDisposition classify_queue_failure_disposition(std::string_view error_text);

bool is_already_running_error(std::string_view error_text);

inline constexpr std::string_view kLeaseLostPrefix = "queue_lease_lost:";

}  // namespace zarvo::ingestion::worker
