/*
 * Decides when a freshly started server child can take requests and publishes that decision once.
 * A poller thread loops through the same steps: look at the shared state, look at the cancel
 * token, find out which process owns the port, and only then send a GET. The loop settles the
 * state itself on success, on a foreign listener or after the last attempt, and it quits when
 * another holder of the state has settled it first. Threads blocked in wait_ready wake on that
 * single settlement. Cancelling ends the loop without settling anything, so whoever stops a poller
 * early must see to it that waiters get an outcome from elsewhere.
 */
#include "llm/server_ready.h"

#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "llm/server_child.h"
#include "platform/net/http_client.h"
#include "platform/net/listener_owner.h"

namespace zarvo::llm {
namespace {
constexpr const char* kLog = "app_lib::zarvo_engine::server";
}  // namespace

std::shared_ptr<ServerReadyState> ServerReadyState::create() {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<ServerReadyState>(new ServerReadyState());
}

ReadyStatus ServerReadyState::current_status_sync() const {
  // A failed try-lock and an unset outcome give the same default kStarting, so callers may act on
  // kReady or kFailed but must read kStarting as "not known yet".
  std::shared_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !outcome_) return {};
  return *outcome_;
}

void ServerReadyState::settle(ReadyStatus outcome) {
  std::unique_lock lock(mu_);
  // An exit reported after the server became ready is dropped here, so a ready record stays kReady
  // even once its child is gone.
  if (outcome_) return;
  outcome_ = std::move(outcome);
  changed_.notify();
}

void ServerReadyState::mark_ready() { settle({ReadyPhase::kReady, {}}); }

void ServerReadyState::mark_error(std::string message) {
  settle({ReadyPhase::kFailed, std::move(message)});
}

Status ServerReadyState::wait_ready() const {
  while (true) {
    // The ticket is taken before the read, so a change made in between still
    // wakes this waiter: the notifier keeps no permit and fires only once.
    auto ticket = changed_.ticket();
    {
      std::shared_lock lock(mu_);
      if (outcome_) {
        if (outcome_->phase == ReadyPhase::kReady) return ok();
        return make_error(outcome_->message, ErrorKind::kUnavailable);
      }
    }
    changed_.wait(ticket);
  }
}

void ReadinessPoller::stop() {
  // Cancelling has to come before the join, or the join would sit through the remaining attempts.
  // The is_current check keeps the poller thread from joining itself, which would never return.
  cancel_.cancel();
  if (thread_.joinable() && !thread_.is_current()) thread_.join();
}

// True once the polling function has returned for whatever reason, cancellation included; the
// outcome itself is in the ServerReadyState.
bool ReadinessPoller::finished() const { return done_->load(); }

