// The repair worker: replays the queued "face_embedding_sync" repair jobs
// (face vectors that were committed to the library but could not be mirrored
// to the vector store), oldest first, at start and whenever the persistence
// layer signals new work, backing off on each failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/thread.h"
#include "db/pool.h"
#include "runtime/repair_jobs.h"

namespace zarvo::engine {

inline constexpr std::string_view kFaceEmbeddingSyncKind = "face_embedding_sync";
inline constexpr std::string_view kRepairWorkerThreadName = "zarvo-repair-worker";

// Writes one job's vectors again from its stored payload (the compact JSON
// of a FaceEmbeddingSyncRepairPayloadV1); an error keeps the job queued.
using FaceEmbeddingSyncReplay = std::function<Status(std::string_view payload_json)>;

struct RepairWorkerOptions {
  // Wait before the retry after the first failure; doubles per failure.
  std::chrono::milliseconds base_backoff{30'000};
  std::chrono::milliseconds max_backoff{3'600'000};
  // Unix milliseconds; base::now_ms_i64 when empty (tests pass their own).
  std::function<std::int64_t()> now_ms;
  // The wake-up signal; the process-wide one when null.
  runtime::RepairWorkerNotify* notify = nullptr;
};

// What one pass did.
struct RepairPassReport {
  std::uint64_t replayed = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const RepairPassReport&, const RepairPassReport&) = default;
};

// The wait before the retry that follows failure number `attempts` (1-based).
std::chrono::milliseconds repair_backoff(std::uint64_t attempts, const RepairWorkerOptions& options);

class RepairWorker {
 public:
  RepairWorker(db::DbPool pool, FaceEmbeddingSyncReplay replay, RepairWorkerOptions options = {});
  ~RepairWorker();  // stop()
  RepairWorker(const RepairWorker&) = delete;
  RepairWorker& operator=(const RepairWorker&) = delete;

  // Starts the worker's thread; a second call does nothing.
  Status start();
  // Ends the loop after the job being replayed, if any; returns once the
  // thread has ended.
  void stop();

  // Replays every due job once, oldest first (tests drive this directly).
  Result<RepairPassReport> run_pass();
  // Unix milliseconds at which the next queued job falls due, if any.
  Result<std::optional<std::int64_t>> next_due_ms();

 private:
  void loop();
  std::int64_t now_ms() const;

  mutable db::DbPool pool_;  // a shared handle; its queries are not const
  FaceEmbeddingSyncReplay replay_;
  RepairWorkerOptions options_;
  runtime::RepairWorkerNotify* notify_;
  std::atomic<bool> stopping_{false};
  std::mutex thread_mu_;
  concurrency::Thread thread_;  // guarded by thread_mu_
};

}  // namespace zarvo::engine
