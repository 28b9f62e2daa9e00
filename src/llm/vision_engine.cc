/*
 * Runs a llama-server child for a vision model and starts it on demand. load_model only records
 * the file paths and stops the previous child; ensure_server_endpoint then reuses the recorded
 * port after a health check or spawns a new server and blocks until it settles. start_mu_ is held
 * for that whole call, while the recorded child, port, readiness and reason each have a mutex of
 * their own, so status queries need not wait for a start to finish. Each child has an exit watcher
 * that clears the records naming it and fails its readiness state, which is what wakes a start
 * whose server died. Progress goes out as events whose delivery is best effort.
 */
#include "llm/vision_engine.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "platform/host.h"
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "app_lib::ai_runtime::host::vision";
constexpr std::string_view kReadyEvent = "vision-server-ready";
constexpr std::string_view kLogEvent = "vision-server-log";
constexpr std::string_view kStatusEvent = "engine-status-update";
constexpr auto kKind = runtime::SidecarKind::kVisionLlamaServer;

std::string elapsed_text(Clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  // Without a type letter, fmt's precision counts significant digits, not decimals: 12345 us is
  // 12.345 and prints as "12.3ms", and values from 1000 ms up turn to exponent form.
  return fmt::format("{:.3}ms", static_cast<double>(us) / 1000.0);
}

// The model's file name when it is UTF-8, for the status payloads.
nlohmann::ordered_json model_name_or_null(const fs::path& model) {
  std::string name = model.filename().string();
  // Null replaces a name that is not UTF-8 because the JSON library refuses such strings when it
  // serializes with its default settings.
  if (!model.has_filename() || !base::is_valid_utf8(name)) return nullptr;
  return name;
}

// Returns the first file that matches in directory order, which the system does not define, so a
// folder with several projectors gives no fixed choice. Both name tests are case-sensitive.
std::optional<fs::path> find_projector_beside(const fs::path& model) {
  fs::path folder = model.parent_path();
  // A bare file name such as "model.gguf" has an empty parent path, which stands for the current
  // directory.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder counts as having no projector, and the model is still loaded without one.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || name.size() < 5) continue;
    if (name.find("mmproj") != std::string::npos && name.ends_with(".gguf")) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> build_llama_server_launch_args(const fs::path& model_path,
                                                        std::uint16_t port,
                                                        std::string_view batch,
                                                        std::string_view ctx,
                                                        std::string_view parallel) {
  return {"-m",
          base::from_utf8_lossy(model_path.string()),
          "--port",
          std::to_string(port),
          "--host",
          "127.0.0.1",
          "--n-gpu-layers",
          "99",
          "-b",
          std::string(batch),
          "--ctx-size",
          std::string(ctx),
          "--parallel",
          std::string(parallel),
          "--image-min-tokens",
          "1024",
          "--timeout",
          "600"};
}

VisionEngine::VisionEngine(std::optional<platform::shell::AppHandle> app,
                           ai::ModelLock model_lock, VisionTimings timings)
    : app_(std::move(app)), model_lock_(std::move(model_lock)), timings_(timings) {}

// The watcher threads capture `this` and use its mutexes and event sending, so the children are
// stopped here while the members still exist.
VisionEngine::~VisionEngine() { children_.stop_all(timings_.stop_grace); }

// Without an app handle this does nothing, and a failed delivery is only logged, so callers need
// not check for either.
void VisionEngine::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (!app_) return;
  if (auto sent = app_->emit(event, payload); !sent) {
    ZARVO_DEBUG(kLog, "[Vision] event {} not delivered: {}", event, sent.error().message());
  }
}

void VisionEngine::unregister_vision_pid(std::uint32_t pid) const {
  if (!app_) return;
  if (auto removed = runtime::unregister_sidecar(*app_, kKind, pid); !removed) {
    ZARVO_WARN(kLog, "[Vision] Failed to unregister sidecar pid {}: {}", pid,
               removed.error().message());
  }
}

// Only stops the process. Clearing child_ and the other records is left to the caller or to the
// exit watcher.
void VisionEngine::stop_recorded_child(const std::shared_ptr<ServerChild>& child) const {
  if (auto stopped = child->stop(timings_.stop_grace); !stopped) {
    ZARVO_WARN(kLog, "[Vision] graceful pid {} shutdown failed: {}", child->pid,
               stopped.error().message());
  }
}

