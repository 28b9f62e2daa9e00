/*
 * Keeps one current llama-server child and hands out its port and key. load_model records a path
 * and tears down the old child; ensure_server_running checks the cooldown, probes a recorded
 * server and otherwise calls start_server. That publishes the child, port, key and ready state,
 * then waits until the health poller, the stderr watcher or the exit watcher settles the start.
 * on_child_exit clears what was published and, after an abnormal end, records the failure that the
 * next cooldown check reads.
 */
#include "llm/chat_server_engine.h"

#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "llm/chat_compat.h"
#include "platform/net/free_port.h"
#include "platform/net/http_client.h"
#include "platform/process/command.h"
#include "runtime/binary_contract.h"
#include "runtime/hardware_profile.h"
#include "runtime/performance_state.h"
#include "runtime/sidecar_budget.h"
#include "runtime/sidecar_registry.h"

namespace zarvo::llm {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = "app_lib::ai_runtime::host::chat_sidecar";
constexpr auto kKind = runtime::SidecarKind::kChatLlamaServer;
}  // namespace

std::chrono::seconds next_cooldown(std::uint32_t failure_count) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failure_count, 10);
  // Counts 0 to 4 give 30, 60, 120, 240 and 480 s; 5 gives 960 and is cut to 900. Capping the
  // exponent at 10 keeps the shift inside 64 bits for huge counts.
  return std::chrono::seconds(std::min<std::uint64_t>(30ull << exponent, 900));
}

ChatLlamaServerEngine::ChatLlamaServerEngine(std::optional<platform::shell::AppHandle> app,
                                             ai::ModelLock model_lock, ChatTimings timings)
    : app_(std::move(app)), model_lock_(std::move(model_lock)), timings_(std::move(timings)) {}

// The exit watchers call back into this object, so its children are stopped while the mutexes and
// records they use still exist.
ChatLlamaServerEngine::~ChatLlamaServerEngine() { children_.stop_all(timings_.stop_grace); }

void ChatLlamaServerEngine::unregister_chat_pid(std::uint32_t pid) const {
  if (!app_) return;
  if (auto removed = runtime::unregister_sidecar(*app_, kKind, pid); !removed) {
    ZARVO_DEBUG(kLog, "[Chat] registry record of pid {} not removed: {}", pid,
                removed.error().message());
  }
}

void ChatLlamaServerEngine::stop_child(const std::shared_ptr<ServerChild>& child) const {
  if (auto stopped = child->stop(timings_.stop_grace); !stopped) {
    ZARVO_WARN(kLog, "[Chat] graceful pid {} shutdown failed: {}", child->pid,
               stopped.error().message());
  }
}

void ChatLlamaServerEngine::mark_sidecar_failure(std::string message) {
  std::lock_guard lock(state_mu_);
  const auto now = timings_.clock->now();
  state_.last_failure_at = now;
  state_.last_error = std::move(message);
  // Raised before the cooldown is computed, so the first failure passes 0 and waits 30 s, the
  // second passes 1 and waits 60 s. Stopping at the maximum avoids a wrap to 0.
  if (state_.consecutive_failures != UINT32_MAX) ++state_.consecutive_failures;
  state_.cooldown_until = now + next_cooldown(state_.consecutive_failures - 1);
  state_.unavailable = true;
}

void ChatLlamaServerEngine::mark_sidecar_available() {
  std::lock_guard lock(state_mu_);
  // Replacing the whole record also drops the count, so the next failure starts again at 30 s.
  state_ = ChatServerState{};
}

std::optional<std::uint16_t> ChatLlamaServerEngine::server_port() const {
  std::lock_guard lock(port_mu_);
  return port_;
}

std::optional<ServerEndpoint> ChatLlamaServerEngine::server_endpoint() const {
  // Port and key are copied under one lock, as start_server writes them, so the pair belongs to
  // one child. A cleared port hides the old key, which stays in api_key_.
  std::lock_guard lock(port_mu_);
  if (!port_) return std::nullopt;
  return ServerEndpoint{*port_, api_key_};
}

ChatServerState ChatLlamaServerEngine::failure_state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

std::set<std::string> ChatLlamaServerEngine::preflight_keys() const {
  std::lock_guard lock(preflight_mu_);
  return preflight_passed_;
}

