/*
 * Keeps at most one Whisper model in a slot and runs speech-to-text on it. Callers first record a
 * wanted directory and policy; the next transcription takes the model lock, loads that directory
 * if the slot does not already hold it, and then decodes on a pool thread. Requested values are
 * kept apart from loaded ones, and cross over only when a load succeeds. The slot's mutex is held
 * during decoding, so swapping or dropping the model waits for the run to end.
 */
#include "perception/transcription_engine.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/debug_text.h"
#include "runtime/engine_handles.h"

namespace zarvo::perception {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEvent = "engine-status-update";

// Pairs a value with its own mutex. get returns a copy, which for the slot is another reference to
// the same model. Code that must keep a value still for longer, or check two together, locks mu
// itself and uses value directly; calling get or set while holding that mu would deadlock, as
// std::mutex is not recursive.
template <typename T>
struct Guarded {
  mutable std::mutex mu;
  T value{};  // guarded by mu

  T get() const {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json optional_reason(const std::optional<model_store::ModelSelectionReason>& reason) {
  return reason ? nlohmann::json(std::string(model_store::json_text(*reason))) : nlohmann::json(nullptr);
}

// Keys in ascending order, as the interface expects.
nlohmann::ordered_json sorted(const nlohmann::json& object) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A json object iterates in key order while ordered_json keeps insertion order, so copying key
  // by key fixes the order: warmState and engine come out as engine, warmState.
  for (const auto& [key, value] : object.items()) out[key] = value;
  return out;
}

struct Policy {
  std::optional<std::string> path, model_id;
  std::optional<model_store::ModelSelectionReason> reason;
  std::optional<std::string> degradation;
};

}  // namespace

// Lives in a shared_ptr that each transcription task copies, so the slot and its mutex exist for
// as long as a task uses them. Code that needs both takes the slot's mutex before that of a
// loaded_* field; the reverse order could deadlock against a load or an unload.
struct TranscriptionEngine::State {
  std::optional<platform::shell::AppHandle> app;
  ai::ModelLock model_lock;
  TranscriptionEngineOptions options;

  // The loaded model; held by a transcription for its whole run.
  Guarded<std::shared_ptr<const NativeWhisperEngine>> slot;
  // What the next load should use. Changing these has no effect on the model in the slot until
  // ensure_model_loaded runs.
  Guarded<std::optional<std::string>> requested_path, requested_model_id;
  Guarded<std::optional<model_store::ModelSelectionReason>> requested_reason;
  Guarded<std::optional<std::string>> requested_degradation;
  // Written from the request after a load succeeds; a failed load leaves them as they were.
  Guarded<std::optional<std::string>> loaded_path, loaded_model_id;
  Guarded<std::optional<model_store::ModelSelectionReason>> loaded_reason;
  Guarded<std::optional<std::string>> loaded_degradation;