// Does not start a server; the next ensure_server_endpoint does. The path is resolved completely
// before any member changes, so a bad path leaves the current model and its server untouched.
Status VisionEngine::load_model(std::string_view path_text) {
  auto start = Clock::now();
  ZARVO_INFO(kLog, "[TIME] VisionEngine::load_model called for: {}", path_text);
  fs::path path(path_text);
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    return make_error(fmt::format("Model path does not exist: {}", path.string()),
                      ErrorKind::kNotFound);
  }
  std::optional<fs::path> model;
  std::optional<fs::path> projector;
  if (fs::is_directory(st)) {
    fs::directory_iterator it(path, ec);
    if (!ec) {
      // In a folder the last file seen wins for the model and for the projector alike, and the
      // listing order is not defined. Put one model per folder if the choice matters.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        if (entry.extension() != ".gguf" || !entry.has_filename()) continue;
        std::string name = base::from_utf8_lossy(entry.filename().string());
        if (name.find("mmproj") != std::string::npos) {
          projector = entry;
        } else {
          model = entry;
        }
      }
    }
  } else {
    model = path;
    projector = find_projector_beside(path);
  }
  if (!model) {
    return make_error(fmt::format("No GGUF model found in {}", path.string()),
                      ErrorKind::kNotFound);
  }
  {
    std::lock_guard lock(model_mu_);
    // Only the path is compared. Loading the same path again keeps a running server and merely
    // sets available_, so a file replaced under the same name is not noticed here. available_mu_
    // is taken inside model_mu_; keep that order if another place ever needs both.
    if (model_path_ && *model_path_ == *model) {
      ZARVO_INFO(kLog, "[TIME] Vision model already loaded. Skipping. (Took: {})",
                 elapsed_text(start));
      std::lock_guard available(available_mu_);
      available_ = true;
      return ok();
    }
  }
  {
    std::lock_guard lock(model_mu_);
    model_path_ = model;
  }
  {
    std::lock_guard lock(mmproj_mu_);
    // Assigned even when empty, so the projector of the previous model cannot be passed along with
    // the new one.
    mmproj_path_ = projector;
  }
  {
    std::lock_guard lock(reason_mu_);
    last_cold_start_reason_.reset();
  }
  // Held to the end of the function, so anyone asking for the child waits until the old one has
  // been stopped and the other records are cleared.
  std::lock_guard pid_lock(pid_mu_);
  // The exchange takes the child out of the record first, so it cannot be stopped a second time
  // through child_.
  if (auto child = std::exchange(child_, nullptr)) {
    unregister_vision_pid(child->pid);
    stop_recorded_child(child);
  }
  {
    std::lock_guard lock(port_mu_);
    // With no recorded port, the next ensure_server_endpoint skips the health check and goes
    // straight to a new start.
    port_.reset();
  }
  {
    std::lock_guard lock(ready_mu_);
    // Drops only the engine's reference. A start still waiting holds its own pointer to the state
    // and gets its answer when the exit watcher marks the failure.
    ready_.reset();
  }
  {
    std::lock_guard lock(available_mu_);
    available_ = true;
  }
  ZARVO_INFO(kLog, "[TIME] VisionEngine::load_model finished. (Took: {})", elapsed_text(start));
  return ok();
}

// Stops the server but keeps model_path_ and mmproj_path_, so the next ensure_server_endpoint can
// start the same model again. The status event is sent only if a child was recorded.
void VisionEngine::unload_model() {
  std::lock_guard pid_lock(pid_mu_);
  if (auto child = std::exchange(child_, nullptr)) {
    ZARVO_INFO(kLog, "DEBUG: Unloading vision model (killing llama-server)...");
    unregister_vision_pid(child->pid);
    stop_recorded_child(child);
    nlohmann::ordered_json payload;
    payload["coldStartReason"] = "model_unloaded";
    payload["engine"] = "vision";
    payload["isRunning"] = false;
    payload["loadedModel"] = nullptr;
    payload["warmState"] = "cold";
    emit(kStatusEvent, payload);
  }
  {
    std::lock_guard lock(port_mu_);
    port_.reset();
  }
  {
    std::lock_guard lock(ready_mu_);
    ready_.reset();
  }
  {
    std::lock_guard lock(reason_mu_);
    last_cold_start_reason_.reset();
  }
}

bool VisionEngine::is_available() const {
  std::lock_guard lock(available_mu_);
  return available_;
}

