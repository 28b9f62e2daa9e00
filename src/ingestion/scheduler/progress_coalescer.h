// ProgressCoalescer: sits between ingestion progress reports and the user
// interface. At most one payload per stream (event, video, phase) goes out per
// 500 ms, merged from what arrived meanwhile; log lines and terminal phases
// go out at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "concurrency/clock.h"
#include "concurrency/periodic_task.h"
#include "platform/shell/app_handle.h"

namespace zarvo::ingestion::scheduler {

using Payload = nlohmann::ordered_json;

struct ProgressKey {
  std::string event;
  std::string video_id;  // trimmed
  std::string phase;     // trimmed
  friend bool operator==(const ProgressKey&, const ProgressKey&) = default;
};

struct ProgressKeyHash {
  std::size_t operator()(const ProgressKey& key) const;
};

// The stream of a payload: only objects whose "videoId" and "phase" are
// texts that are not blank after trimming have one.
std::optional<ProgressKey> progress_key(std::string_view event, const Payload& payload);
// A non-blank "log", or a "phase" that is completed/canceled/failed in any
// letter case (untrimmed).
bool is_immediate_payload(const Payload& payload);
// Two objects merge key by key (the newer value wins) and "progress" keeps
// the larger number, as a float; anything else is replaced by `next`.
Payload merge_payloads(std::optional<Payload> earlier, Payload next);

class ProgressCoalescer {
 public:
  static constexpr concurrency::Clock::Duration kInterval = std::chrono::milliseconds(500);

  // Without an app handle every payload is dropped.
  explicit ProgressCoalescer(std::optional<platform::shell::AppHandle> app,
                             std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock());
  // Stops the flush task, then sends everything still pending.
  ~ProgressCoalescer();

  ProgressCoalescer(const ProgressCoalescer&) = delete;
  ProgressCoalescer& operator=(const ProgressCoalescer&) = delete;

  // Queues or sends one payload. Never fails; delivery errors are dropped.
  void emit(std::string_view event, Payload payload);
  // Sends every pending payload whose stream was quiet for 500 ms or more.
  void flush_ready();
  // Sends every pending payload now, leaving the streams' emission times.
  void flush_all();

  // Starts the 500 ms flush task (first tick at once) unless it runs
  // already. The coalescer owns it and stops it in stop_flush_task() or on
  // destruction.
  void start_flush_task();
  void stop_flush_task();

 private:
  struct Entry {
    std::optional<Payload> pending;
    concurrency::Clock::TimePoint last_emitted_at;
  };

  void send(std::string_view event, const Payload& payload) const;

  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<concurrency::Clock> clock_;

  std::mutex mu_;
  std::unordered_map<ProgressKey, Entry, ProgressKeyHash> pending_;  // guarded by mu_

  std::atomic<bool> flush_started_{false};
  std::mutex task_mu_;
  std::unique_ptr<concurrency::PeriodicTask> flush_task_;  // guarded by task_mu_
};

}  // namespace zarvo::ingestion::scheduler