  std::ostream& out() const { return options.out != nullptr ? *options.out : base::console_out(); }
  concurrency::BlockingPool& pool() const {
    return options.pool != nullptr ? *options.pool : concurrency::default_blocking_pool();
  }
  void emit(const nlohmann::json& payload) const {
    if (!app) return;
    // The interface may be gone; a lost status update is not an error.
    (void)app->emit(kEvent, sorted(payload));
  }
};

// Only an absent path is an error here. The directory is not looked at, so a wrong path shows up
// later as a load failure.
Result<std::string> resolve_whisper_path(const std::optional<std::string>& path) {
  if (!path) return make_error(kWhisperModelMissing);
  return *path;
}

std::string whisper_display_name(const std::string& loaded_path) {
  std::filesystem::path path(loaded_path);
  // A path ending in a separator has an empty filename, so "/models/base/" is first cut to
  // "/models/base" and yields "base". The root "/" has no relative part, skips this step and ends
  // up with the fallback name.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();  // trailing separator
  const std::string name = path.filename().string();
  if (name.empty() || name == ".." || name == "." || !path.has_relative_path()) return "whisper-native";
  return name;
}

TranscriptionEngine::TranscriptionEngine(std::optional<platform::shell::AppHandle> app, ai::ModelLock model_lock,
                                         TranscriptionEngineOptions options)
    : state_(std::make_shared<State>()) {
  state_->app = std::move(app);
  state_->model_lock = std::move(model_lock);
  state_->options = options;
}

std::shared_ptr<TranscriptionEngine> TranscriptionEngine::new_for_tests(TranscriptionEngineOptions options) {
  return std::make_shared<TranscriptionEngine>(std::nullopt, ai::ModelLock(), options);
}

void TranscriptionEngine::load_model(const std::string& path) {
  state_->requested_path.set(path);
  // Clearing the id and reasons stops an earlier policy from being reported for this path. With no
  // id, transcribe also picks greedy decoding.
  state_->requested_model_id.set(std::nullopt);
  state_->requested_reason.set(std::nullopt);
  state_->requested_degradation.set(std::nullopt);
}

void TranscriptionEngine::load_model_with_runtime_policy(const std::string& path, const std::string& model_id,
                                                         std::optional<model_store::ModelSelectionReason> reason,
                                                         std::optional<std::string> degradation_reason) {
  state_->requested_path.set(path);
  state_->requested_model_id.set(model_id);
  state_->requested_reason.set(reason);
  state_->requested_degradation.set(std::move(degradation_reason));
}

Status TranscriptionEngine::load_model_with_id(const std::string& path, const std::string& model_id) {
  load_model_with_runtime_policy(path, model_id, std::nullopt, std::nullopt);
  return ok();
}

Status TranscriptionEngine::ensure_model_loaded(const StatusCallback& status) {
  State& s = *state_;
  if (status) status("Resolving Whisper model... / Resolution du modele Whisper...");
  Policy policy;
  {
    // scoped_lock takes the four mutexes without risk of deadlock, whatever order others use. The
    // values are copied out so that no request lock is held during the slow load, and a request
    // made meanwhile waits for the next call.
    std::scoped_lock lock(s.requested_path.mu, s.requested_model_id.mu, s.requested_reason.mu,
                          s.requested_degradation.mu);
    policy = {s.requested_path.value, s.requested_model_id.value, s.requested_reason.value,
              s.requested_degradation.value};
  }
  auto path = resolve_whisper_path(policy.path);
  if (!path) return std::unexpected(path.error());
  {
    std::lock_guard slot(s.slot.mu);
    std::lock_guard loaded(s.loaded_path.mu);
    // Paths are compared as text, so another spelling of the same directory causes a reload. Both
    // locks end with this block, leaving the slot free while the new model is built.
    if (s.slot.value && s.loaded_path.value == *path) return ok();
  }
  if (status) status("Loading native Whisper model...");
  // These four keys go into all three status events of a load. Absent values become JSON null, so
  // the keys are present either way.
  nlohmann::json common = {{"engine", "audio"},
                           {"selectedModelId", optional_text(policy.model_id)},
                           {"selectionReason", optional_reason(policy.reason)},
                           {"degradationReason", optional_text(policy.degradation)}};
  nlohmann::json loading = common;
  loading.update({{"isRunning", false},
                  {"loadedModel", "Loading model..."},
                  {"loadedModelId", nullptr},
                  {"warmState", "warming"},
                  {"coldStartReason", "model_unloaded"}});
  s.emit(loading);

  const auto started = Clock::now();
  NativeWhisperOptions native_options{s.options.out, s.options.device};
  // The task owns copies of the directory and options. The measured time starts before submission,
  // so it includes any wait for a free worker.
  auto task = s.pool().submit([dir = *path, native_options]() {
    return NativeWhisperEngine::create(dir, native_options);
  });
  auto built = task.wait();
  const std::string elapsed = base::debug_duration(Clock::now() - started);
  // The slot has not been touched yet, so a model loaded earlier stays in it when the new one
  // fails.
  if (!built) {
    nlohmann::json failed = common;
    failed.update({{"isRunning", false},
                   {"error", built.error().message()},
                   {"warmState", "cold"},
                   {"coldStartReason", "load_failed"}});
    s.emit(failed);
    s.out() << fmt::format("[TranscriptionEngine] Model load failed after {}", elapsed) << std::endl;
    return make_error(fmt::format("Failed to load native engine: {}", built.error().message()));
  }
  std::shared_ptr<const NativeWhisperEngine> engine = std::move(*built);
  // Waits for a transcription that is still using the old model. The value is then assigned
  // directly, since set would lock this mutex a second time. Holding it through the writes below
  // keeps unload from clearing the fields halfway.
  std::lock_guard slot(s.slot.mu);
  s.slot.value = std::move(engine);  // the old model goes only now that the new one is ready
  s.loaded_path.set(*path);
  s.loaded_model_id.set(policy.model_id);
  s.loaded_reason.set(policy.reason);
  s.loaded_degradation.set(policy.degradation);
  nlohmann::json loaded = common;
  loaded.update({{"isRunning", true},
                 {"loadedModel", whisper_display_name(*path)},
                 {"loadedModelId", optional_text(policy.model_id)},
                 {"warmState", "hot"},
                 {"coldStartReason", nullptr}});
  s.emit(loaded);
  s.out() << fmt::format("[TranscriptionEngine] Model loaded in {} (path={})", elapsed, *path) << std::endl;
  return ok();
}

Result<TranscriptionResult> TranscriptionEngine::transcribe(std::span<const float> samples,
                                                            const std::optional<std::string>& language,
                                                            double total_duration, double time_offset,
                                                            std::shared_ptr<std::atomic<bool>> cancel,
                                                            TranscriptionObserver observer,
                                                            const StatusCallback& status, bool translate) {
  if (samples.empty()) return make_error("Audio data is empty");
  State& s = *state_;
  // Held until this function returns, so loading and decoding both happen under the model lock.
  // The clock starts after it is acquired: the reported duration includes a load but not the wait
  // for the lock.
  ai::ModelLockGuard permit = s.model_lock.acquire();
  const auto started = Clock::now();
  if (Status loaded = ensure_model_loaded(status); !loaded) return std::unexpected(loaded.error());
  if (status) status("Transcribing...");
  // The id must match exactly; any other id, or none, gives greedy decoding of width 1. A choice
  // is always passed, so the default for an absent one does not apply here.
  const bool large_v3 = s.loaded_model_id.get() == std::optional<std::string>("whisper-large-v3");
  const DecodingChoice decoding = large_v3 ? std::pair{std::size_t{5}, DecodingMode::kBeamSearch}
                                           : std::pair{std::size_t{1}, DecodingMode::kFullContextGreedy};
  // The task gets its own copy of the audio and shares ownership of the state and the cancel flag,
  // so the raw pointer taken from that flag stays valid for the whole run.
  auto task = s.pool().submit([state = state_, audio = std::vector<float>(samples.begin(), samples.end()), cancel,
                               total_duration, time_offset, observer, decoding, language,
                               translate]() -> Result<std::vector<TranscriptionSegment>> {
    std::lock_guard slot(state->slot.mu);
    // The slot was unlocked between the load check and this task, so an unload may have emptied it
    // in the meantime.
    if (!state->slot.value) return make_error("Engine not loaded");
    return state->slot.value->transcribe(audio, cancel.get(), total_duration, time_offset, observer, decoding,
                                         language, translate);
  });
  auto segments = task.wait();
  if (!segments) return std::unexpected(segments.error());
  TranscriptionResult result;
  for (const TranscriptionSegment& segment : *segments) {
    // Puts a space before every segment except the first, even when the text so far is empty: "Hi"
    // and "there" give "Hi there", while "" and "there" give " there".
    if (!result.text.empty() || &segment != &segments->front()) result.text += ' ';
    result.text += segment.text;
  }
  // Moved only after the loop, which still reads the segment texts.
  result.segments = std::move(*segments);
  if (status) status("Transcription complete");
  std::string completed = fmt::format("[TranscriptionEngine] Transcribe call completed in {}",
                                      base::debug_duration(Clock::now() - started));
  s.out() << completed << std::endl;
  if (observer) observer(TranscriptionEvent::make_log(std::move(completed)));
  return result;
}

// Needs the slot's mutex, so the call blocks while a transcription is running.
bool TranscriptionEngine::is_loaded() const { return state_->slot.get() != nullptr; }

Status TranscriptionEngine::unload() {
  State& s = *state_;
  bool dropped = false;
  {
    // Waits for a running transcription, then empties the slot and fields under one lock. The
    // event is sent after the lock is released, and a second unload in a row sends none because
    // dropped stays false.
    std::lock_guard slot(s.slot.mu);
    dropped = s.slot.value != nullptr;
    s.slot.value.reset();
    s.loaded_path.set(std::nullopt);
    s.loaded_reason.set(std::nullopt);
    s.loaded_degradation.set(std::nullopt);
  }
  if (dropped && s.app) (void)s.app->emit(kEvent, runtime::audio_engine_unloaded_payload());
  return ok();
}

std::optional<std::string> TranscriptionEngine::loaded_path() const { return state_->loaded_path.get(); }
std::optional<std::string> TranscriptionEngine::loaded_model_id() const { return state_->loaded_model_id.get(); }

}  // namespace zarvo::perception