// The child and the readiness are read under separate locks, one after the other, so the pair may
// straddle a change. A child without a readiness record reads as "warming", which is the short gap
// in start_server between setting child_ and ready_. Without a child the answer is "cold" whatever
// the readiness says.
std::string VisionEngine::server_ready_state_summary() const {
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
  if (!has_pid) return "cold";
  switch (ready.phase) {
    case ReadyPhase::kReady:
      return "hot";
    case ReadyPhase::kStarting:
      return "warming";
    case ReadyPhase::kFailed:
      return "cold";
  }
  return "cold";
}

// Tells whether the server is ready for requests, not whether a model path has been recorded.
bool VisionEngine::is_loaded() const {
  bool has_pid;
  {
    std::lock_guard lock(pid_mu_);
    has_pid = child_ != nullptr;
  }
  return has_pid && server_ready_state_summary() == "hot";
}

VisionStatus VisionEngine::status() const {
  VisionStatus out;
  bool has_model;
  {
    std::lock_guard lock(model_mu_);
    has_model = model_path_.has_value();
    if (model_path_) out.loaded_model = display_file_name(*model_path_);
  }
  out.warm_state = server_ready_state_summary();
  std::optional<std::string> last;
  {
    std::lock_guard lock(reason_mu_);
    last = last_cold_start_reason_;
  }
  // A warming server reports the same reason as the status event sent at its start. When cold, a
  // recorded reason comes first: after a failed start that is "server_start_failed", whereas a
  // ready server that later exits records none and shows as "server_down" while a model is set. A
  // hot server has no reason.
  if (out.warm_state == "warming") {
    out.cold_start_reason = "model_unloaded";
  } else if (out.warm_state == "cold") {
    if (last) {
      out.cold_start_reason = last;
    } else {
      out.cold_start_reason = has_model ? "server_down" : "model_unloaded";
    }
  }
  out.is_running = out.warm_state == "hot";
  return out;
}

std::optional<fs::path> VisionEngine::model_path() const {
  std::lock_guard lock(model_mu_);
  return model_path_;
}

std::optional<fs::path> VisionEngine::mmproj_path() const {
  std::lock_guard lock(mmproj_mu_);
  return mmproj_path_;
}

// Runs on the child's exit watcher, or directly in start_server when that thread could not be
// created. A late exit may arrive after a newer server was recorded, so each record is compared
// with this child's own value before it is cleared.
void VisionEngine::on_child_exit(const std::shared_ptr<ServerChild>& child) {
  const ServerExit exit = reap_server_child(*child, app_, kKind, "[Vision]", kLog);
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
  // Comes after the records are cleared, so a start woken by this error, and a retry that follows,
  // does not find the dead child's port. For a child that was already ready the mark changes
  // nothing.
  child->ready->mark_error(message);
  // Set last, so code that sees the flag finds the records cleared and the readiness settled.
  child->exited.store(true);
}

// Drops the API key; a caller that sends authorized requests needs ensure_server_endpoint.
Result<std::uint16_t> VisionEngine::ensure_server_running() {
  ZARVO_ASSIGN_OR_RETURN(ServerEndpoint endpoint, ensure_server_endpoint());
  return endpoint.port;
}

// Returns 0 when no child is recorded, and server_health_ok answers false for 0, so a port without
// a child leads to a restart.
pid_t VisionEngine::recorded_child_pid() const {
  std::lock_guard lock(pid_mu_);
  return child_ ? static_cast<pid_t>(child_->pid) : 0;
}

