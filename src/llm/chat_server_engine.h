// The chat engine: a llama-server child for the chat model, started on
// demand after a one-time "--version" check of the executable, watched for
// incompatibility messages, and kept from restarting during a growing
// cooldown after failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ai/model_lock.h"
#include "base/result.h"
#include "concurrency/clock.h"
#include "llm/server_child.h"
#include "llm/server_ready.h"
#include "platform/shell/app_handle.h"
#include "runtime/engine_handles.h"

namespace zarvo::llm {

struct ChatStatus {
  std::string warm_state;  // "hot", "warming" or "cold"
  std::optional<std::string> loaded_model;
  std::optional<std::string> cold_start_reason;
  bool is_running = false;
};

struct ChatServerState {
  std::optional<std::string> last_error;
  std::optional<concurrency::Clock::TimePoint> last_failure_at;
  std::optional<concurrency::Clock::TimePoint> cooldown_until;
  std::uint32_t consecutive_failures = 0;
  bool unavailable = false;
};

struct ChatTimings {
  ReadinessPollOptions readiness{};
  std::chrono::milliseconds health_limit{15000};
  std::chrono::milliseconds preflight_limit{20000};
  std::chrono::milliseconds stop_grace{1200};
  std::chrono::milliseconds model_change_pause{500};
  // The cooldown is measured on this clock.
  std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock();
};

// min(30 s * 2^min(count, 10), 900 s).
std::chrono::seconds next_cooldown(std::uint32_t failure_count);

class ChatLlamaServerEngine final : public runtime::ChatServerEngine {
 public:
  ChatLlamaServerEngine(std::optional<platform::shell::AppHandle> app, ai::ModelLock model_lock,
                        ChatTimings timings = {});
  ~ChatLlamaServerEngine() override;
  ChatLlamaServerEngine(const ChatLlamaServerEngine&) = delete;
  ChatLlamaServerEngine& operator=(const ChatLlamaServerEngine&) = delete;

  // Records the model; a different one stops the running child.
  Status load_model(std::string_view path);
  // Succeeds once a healthy server for the current model listens.
  Status ensure_server_running();
  // Stops the running child, if any.
  Status shutdown() override;
  ChatStatus status() const;
  std::string server_ready_state_summary() const;
  bool is_server_hot() const override { return status().is_running; }
  // The loopback port of the current child, for the callers that talk to it.
  std::optional<std::uint16_t> server_port() const;
  // The port with the key every request to the child must carry.
  std::optional<ServerEndpoint> server_endpoint() const;

  void mark_sidecar_failure(std::string message);
  void mark_sidecar_available();
  void unregister_chat_pid(std::uint32_t pid) const;
  static std::string_view select_chat_server_binary() { return kLlamaSidecarId; }

  // Tests: a copy of the failure record and the preflight keys.
  ChatServerState failure_state() const;
  std::set<std::string> preflight_keys() const;

 private:
  void stop_child(const std::shared_ptr<ServerChild>& child) const;
  void on_child_exit(const std::shared_ptr<ServerChild>& child);
  // The pid of the current child, 0 when there is none.
  pid_t recorded_child_pid() const;
  Status start_server();

  const std::optional<platform::shell::AppHandle> app_;
  const ai::ModelLock model_lock_;  // kept for the composition; never taken here
  const ChatTimings timings_;

  // Lock order: pid_mu_ before port_mu_, ready_mu_ and state_mu_.
  mutable std::mutex pid_mu_;
  std::shared_ptr<ServerChild> child_;  // guarded by pid_mu_ (the pid cell)
  mutable std::mutex port_mu_;
  std::optional<std::uint16_t> port_;  // guarded by port_mu_
  std::string api_key_;                // guarded by port_mu_: the key of the child on port_
  mutable std::mutex model_mu_;
  std::optional<std::filesystem::path> model_path_;  // guarded by model_mu_
  mutable std::mutex ready_mu_;
  std::shared_ptr<ServerReadyState> ready_;  // guarded by ready_mu_
  mutable std::mutex state_mu_;
  ChatServerState state_;  // guarded by state_mu_
  mutable std::mutex preflight_mu_;
  std::set<std::string> preflight_passed_;  // guarded by preflight_mu_

  std::mutex start_mu_;  // serialises ensure_server_running
  ServerChildren children_;  // last: destroyed (children stopped) first
};

}  // namespace zarvo::llm