Status ChatLlamaServerEngine::load_model(std::string_view path_text) {
  fs::path path(path_text);
  std::error_code ec;
  // A path whose status cannot be read is reported as missing. Nothing has changed yet, so a wrong
  // path leaves the current model and child alone.
  if (!fs::exists(fs::status(path, ec)) || ec) {
    return make_error(fmt::format("Model path does not exist: {}", path_text),
                      ErrorKind::kNotFound);
  }
  {
    std::lock_guard lock(model_mu_);
    // Paths are compared as written, so another spelling of the same file counts as a change. An
    // equal path leaves the child and any cooldown as they are.
    if (model_path_ && *model_path_ == path) return ok();
    model_path_ = path;
  }
  std::lock_guard pid_lock(pid_mu_);
  if (auto child = std::exchange(child_, nullptr)) {
    ZARVO_INFO(kLog, "[Chat] Model change requested. Killing existing server (PID: {})",
               child->pid);
    stop_child(child);
    unregister_chat_pid(child->pid);
    std::this_thread::sleep_for(timings_.model_change_pause);
  }
  {
    std::lock_guard lock(port_mu_);
    port_.reset();
  }
  {
    std::lock_guard lock(ready_mu_);
    ready_.reset();
  }
  // A cooldown earned with the previous model must not delay the new one.
  mark_sidecar_available();
  return ok();
}

Status ChatLlamaServerEngine::shutdown() {
  std::lock_guard pid_lock(pid_mu_);
  if (auto child = std::exchange(child_, nullptr)) {
    ZARVO_INFO(kLog, "[Chat] Shutting down Chat Engine...");
    stop_child(child);
    unregister_chat_pid(child->pid);
  }
  return ok();
}

std::string ChatLlamaServerEngine::server_ready_state_summary() const {
  bool has_pid;
  {
    std::lock_guard lock(pid_mu_);
    has_pid = child_ != nullptr;
  }
  ReadyStatus ready;
  {
    std::lock_guard lock(ready_mu_);
    if (ready_) ready = ready_->current_status_sync();
  }
  // Without a child the answer is cold, whatever the ready state says; with one, any phase other
  // than ready or starting is cold too.
  if (!has_pid) return "cold";
  if (ready.phase == ReadyPhase::kReady) return "hot";
  if (ready.phase == ReadyPhase::kStarting) return "warming";
  return "cold";
}

ChatStatus ChatLlamaServerEngine::status() const {
  ChatStatus out;
  const std::string summary = server_ready_state_summary();
  out.is_running = summary == "hot";
  bool has_model;
  {
    std::lock_guard lock(model_mu_);
    has_model = model_path_.has_value();
    if (model_path_) out.loaded_model = display_file_name(*model_path_);
  }
  out.warm_state = server_ready_state_summary();
  if (out.warm_state == "warming" || (out.warm_state == "cold" && !has_model)) {
    out.cold_start_reason = "model_unloaded";
  } else if (out.warm_state == "cold") {
    out.cold_start_reason = "server_down";
  }
  return out;
}

// Runs on the exit watcher's thread, or directly in start_server when that thread could not start.
// Each record is cleared only if it still matches this child, so the late end of a replaced child
// does not wipe its successor's.
void ChatLlamaServerEngine::on_child_exit(const std::shared_ptr<ServerChild>& child) {
  const ServerExit exit = reap_server_child(*child, app_, kKind, "[Chat]", kLog);
  const std::string& message = exit.message;
  {
    std::lock_guard lock(port_mu_);
    if (port_ == child->port) port_.reset();
  }
  {
    std::lock_guard lock(ready_mu_);
    if (ready_ == child->ready) ready_.reset();
  }
  {
    std::lock_guard lock(pid_mu_);
    if (child_ == child) child_.reset();
  }
  // A child this engine stopped itself did not fail; counting it would put
  // the next start into a cooldown for no reason.
  if (exit.abnormal && !child->stopped_by_engine.load()) {
    mark_sidecar_failure(message);
  }
  // Any end settles a pending start at once, a clean exit included: waiting
  // out the whole readiness poll for a server that is gone helps nobody.
  child->ready->mark_error(message);
  // Set last, so whoever sees it finds the records cleared and the pending start settled.
  child->exited.store(true);
}