Result<ServerEndpoint> VisionEngine::ensure_server_endpoint() {
  // Held through the wait for readiness. A second caller queues here and then finds the recorded
  // port, instead of spawning another server.
  std::lock_guard start_lock(start_mu_);
  std::optional<ServerEndpoint> cached;
  {
    std::lock_guard lock(port_mu_);
    // The port and the key are copied under one lock because start_server writes them together;
    // read separately, the port of one server could be paired with the key of another.
    if (port_) cached = ServerEndpoint{*port_, api_key_};
  }
  if (cached) {
    platform::net::HttpRequestOptions request;
    request.total_limit = timings_.health_limit;
    authorize(request, cached->api_key);
    if (server_health_ok(cached->port, recorded_child_pid(), request)) return *cached;
    ZARVO_WARN(kLog, "[Vision] Cached server on port {} is not healthy, restarting...", cached->port);
    {
      std::lock_guard pid_lock(pid_mu_);
      if (child_) {
        unregister_vision_pid(child_->pid);
        stop_recorded_child(child_);
      }
    }
    {
      // pid_mu_ was released after the stop, so the exit watcher may already have cleared the
      // record, which makes this reset harmless. It cannot drop a newer child either, since
      // start_server sets child_ and start_mu_ is still held.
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
    {
      std::lock_guard lock(reason_mu_);
      last_cold_start_reason_.reset();
    }
  }
  return start_server();
}

// Expects the caller to hold start_mu_. Each early return before the spawn leaves the child, port
// and readiness records as they were.
Result<ServerEndpoint> VisionEngine::start_server() {
  if (!app_) return make_error("App handle not set", ErrorKind::kUnavailable);
  const platform::shell::AppHandle app = *app_;
  // The paths are copied here, so a load_model that runs during the start does not change the
  // arguments of this server.
  std::optional<fs::path> model = this->model_path();
  if (!model) return make_error("Model not loaded", ErrorKind::kUnavailable);
  std::optional<fs::path> projector = mmproj_path();
  auto port = platform::net::pick_free_loopback_port();
  if (!port) return make_error("No free ports", ErrorKind::kUnavailable);
  ZARVO_INFO(kLog, "[Vision] Starting Vision Server on port {}", *port);

  emit(kLogEvent, nlohmann::ordered_json{{"message", "Starting Vision Server..."}});
  nlohmann::ordered_json starting;
  starting["coldStartReason"] = "model_unloaded";
  starting["engine"] = "vision";
  starting["isRunning"] = false;
  starting["loadedModel"] = "Loading model...";
  starting["warmState"] = "warming";
  emit(kStatusEvent, starting);
  {
    std::lock_guard lock(reason_mu_);
    last_cold_start_reason_.reset();
  }

  const std::string expected = runtime::expected_sidecar_binary_name(kLlamaSidecarId);
  ZARVO_INFO(kLog, "[Vision] Selected binary mode. Platform triple: {}", platform::kHostTriple);
  ZARVO_INFO(kLog,
             "[Vision] Contract hint: the sidecar command id must match the packaged sidecar "
             "name the shell allows to run");
  ZARVO_INFO(kLog, "[Vision] Selected sidecar command id: {} (expected binary: {})",
             kLlamaSidecarId, expected);
  auto executable = runtime::resolve_spawnable_sidecar_path(app, kLlamaSidecarId);
  if (!executable) {
    return make_error(fmt::format("Vision binary not found for sidecar id '{}' (expected {})",
                                  kLlamaSidecarId, expected),
                      ErrorKind::kNotFound);
  }
  ZARVO_INFO(kLog, "[Vision] Manually spawning sidecar: \"{}\"", executable->string());

  // The settings are read once and become command-line flags, so a change to them takes effect
  // with the next start and not in a running server.
  const auto profile = runtime::get_performance_profile();
  const auto custom = runtime::get_custom_performance_settings();
  const auto budget =
      runtime::compute_sidecar_launch_budget(profile, custom, runtime::detected_profile());
  ZARVO_INFO(kLog, "[Vision] Launch budget profile={} low_memory={} ctx={} batch={} parallel={}",
             records::debug_name(profile), custom.any_sidecar_cap(),
             budget.ctx, budget.batch, budget.parallel);
  std::vector<std::string> args =
      build_llama_server_launch_args(*model, *port, std::to_string(budget.batch),
                                     std::to_string(budget.ctx), std::to_string(budget.parallel));

  ZARVO_INFO(kLog, "[Vision] Platform: {}, Looking for library: {}", platform::kHostOs,
             kLlamaLibraryName);
  auto library_dir = runtime::resolve_llama_library_path(app, true, kLlamaLibraryName);
  if (!library_dir) {
    return make_error(
        fmt::format("missing bundled {} library for vision sidecar", kLlamaLibraryName),
        ErrorKind::kNotFound);
  }
  ZARVO_TRY(ensure_release_bundle_library_path(app, *library_dir, kLlamaLibraryName));
  ZARVO_INFO(kLog, "[Vision] Found {} in \"{}\"", kLlamaLibraryName, library_dir->string());
  // The dynamic loader would resolve a relative entry against the child's working directory, so
  // the folder searched would depend on where the process runs.
  if (!library_dir->is_absolute()) {
    return make_error(fmt::format("refusing to use relative {} path outside the bundle: {}",
                                  kLibraryPathVariable, library_dir->string()),
                      ErrorKind::kInvalidInput);
  }
  ZARVO_INFO(kLog, "[Vision] Adding binaries dir to {}: \"{}\"", kLibraryPathVariable,
             library_dir->string());
  const std::string library_value = base::from_utf8_lossy(library_dir->string());
  ZARVO_INFO(kLog, "[Vision] Setting {} to: {}", kLibraryPathVariable, library_value);
  if (projector) {
    args.push_back("--mmproj");
    args.push_back(base::from_utf8_lossy(projector->string()));
  }

  // The state and the key are new for each start. A late exit of an earlier child therefore
  // settles its own state and cannot fail this one.
  auto ready = ServerReadyState::create();
  ZARVO_ASSIGN_OR_RETURN(const std::string api_key, new_server_api_key());
  ZARVO_INFO(kLog, "[Vision] About to spawn llama-server sidecar...");
  ZARVO_INFO(kLog, "[Vision] Platform: {}", platform::kHostOs);
  ZARVO_INFO(kLog, "[Vision] Architecture: {}", platform::kHostArch);
  std::error_code ec;
  // For the log only; when the link cannot be read, the line is left out and the start goes on.
  if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec) {
    ZARVO_INFO(kLog, "[Vision] Current executable: \"{}\"", self.string());
  }

  platform::process::Command command(executable->string());
  // Both output pipes need a reader, which the watchers below provide, because a child blocks once
  // a pipe is full. The key-file variable is removed so that a value inherited from this process
  // does not reach the server beside the key set here.
  command.args(args)
      .env(std::string(kLibraryPathVariable), library_value)
      .env(std::string(kApiKeyVariable), api_key)
      .env_remove(std::string(kApiKeyFileVariable))
      .normal_priority()  // the server outlives the request that starts it
      .set_stdin(platform::process::Stdio::null())
      .set_stdout(platform::process::Stdio::piped())
      .set_stderr(platform::process::Stdio::piped());
  auto spawned = command.spawn();
  if (!spawned) {
    std::string m = fmt::format("Failed to spawn llama-server: {}", spawned.error().message());
    ZARVO_ERROR(kLog, "[Vision] ERROR: {}", m);
    {
      std::lock_guard lock(available_mu_);
      // Stays false until a later start succeeds or load_model sets it again.
      available_ = false;
    }
    {
      std::lock_guard lock(reason_mu_);
      last_cold_start_reason_ = "server_start_failed";
    }
    nlohmann::ordered_json failed;
    failed["coldStartReason"] = "server_start_failed";
    failed["engine"] = "vision";
    failed["error"] =
        fmt::format("Vision server unavailable: llama-server could not be started: {}", m);
    failed["isRunning"] = false;
    failed["loadedModel"] = nullptr;
    failed["warmState"] = "cold";
    emit(kStatusEvent, failed);
    return make_error(fmt::format("Vision server unavailable: {}", m), ErrorKind::kUnavailable);
  }
  auto child = std::make_shared<ServerChild>();
  child->child = std::make_shared<platform::process::Child>(std::move(*spawned));
  child->pid = static_cast<std::uint32_t>(child->child->pid());
  child->port = *port;
  child->ready = ready;
  ZARVO_INFO(kLog, "[Vision] llama-server spawned successfully (pid=Some({}))", child->pid);
  // A failed registration is only logged; the server runs on without its registry entry.
  if (auto registered = runtime::register_sidecar(app, kKind, child->pid,
                                                  std::string(kLlamaSidecarId),
                                                  base::from_utf8_lossy(model->string()));
      !registered) {
    ZARVO_WARN(kLog, "[Vision] Warning: failed to register sidecar pid {} in registry: {}",
               child->pid, registered.error().message());
  }
  auto out = child->child->take_stdout();
  auto err = child->child->take_stderr();

  // The cells name the child before its exit watcher can run, so an
  // immediate exit clears them instead of leaving a dead child recorded.
  {
    std::lock_guard lock(pid_mu_);
    child_ = child;
  }
  {
    std::lock_guard lock(port_mu_);
    port_ = *port;
    api_key_ = api_key;
  }
  {
    std::lock_guard lock(reason_mu_);
    last_cold_start_reason_.reset();
  }
  {
    std::lock_guard lock(ready_mu_);
    ready_ = ready;
  }
  // child_ names just the current server, while this collection is what the destructor stops, so a
  // child already dropped from child_ is not forgotten.
  children_.add(child);

  // Starts `fn` on a thread kept in `slot` and returns whether that worked. On failure the slot
  // stays as it was, and the caller decides whether the start can go on without this watcher.
  auto start_watch = [&](concurrency::Thread& slot, std::string name, auto fn) {
    auto thread = concurrency::start_thread(
        {std::move(name), 0, concurrency::ThreadPriority::kNormal}, std::move(fn));
    if (thread) {
      slot = std::move(*thread);
    } else {
      ZARVO_ERROR(kLog, "[Vision] could not start a watcher thread: {}",
                  thread.error().message());
    }
    return thread.has_value();
  };
  if (out) {
    start_watch(child->stdout_watch, "llm-vision-out", [this, reader = std::move(*out)]() mutable {
      watch_output_lines(std::move(reader), [this](const std::string& line) {
        ZARVO_DEBUG(kLog, "DEBUG: [Vision Server] {}", line);
        const char* message = nullptr;
        // These messages depend on the wording of the server's log and are for display only.
        // Readiness is decided by the poller, so a changed wording costs a progress message and
        // not the start.
        if (line.find("llama_model_load") != std::string::npos) {
          message = "Loading model weights...";
        } else if (line.find("llava_init") != std::string::npos) {
          message = "Initializing VLM...";
        } else if (line.find("HTTP server listening") != std::string::npos) {
          message = "Vision Server Ready";
        }
        if (message) emit(kLogEvent, nlohmann::ordered_json{{"message", message}});
      });
    });
  }
  if (err) {
    start_watch(child->stderr_watch, "llm-vision-err", [this, reader = std::move(*err)]() mutable {
      watch_output_lines(std::move(reader), [this](const std::string& line) {
        ZARVO_DEBUG(kLog, "DEBUG: [Vision Server Stderr] {}", line);
        if (line.find("load model") != std::string::npos) {
          emit(kLogEvent, nlohmann::ordered_json{{"message", "Loading model..."}});
        }
      });
    });
  }
  // The closure shares ownership of the child, so the record outlives its removal from child_
  // while the watcher runs.
  if (!start_watch(child->exit_watch, "llm-vision-exit",
                   [this, child]() { on_child_exit(child); })) {
    // Without a watcher nobody would notice the exit: stop it now.
    stop_recorded_child(child);
    // Called inline, this also fails the readiness state, so the poller started below quits on its
    // first round and wait_ready returns without waiting.
    on_child_exit(child);
  }

  nlohmann::ordered_json ready_payload;
  ready_payload["isRunning"] = true;
  ready_payload["loadedModel"] = model_name_or_null(*model);
  auto poller = wait_for_server_ready_event(*port, "/health", app, kReadyEvent, ready_payload,
                                            ready, timings_.readiness, api_key,
                                            static_cast<pid_t>(child->pid));
  if (poller) {
    child->poller = std::move(*poller);
  } else {
    // Without a poller nothing would report success, and wait_ready has no time limit, so the
    // start is failed here.
    ready->mark_error(poller.error().message());
  }

  // Ends when the poller gets a healthy answer, gives up or finds a foreign listener, or when the
  // child exits. That last case includes load_model or unload_model stopping the child during the
  // start.
  auto outcome = ready->wait_ready();
  if (outcome) {
    {
      std::lock_guard lock(available_mu_);
      available_ = true;
    }
    {
      std::lock_guard lock(reason_mu_);
      last_cold_start_reason_.reset();
    }
    nlohmann::ordered_json hot;
    hot["coldStartReason"] = nullptr;
    hot["engine"] = "vision";
    hot["isRunning"] = true;
    hot["loadedModel"] = model_name_or_null(*model);
    hot["warmState"] = "hot";
    emit(kStatusEvent, hot);
    // Built from the local values, because the exit watcher may already have cleared the recorded
    // port.
    return ServerEndpoint{*port, api_key};
  }
  // Refers to text inside `outcome`, which lives until the function returns.
  const std::string& r = outcome.error().message();
  {
    std::lock_guard lock(available_mu_);
    // The child is not stopped on this path. After a time-out it stays recorded with its port, and
    // the next ensure_server_endpoint either finds it healthy by then or stops it and starts
    // another.
    available_ = false;
  }
  {
    std::lock_guard lock(reason_mu_);
    last_cold_start_reason_ = "server_start_failed";
  }
  nlohmann::ordered_json cold;
  cold["coldStartReason"] = "server_start_failed";
  cold["engine"] = "vision";
  cold["error"] = fmt::format("Vision server failed to become ready: {}", r);
  cold["isRunning"] = false;
  cold["loadedModel"] = model_name_or_null(*model);
  cold["warmState"] = "cold";
  emit(kStatusEvent, cold);
  return make_error(fmt::format("Failed to start Vision Server: {}", r),
                    ErrorKind::kUnavailable);
}

}  // namespace zarvo::llm