namespace {

enum class ListenerCheck { kOwn, kNotYet, kOther, kUnknown };

// Unchecked (no pid) counts as the server's own. `why` gets the reason of
// kUnknown.
ListenerCheck check_listener(pid_t server_pid, std::uint16_t port, std::string* why = nullptr) {
  if (server_pid <= 0) return ListenerCheck::kOwn;
  auto owner = platform::net::loopback_listener_owner(server_pid, port);
  // An unreadable table or a child already gone: not ready; its exit
  // watcher reports the end, the poller says why it could not look.
  if (!owner) {
    if (why != nullptr) *why = owner.error().message();
    return ListenerCheck::kUnknown;
  }
  // No listener at all is normal while the server is still loading, so the caller keeps polling
  // instead of failing.
  if (*owner == platform::net::LoopbackListener::kNone) return ListenerCheck::kNotYet;
  return *owner == platform::net::LoopbackListener::kOwnedBy ? ListenerCheck::kOwn : ListenerCheck::kOther;
}

bool is_healthy(const Result<platform::net::HttpResponse>& answer) {
  // A transport error and an answer such as 503 both count as not healthy yet.
  return answer && answer->status >= 200 && answer->status <= 299;
}

void poll_until_ready(std::string url, std::uint16_t port,
                      std::optional<platform::shell::AppHandle> app, std::string event,
                      nlohmann::ordered_json payload, std::shared_ptr<ServerReadyState> state,
                      ReadinessPollOptions options, const std::string& api_key, pid_t server_pid,
                      concurrency::CancelToken cancel) {
  platform::net::HttpRequestOptions request;
  // One limit serves for both the connection and the whole exchange, and the same request object
  // is reused for each attempt.
  request.total_limit = options.request_limit;
  request.connect_limit = options.request_limit;
  request.cancel = cancel;
  if (!api_key.empty()) authorize(request, api_key);
  std::string unchecked;  // why the port's listener could not be looked up
  // The bound is on attempts, not on time. With the defaults, 240 pauses of 500 ms make about 120
  // s when each GET fails at once, but if each GET runs into its 5 s limit the loop takes 240 *
  // 5.5 s = 1320 s.
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    // Reading the state on each round lets a child exit, recorded by its watcher, end the polling
    // before another GET is sent.
    ReadyStatus now = state->current_status_sync();
    if (now.phase == ReadyPhase::kFailed) {
      ZARVO_INFO(kLog, "[Server] Aborting wait for {} due to external error signal", event);
      return;
    }
    if (now.phase == ReadyPhase::kReady) return;
    if (cancel.is_cancelled()) return;
    std::string why;
    const ListenerCheck listener = check_listener(server_pid, port, &why);
    if (listener == ListenerCheck::kUnknown && unchecked.empty()) {
      ZARVO_WARN(kLog, "[Server] Cannot tell who listens on port {} ({}); not polling {} until it can be told",
                 port, why, event);
    }
    if (listener == ListenerCheck::kUnknown) unchecked = std::move(why);
    // This test stands before the GET so that the bearer token is not handed to a foreign process.
    if (listener == ListenerCheck::kOther) {
      ZARVO_WARN(kLog, "[Server] Port {} is held by another process, not the started server", port);
      state->mark_error(fmt::format("Port {} is held by another process, not the started server", port));
      return;
    }
    if (listener == ListenerCheck::kOwn && is_healthy(platform::net::http_get(url, request))) {
      // The state settles before the event is emitted, so waiters are released even when the
      // delivery fails.
      state->mark_ready();
      if (app) {
        if (auto emitted = app->emit(event, payload); !emitted) {
          ZARVO_WARN(kLog, "[Server] Failed to emit {}: {}", event, emitted.error().message());
        }
      }
      ZARVO_INFO(kLog, "[Server] {} ready on port {}", event, port);
      return;
    }
    // Each failed attempt is only counted; the pause ends early on stop.
    if (cancel.wait_until(concurrency::Deadline::after(options.interval))) return;
  }
  ZARVO_WARN(kLog, "[Server] Timed out waiting for {}", event);
  if (!unchecked.empty()) {
    state->mark_error(fmt::format("Timed out awaiting {}: could not tell who listens on port {}: {}", event, port,
                                  unchecked));
    return;
  }
  state->mark_error(fmt::format("Timed out awaiting {}", event));
}

}  // namespace

bool server_health_ok(std::uint16_t port, pid_t server_pid,
                      const platform::net::HttpRequestOptions& request) {
  // Unlike the poller, which skips the ownership check without a pid, this treats a missing pid as
  // unhealthy.
  if (server_pid <= 0 || check_listener(server_pid, port) != ListenerCheck::kOwn) return false;
  return is_healthy(platform::net::http_get(fmt::format("http://127.0.0.1:{}/health", port), request));
}

Result<std::unique_ptr<ReadinessPoller>> wait_for_server_ready_event(
    std::uint16_t port, std::string_view path, std::optional<platform::shell::AppHandle> app,
    std::string_view event, nlohmann::ordered_json payload,
    std::shared_ptr<ServerReadyState> state, ReadinessPollOptions options, std::string api_key,
    pid_t server_pid) {
  auto poller = std::make_unique<ReadinessPoller>();
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  // The thread gets its own copies of the flag and the token and no pointer to the poller object.
  auto done = poller->done_;
  ZARVO_ASSIGN_OR_RETURN(
      poller->thread_,
      concurrency::start_thread(
          {"llm-ready-poll", 0, concurrency::ThreadPriority::kNormal},
          [url = std::move(url), port, app = std::move(app), event = std::string(event),
           payload = std::move(payload), state = std::move(state), options,
           api_key = std::move(api_key), server_pid, cancel = poller->cancel_, done]() mutable {
            poll_until_ready(std::move(url), port, std::move(app), std::move(event),
                             std::move(payload), std::move(state), options, api_key, server_pid,
                             std::move(cancel));
            done->store(true);
          }));
  return poller;
}

}  // namespace zarvo::llm