Status ChatLlamaServerEngine::ensure_server_running() {
  // Held through the whole start, readiness wait included, so a second caller queues here and can
  // then find the first caller's server healthy instead of spawning another.
  std::lock_guard start_lock(start_mu_);
  {
    std::optional<std::string> last_error;
    std::optional<concurrency::Clock::TimePoint> until;
    bool unavailable;
    {
      std::lock_guard lock(state_mu_);
      last_error = state_.last_error;
      until = state_.cooldown_until;
      unavailable = state_.unavailable;
    }
    const auto now = timings_.clock->now();
    // Checked before anything is probed or spawned. With 30 s set and 12.4 s gone, 17.6 s remain
    // and the message says 17, because the cast drops the fraction.
    if (until && unavailable && now < *until) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(*until - now).count();
      return make_error(fmt::format("Chat sidecar unavailable (cooldown {}s): {}", left,
                                    last_error.value_or("unknown sidecar failure")),
                        ErrorKind::kUnavailable);
    }
  }
  // A recorded port alone does not prove a working server, so it is probed first. If the probe
  // fails, the child is stopped and its records are cleared before a fresh start.
  if (std::optional<ServerEndpoint> cached = server_endpoint()) {
    platform::net::HttpRequestOptions request;
    request.total_limit = timings_.health_limit;
    authorize(request, cached->api_key);
    if (server_health_ok(cached->port, recorded_child_pid(), request)) return ok();
    {
      std::lock_guard pid_lock(pid_mu_);
      if (child_) {
        unregister_chat_pid(child_->pid);
        stop_child(child_);
      }
    }
    {
      std::lock_guard lock(pid_mu_);
      child_.reset();
    }
    {
      std::lock_guard lock(port_mu_);
      port_.reset();
    }
    {
      std::lock_guard lock(ready_mu_);
      ready_.reset();
    }
  }
  return start_server();
}

pid_t ChatLlamaServerEngine::recorded_child_pid() const {
  std::lock_guard lock(pid_mu_);
  return child_ ? static_cast<pid_t>(child_->pid) : 0;
}

