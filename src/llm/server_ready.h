// The readiness record of one started llama.cpp server child and the poller
// that fills it from the server's health endpoint. The launcher, the poller
// and the child's watchers share one record; the first outcome wins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/notifier.h"
#include "concurrency/thread.h"
#include "platform/net/http_client.h"
#include "platform/shell/app_handle.h"

namespace zarvo::llm {

enum class ReadyPhase { kStarting, kReady, kFailed };

struct ReadyStatus {
  ReadyPhase phase = ReadyPhase::kStarting;
  std::string message;  // the failure text when kFailed
  friend bool operator==(const ReadyStatus&, const ReadyStatus&) = default;
};

class ServerReadyState {
 public:
  static std::shared_ptr<ServerReadyState> create();

  // Never blocks: while an outcome is being written it answers kStarting.
  ReadyStatus current_status_sync() const;

  // Only a starting state changes; later marks are dropped.
  void mark_ready();
  void mark_error(std::string message);

  // Blocks until the state leaves kStarting; ok for ready, the failure text
  // as the error otherwise. No time limit of its own.
  Status wait_ready() const;

 private:
  ServerReadyState() = default;
  void settle(ReadyStatus outcome);

  mutable std::shared_mutex mu_;
  std::optional<ReadyStatus> outcome_;  // guarded by mu_; none while starting
  mutable concurrency::Notifier changed_;
};

struct ReadinessPollOptions {
  std::chrono::milliseconds interval{500};
  int attempts = 240;
  // A server that accepts the connection and never answers must not hold a
  // start (and the model lock behind it) for ever, so each GET is bounded.
  std::chrono::milliseconds request_limit{5000};
};

// The poller thread of one server start. Destroying it (or stop()) cancels
// the current wait or request and joins the thread.
class ReadinessPoller {
 public:
  ReadinessPoller() = default;
  ReadinessPoller(const ReadinessPoller&) = delete;
  ReadinessPoller& operator=(const ReadinessPoller&) = delete;
  ~ReadinessPoller() { stop(); }

  void stop();
  bool finished() const;

 private:
  friend Result<std::unique_ptr<ReadinessPoller>> wait_for_server_ready_event(
      std::uint16_t, std::string_view, std::optional<platform::shell::AppHandle>,
      std::string_view, nlohmann::ordered_json, std::shared_ptr<ServerReadyState>,
      ReadinessPollOptions, std::string, pid_t);

  concurrency::CancelToken cancel_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  concurrency::Thread thread_;
};

// One health check of the started server `server_pid` on `port`: a 2xx on
// /health from its own listener. Nothing is sent while another process
// holds the port.
bool server_health_ok(std::uint16_t port, pid_t server_pid,
                      const platform::net::HttpRequestOptions& request);

// Starts polling http://127.0.0.1:<port><path> until a 2xx answer (then the
// state is marked ready and `event` is emitted with `payload`), a failure
// recorded by someone else, or the last attempt ("Timed out awaiting
// <event>"). Every poll carries `api_key` (none when empty) as a bearer
// token. With `server_pid`, nothing is sent before the port's listener is
// that process's own socket: the port was free when picked, and another
// local process may have taken it since; then the start fails at once.
// When the listener cannot be looked up, that is logged once and the
// time-out names it.
// Fails only when the thread cannot be started.
Result<std::unique_ptr<ReadinessPoller>> wait_for_server_ready_event(
    std::uint16_t port, std::string_view path, std::optional<platform::shell::AppHandle> app,
    std::string_view event, nlohmann::ordered_json payload,
    std::shared_ptr<ServerReadyState> state, ReadinessPollOptions options = {},
    std::string api_key = {}, pid_t server_pid = 0);

}  // namespace zarvo::llm