// Runs under start_mu_, taken by ensure_server_running. The model path, executable and library
// directory are checked before the server is spawned.
Status ChatLlamaServerEngine::start_server() {
  if (!app_) return make_error("App handle not set", ErrorKind::kUnavailable);
  const platform::shell::AppHandle app = *app_;
  std::optional<fs::path> model;
  {
    std::lock_guard lock(model_mu_);
    model = model_path_;
  }
  if (!model) return make_error("Model not loaded", ErrorKind::kUnavailable);
  auto port = platform::net::pick_free_loopback_port();
  if (!port) return make_error("No free ports", ErrorKind::kUnavailable);
  ZARVO_INFO(kLog, "[Chat] Starting Chat Server on port {} with model: {}", *port,
             model->string());

  const std::string_view sidecar_id = select_chat_server_binary();
  const std::string expected = runtime::expected_sidecar_binary_name(sidecar_id);
  auto executable = runtime::resolve_spawnable_sidecar_path(app, sidecar_id);
  if (!executable) {
    return make_error(fmt::format("Chat binary not found for sidecar id '{}' (expected {})",
                                  sidecar_id, expected),
                      ErrorKind::kNotFound);
  }
  ZARVO_INFO(kLog, "[Chat] Manually spawning sidecar: \"{}\"", executable->string());

  const auto profile = runtime::get_performance_profile();
  const auto custom = runtime::get_custom_performance_settings();
  const auto budget =
      runtime::compute_sidecar_launch_budget(profile, custom, runtime::detected_profile());
  ZARVO_INFO(kLog, "[Chat] Launch budget profile={} low_memory={} ctx={} parallel={} cache_ram_mb={}",
             records::debug_name(profile), custom.any_sidecar_cap(), budget.ctx,
             budget.parallel, budget.cache_ram_mb);

  auto library_dir = runtime::resolve_llama_library_path(app, true, kLlamaLibraryName);
  if (!library_dir) {
    return make_error(fmt::format("missing bundled {} library for chat sidecar", kLlamaLibraryName),
                      ErrorKind::kNotFound);
  }
  ZARVO_TRY(ensure_release_bundle_library_path(app, *library_dir, kLlamaLibraryName));
  // A relative directory in the library search variable would be resolved against the working
  // directory, so which library loads would depend on where the app was started.
  if (!library_dir->is_absolute()) {
    return make_error(fmt::format("refusing to use relative {} path outside the bundle: {}",
                                  kLlamaLibraryName, library_dir->string()),
                      ErrorKind::kInvalidInput);
  }
  ZARVO_INFO(kLog, "[Chat] Found library dir: {}", library_dir->string());
  const std::string library_value = base::from_utf8_lossy(library_dir->string());

  // A change of executable, variable or directory gives a new key and runs the check again. The
  // set lives in memory, so a new engine starts empty.
  const std::string key =
      fmt::format("{}|{}|{}", executable->string(), kLibraryPathVariable, library_value);
  bool passed;
  {
    std::lock_guard lock(preflight_mu_);
    passed = preflight_passed_.contains(key);
  }
  if (!passed) {
    // Uses the same executable and library directory as the real start, so a binary that cannot
    // load its libraries fails here, before any model is loaded.
    platform::process::Command check(executable->string());
    check.arg("--version")
        .env(std::string(kLibraryPathVariable), library_value)
        .set_stdin(platform::process::Stdio::null())
        .timeout(timings_.preflight_limit);
    auto run = check.run();
    std::optional<std::string> failure;
    if (!run) {
      failure = fmt::format("preflight execution failed for {}: {}", expected,
                            run.error().message());
    } else if (run->timed_out) {
      failure = fmt::format("preflight timed out for {}", expected);
    } else if (!run->status.success()) {
      failure = fmt::format("preflight failed for {} (status={}): {}", expected,
                            run->status.to_string(),
                            base::trim(base::from_utf8_lossy(run->stderr_data)));
    }
    // The key stays out of the set, so the next start after the cooldown repeats the check.
    if (failure) {
      {
        std::lock_guard lock(preflight_mu_);
        preflight_passed_.erase(key);
      }
      mark_sidecar_failure(*failure);
      return make_error(fmt::format("Chat sidecar unavailable: {}", *failure),
                        ErrorKind::kUnavailable);
    }
    std::lock_guard lock(preflight_mu_);
    preflight_passed_.insert(key);
  }

  const std::string model_text = model->string();
  // The path goes to the server as an argument; replacing bad bytes would name a different file,
  // so it is refused. This is an input error and starts no cooldown.
  if (!base::is_valid_utf8(model_text)) {
    return make_error(fmt::format("Model path is not valid UTF-8: {}",
                                  base::from_utf8_lossy(model_text)),
                      ErrorKind::kInvalidInput);
  }
  // One ready state per child, so late messages of an earlier child cannot settle this start.
  auto ready = ServerReadyState::create();
  ZARVO_ASSIGN_OR_RETURN(const std::string api_key, new_server_api_key());
  // The key goes through the environment, which keeps it out of the argument list, and an
  // inherited key-file variable is removed so that it cannot reach the server. The host address
  // limits the server to loopback.
  platform::process::Command command(executable->string());
  command
      .args({"-m", model_text, "--port", std::to_string(*port), "--host", "127.0.0.1",
             "--n-gpu-layers", "99", "--ctx-size", std::to_string(budget.ctx), "--parallel",
             std::to_string(budget.parallel), "--cache-ram", std::to_string(budget.cache_ram_mb),
             "--jinja", "--timeout", "3600"})
      .env(std::string(kLibraryPathVariable), library_value)
      .env(std::string(kApiKeyVariable), api_key)
      .env_remove(std::string(kApiKeyFileVariable))
      .normal_priority()  // the server outlives the request that starts it
      .set_stdin(platform::process::Stdio::null())
      .set_stdout(platform::process::Stdio::piped())
      .set_stderr(platform::process::Stdio::piped());
  auto spawned = command.spawn();
  if (!spawned) {
    ZARVO_ERROR(kLog, "[Chat] Failed to spawn chat server: {}", spawned.error().message());
    mark_sidecar_failure(
        fmt::format("spawn failed for {}: {}", expected, spawned.error().message()));
    return std::unexpected(spawned.error());
  }
  auto child = std::make_shared<ServerChild>();
  child->child = std::make_shared<platform::process::Child>(std::move(*spawned));
  child->pid = static_cast<std::uint32_t>(child->child->pid());
  child->port = *port;
  child->ready = ready;
  ZARVO_INFO(kLog, "[Chat] Spawned chat server with PID: Some({})", child->pid);
  if (auto registered = runtime::register_sidecar(app, kKind, child->pid,
                                                  std::string(kLlamaSidecarId),
                                                  base::from_utf8_lossy(model_text));
      !registered) {
    ZARVO_DEBUG(kLog, "[Chat] registry record of pid {} not written: {}", child->pid,
                registered.error().message());
  }
  auto out = child->child->take_stdout();
  auto err = child->child->take_stderr();
  // Keep the child owned (and its exit watched) even on the pipe failures.
  children_.add(child);
  // Returns whether the thread started; on failure the slot is left as it was and the caller
  // decides what follows.
  auto start_watch = [&](concurrency::Thread& slot, std::string name, auto fn) {
    auto thread = concurrency::start_thread(
        {std::move(name), 0, concurrency::ThreadPriority::kNormal}, std::move(fn));
    if (thread) {
      slot = std::move(*thread);
    } else {
      ZARVO_ERROR(kLog, "[Chat] could not start a watcher thread: {}", thread.error().message());
    }
    return thread.has_value();
  };
  if (!out || !err) {
    // This child was never published, so only its exit matters. If even the watcher cannot start,
    // on_child_exit will not run and exited has to be set by hand.
    if (!start_watch(child->exit_watch, "llm-chat-exit",
                     [this, child]() { on_child_exit(child); })) {
      child->exited.store(true);
    }
    return make_error(!out ? "Chat sidecar stdout pipe unavailable"
                           : "Chat sidecar stderr pipe unavailable",
                      ErrorKind::kInternal);
  }
  // The lines are thrown away, but the pipe must still be read: once it is full, the server would
  // block on its next write.
  start_watch(child->stdout_watch, "llm-chat-out", [reader = std::move(*out)]() mutable {
    watch_output_lines(std::move(reader), [](const std::string&) {});
  });
  start_watch(child->stderr_watch, "llm-chat-err", [ready, reader = std::move(*err)]() mutable {
    watch_output_lines(std::move(reader), [&ready](const std::string& line) {
      ZARVO_DEBUG(kLog, "DEBUG: [Chat Server Stderr] {}", line);
      if (is_chat_model_compatibility_error(line)) ready->mark_error(line);
    });
  });
  {
    // Everything is published, and the failure record cleared, before the exit watcher starts.
    // Were the watcher first, a server that dies at once could be cleaned up too early, then
    // recorded as current with its failure erased.
    std::lock_guard lock(pid_mu_);
    child_ = child;
  }
  {
    std::lock_guard lock(port_mu_);
    port_ = *port;
    api_key_ = api_key;
  }
  {
    std::lock_guard lock(ready_mu_);
    ready_ = ready;
  }
  mark_sidecar_available();
  // Without a watcher nobody would notice the child's end, so it is stopped and cleaned up here,
  // which also settles the ready state as failed.
  if (!start_watch(child->exit_watch, "llm-chat-exit", [this, child]() { on_child_exit(child); })) {
    stop_child(child);
    on_child_exit(child);
  }
  auto poller = wait_for_server_ready_event(*port, "/health", app, "chat-server-ready",
                                            nlohmann::ordered_json{{"isRunning", true}}, ready,
                                            timings_.readiness, api_key,
                                            static_cast<pid_t>(child->pid));
  if (poller) {
    child->poller = std::move(*poller);
  } else {
    // With no poller nothing would report the server ready, so the start is failed here rather
    // than left waiting.
    ready->mark_error(poller.error().message());
  }
  // After a failure, a child that still runs stays recorded; the next ensure_server_running probes
  // it and replaces it if it is unhealthy.
  auto outcome = ready->wait_ready();
  if (!outcome) {
    return make_error(fmt::format("Failed to start Chat Server: {}", outcome.error().message()),
                      ErrorKind::kUnavailable);
  }
  return ok();
}

}  // namespace zarvo::llm
