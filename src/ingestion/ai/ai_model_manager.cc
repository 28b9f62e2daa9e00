/*
 * Brings the models that ingestion needs to a usable state: a model is chosen, its file is
 * obtained through the store, and the matching engine loads it. ensure_ingestion_model_ready is
 * the entry point that dispatches by model kind to the warm-up and ensure helpers below. Failures
 * to obtain the requested file are returned, whereas many load failures are just logged so that
 * ingestion can go on without that feature. Chat and embedding loads also send status events
 * through the app handle. The one mutable state is the background transcription thread, guarded by
 * its mutex and joined before the manager goes away.
 */
#include "ingestion/ai/ai_model_manager.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/console.h"
#include "base/log.h"
#include "llm/chat_compat.h"
#include "model_store/model_defaults.h"

namespace zarvo::ingestion::ai {

namespace {

using zarvo::ai::ModelType;

std::shared_ptr<spdlog::logger> log() { return base::logger("zarvo::ingestion::ai::models"); }

// The error_code overload keeps a file system error, such as a denied permission, from throwing;
// it counts as "not there". A folder passes as well as a file.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// Turns an absent text into an explicit JSON null, so the member stays in the payload with a null
// value instead of vanishing.
nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// For an existing file "models/w/model.bin" the result is "models/w". A bare "model.bin" has no
// parent part and comes back as it is, which avoids returning an empty path. A failed lookup
// counts as "not a regular file", so it leaves the path unchanged too.
std::filesystem::path resolve_model_directory(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    return path.has_parent_path() ? path.parent_path() : path;
  }
  return path;
}

AiModelManager::AiModelManager(platform::shell::AppHandle app, std::shared_ptr<ModelStore> store,
                               std::shared_ptr<TaskModelResolver> resolver, AiEngines engines)
    : app_(std::move(app)), store_(std::move(store)), resolver_(std::move(resolver)), engines_(std::move(engines)) {}

// Destroying a std::thread that is still joinable ends the process, so the join has to come before
// the members are destroyed. Destruction can therefore block until a running pre-configuration
// finishes.
AiModelManager::~AiModelManager() { wait_for_preconfigure(); }

// Delivery is best effort: a failed send leaves a debug log line and the caller is not told, so no
// model operation fails because of an event.
void AiModelManager::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  auto emitted = app_.emit(event, payload);
  if (!emitted) log()->debug("{} not delivered: {}", event, emitted.error().message());
}

void AiModelManager::emit_engine_status(std::string_view engine, const nlohmann::json& status) const {
  nlohmann::json members = status.is_object() ? status : nlohmann::json::object();
  // Set after the copy, so the argument wins over an "engine" member already in the status.
  members["engine"] = engine;
  // The sorted map gives the ascending key order; the ordered copy keeps it.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // The two JSON types order their members differently, so each value crosses over as text. A
  // status with warmState and isRunning for "text" goes out as engine, isRunning, warmState.
  // Strings in it must be valid UTF-8, because dump() throws on others.
  for (const auto& [key, value] : members.items()) payload[key] = nlohmann::ordered_json::parse(value.dump());
  emit("engine-status-update", payload);
}

// Success does not guarantee an id: when neither the resolution nor its chosen record has one, the
// optional is empty, and callers must test for that separately from the error.
Result<std::optional<std::string>> AiModelManager::resolve_task_model_id(model_store::TaskType task) const {
  auto resolution = resolver_->resolve_model(task);
  if (!resolution) {
    return make_errorf(ErrorKind::kGeneric, "Failed to resolve {} model: {}", model_store::text_of(task),
                       resolution.error().message());
  }
  if (resolution->chosen_model_id) return resolution->chosen_model_id;
  return resolution->chosen_model.id;
}

// Runs in two stages. The first obtains the file and returns an error if that fails; the second
// loads it. In the second stage only chat and embedding can still return an error, while the other
// kinds log or print the problem and report ok(). A caller that must know the engine holds a model
// cannot rely on ok() and should query the engine, or use prepare_siglip_for_ingestion for that
// kind.
Status AiModelManager::ensure_ingestion_model_ready(ModelType type) const {
  std::filesystem::path path;
  // Chat and vision models are picked by the resolver and fetched by id; the other kinds have one
  // model per type, which the store finds from the type itself.
  if (type == ModelType::kChat || type == ModelType::kVision) {
    const bool chat = type == ModelType::kChat;
    ZARVO_ASSIGN_OR_RETURN(auto id,
                           resolve_task_model_id(chat ? model_store::TaskType::kChat : model_store::TaskType::kVision));
    if (!id) {
      return make_error(chat ? "Resolved chat model is missing a model_id"
                             : "Resolved vision model is missing a model_id");
    }
    auto provided = store_->ensure_model_available_by_id(*id);
    if (!provided) {
      return make_errorf(ErrorKind::kGeneric, "Failed to ensure {} model '{}': {}", chat ? "Chat" : "Vision",
                         *id, provided.error().message());
    }
    path = *provided;
  } else {
    auto provided = store_->ensure_model_available(type);
    if (!provided) {
      return make_errorf(ErrorKind::kGeneric, "Failed to ensure model available: {}", provided.error().message());
    }
    path = *provided;
  }

  switch (type) {
    case ModelType::kChat: {
      // The false argument selects the engine in engines_.text, not the chat server. The path
      // obtained above is not passed on: unless a model is already loaded, the call resolves the
      // model again and can move to a fallback.
      ZARVO_ASSIGN_OR_RETURN(bool running, ensure_chat_runtime_ready_with_compat_fallback(false));
      (void)running;  // readiness is the call's success; the flag is informational
      return ok();
    }
    case ModelType::kVision: {
      // A failed load does not stop the warm-up, which makes its own checks and may still find a
      // model that the engine had before.
      if (auto loaded = engines_.vision->load_model(path); !loaded) {
        log()->debug("vision model load failed: {}", loaded.error().message());
      }
      warm_up_vision();
      return ok();
    }
    case ModelType::kEmbedding: {
      // A load error leaves through the macro, but a false result, meaning the file was not found,
      // still ends in ok().
      ZARVO_ASSIGN_OR_RETURN(bool ready, ensure_embedding_ready());
      (void)ready;
      return ok();
    }
    case ModelType::kWhisper: {
      // The engine is given the model's folder, not the file. This call returns nothing, so the
      // ensure_model_loaded call after it is where a failure shows up.
      engines_.transcription->load_model(path_text(resolve_model_directory(path)));
      // The engine reports its own "audio" status; a node runs with what is there.
      if (auto loaded = engines_.transcription->ensure_model_loaded(); !loaded) {
        log()->debug("transcription model load failed: {}", loaded.error().message());
      }
      return ok();
    }
    case ModelType::kFaceDetection: {
      if (!engines_.face) return ok();
      if (!engines_.face->is_loaded()) {
        if (auto loaded = engines_.face->load_detection_model(path_text(path)); !loaded) {
          log()->debug("face detection model load failed: {}", loaded.error().message());
        }
      }
      // Recognition is brought up along with detection, independent of whether the detection load
      // worked. If its file cannot be obtained the step is skipped without a message; just a
      // failed load is printed.
      if (!engines_.face->is_recognition_loaded()) {
        auto recognition = store_->ensure_model_available(ModelType::kFaceRecognition);
        if (recognition) {
          if (auto loaded = engines_.face->load_recognition_model(path_text(*recognition)); !loaded) {
            base::print_console_error_line(fmt::format(
                "[Ingestion] Warning: Failed to load face recognition model: {}", loaded.error().message()));
          }
        }
      }
      return ok();
    }
    case ModelType::kFaceRecognition: {
      // Without a face engine, or with recognition already loaded by the detection case, obtaining
      // the file was all there was to do.
      if (engines_.face && !engines_.face->is_recognition_loaded()) {
        if (auto loaded = engines_.face->load_recognition_model(path_text(path)); !loaded) {
          base::print_console_error_line(fmt::format("[Ingestion] ERROR: Failed to load face recognition model: {}",
                                                     loaded.error().message()));
        }
      }
      return ok();
    }
    case ModelType::kSiglip:
      // Takes no path and asks the store again, since the helper is complete in itself and returns
      // at once when the engine is already loaded.
      warm_up_siglip();
      return ok();
    case ModelType::kClap:
      (void)ensure_clap_ready();  // best effort: the flag only says whether audio search runs
      return ok();
    // Obtaining the file above is the whole job, as AiEngines has no engine that would load it.
    case ModelType::kFFmpeg:
      return ok();
  }
  // Reached by a value that has no case above: such a kind is fetched through the store and
  // reported ready without loading anything, so a new kind with an engine needs its own case.
  return ok();
}

// Starts the vision server ahead of its first use. The checks run from cheap to costly, and the
// server is started only for an available engine that has a model. Each outcome is just printed,
// as the caller treats vision as optional.
void AiModelManager::warm_up_vision() const {
  base::print_console_line("DEBUG: Warming up Vision Engine...");
  if (!engines_.vision->is_available()) {
    base::print_console_line("DEBUG: Vision Engine is unavailable, skipping warmup.");
    return;
  }
  if (!engines_.vision->model_path()) {
    base::print_console_line("DEBUG: Cannot warmup Vision Engine: No model loaded.");
    return;
  }
  if (auto started = engines_.vision->ensure_server_running(); !started) {
    base::print_console_line(fmt::format("DEBUG: Vision Engine warmup failed: {}. Vision features will be unavailable.",
                                         started.error().message()));
    return;
  }
  base::print_console_line("DEBUG: Vision Engine warmed up.");
}

// The lenient counterpart of prepare_siglip_for_ingestion: the same steps in the same order, but
// every failure ends in a console line or, for a path that does not exist, in a silent return.
void AiModelManager::warm_up_siglip() const {
  if (engines_.siglip->is_loaded()) return;
  auto path = store_->ensure_model_available(ModelType::kSiglip);
  if (!path) {
    base::print_console_line(
        fmt::format("Warning: SigLIP model path not ready for warmup: {}", path.error().message()));
    return;
  }
  if (!path_exists(*path)) return;
  if (auto loaded = engines_.siglip->load_model(path_text(*path)); !loaded) {
    base::print_console_line(
        fmt::format("Warning: Failed to load SigLIP model during warmup: {}", loaded.error().message()));
  }
}

// There are three outcomes to tell apart: true when a model is held, false when no model file is
// found, and an error when the file is there but does not load. The path comes from
// get_model_path, not ensure_model_available, so obtaining the file is left to the caller, as
// ensure_ingestion_model_ready does beforehand.
Result<bool> AiModelManager::ensure_embedding_ready() const {
  if (engines_.embedding->current_model_path()) return true;
  auto path = store_->get_model_path(ModelType::kEmbedding);
  if (!path || !path_exists(*path)) return false;
  // Sent only once the file is known to exist, so a missing model never announces a load that will
  // not take place.
  emit_engine_status("embedding", {{"isRunning", false},
                                   {"loadedModel", "Loading..."},
                                   {"warmState", "warming"},
                                   {"coldStartReason", "model_unloaded"}});
  if (auto loaded = engines_.embedding->load_model(path_text(*path)); !loaded) {
    return make_errorf(ErrorKind::kGeneric, "Failed to load embedding model: {}", loaded.error().message());
  }
  emit_engine_status("embedding", {{"isRunning", true},
                                   {"loadedModel", "MiniLM-L6-v2"},
                                   {"warmState", "hot"},
                                   {"coldStartReason", nullptr}});
  return true;
}

// Folds an unavailable file, a missing path and a failed load into false, since audio search is
// optional; only the first and last print a reason.
bool AiModelManager::ensure_clap_ready() const {
  if (engines_.clap->is_loaded()) return true;
  auto path = store_->ensure_model_available(ModelType::kClap);
  if (!path) {
    base::print_console_line(fmt::format("Warning: CLAP model path not ready for warmup: {}", path.error().message()));
    return false;
  }
  if (!path_exists(*path)) return false;
  if (auto loaded = engines_.clap->load_model(path_text(*path)); !loaded) {
    base::print_console_line(
        fmt::format("Warning: Failed to load CLAP model during warmup: {}", loaded.error().message()));
    return false;
  }
  return true;
}

void AiModelManager::preconfigure_transcription_model() {
  std::lock_guard lock(preconfigure_mu_);
  // Assigning to a thread that is still joinable would end the process, so an earlier run is
  // joined first. A second call therefore waits for the first task while holding the mutex; this
  // cannot deadlock, because the task never takes that mutex.
  if (preconfigure_thread_.joinable()) preconfigure_thread_.join();
  // The task holds its own references, so it never reaches back into the
  // manager; the manager still joins it before it goes away.
  preconfigure_thread_ = std::thread([store = store_, resolver = resolver_,
                                      transcription = engines_.transcription] {
    auto resolution = resolver->resolve_model(model_store::TaskType::kTranscription);
    // Pre-configuration is optional, so the task ends quietly here and at the next lookup. It
    // needs the resolution's own id and does not fall back to the chosen record's id as
    // resolve_task_model_id does.
    if (!resolution || !resolution->chosen_model_id) return;
    const std::string& id = *resolution->chosen_model_id;
    // Asks for a copy that is already on disk, so that start-up work does not set off a download.
    auto path = store->get_locally_available_model_path_by_id(id);
    if (!path) return;
    const auto folder = path->has_parent_path() ? path->parent_path() : *path;
    base::print_console_line(fmt::format("Pre-configuring Transcription model: {}", id));
    transcription->load_model_with_runtime_policy(path_text(folder), id, resolution->selection_reason,
                                                  std::nullopt);
  });
}

// Can be called repeatedly: after the join the thread is no longer joinable and later calls return
// at once. The mutex is held during the join, so concurrent callers all wait for the same task and
// none joins it twice.
void AiModelManager::wait_for_preconfigure() {
  std::lock_guard lock(preconfigure_mu_);
  if (preconfigure_thread_.joinable()) preconfigure_thread_.join();
}

Status AiModelManager::prepare_siglip_for_ingestion() const {
  if (engines_.siglip->is_loaded()) return ok();
  ZARVO_ASSIGN_OR_RETURN(std::filesystem::path path, store_->ensure_model_available(ModelType::kSiglip));
  // The store can report success for a path that is gone from disk, and checking here gives that
  // case its own message instead of a vague load failure.
  if (!path_exists(path)) {
    return make_errorf(ErrorKind::kGeneric, "SigLIP model path is missing after provisioning: {}", path_text(path));
  }
  if (auto loaded = engines_.siglip->load_model(path_text(path)); !loaded) {
    return make_errorf(ErrorKind::kGeneric, "SigLIP model is available but failed to load: {}",
                       loaded.error().message());
  }
  return ok();
}

// Reads the chat server's state but reports it under the engine name "text", the same name the
// loading and fallback events use, so they all update one entry.
void AiModelManager::emit_chat_status_snapshot() const {
  const auto status = engines_.chat_server->status();
  emit_engine_status("text", {{"isRunning", status.is_running},
                              {"loadedModel", nullable(status.loaded_model)},
                              {"warmState", status.warm_state},
                              {"coldStartReason", nullable(status.cold_start_reason)}});
}

// Obtains one given model and loads it into one of the two chat engines, without trying another.
// The engine's own error text is kept inside each returned message, and that matters:
// ensure_chat_runtime_ready_with_compat_fallback decides from this text whether a fallback is
// worth trying.
Result<bool> AiModelManager::ensure_chat_runtime_target_with_model(std::string_view model_id,
                                                                   bool use_sidecar) const {
  auto path = store_->ensure_model_available_by_id(model_id);
  if (!path) {
    return make_errorf(ErrorKind::kGeneric, "Failed to ensure Chat model '{}': {}", model_id,
                       path.error().message());
  }
  // The in-process route sends no status events, and a successful load is all it needs to be
  // ready.
  if (!use_sidecar) {
    if (auto loaded = engines_.text->load_model(path_text(*path)); !loaded) {
      return make_errorf(ErrorKind::kGeneric, "Failed to load LLM model '{}': {}", model_id,
                         loaded.error().message());
    }
    return true;
  }
  // Announces a load that may take a while. Each exit below sends a snapshot of the real state
  // first, so the "warming" status does not outlast the attempt; a new early return must do the
  // same.
  emit_engine_status("text", {{"isRunning", false},
                              {"loadedModel", "Loading model..."},
                              {"warmState", "warming"},
                              {"coldStartReason", "model_unloaded"}});
  if (auto loaded = engines_.chat_server->load_model(path_text(*path)); !loaded) {
    emit_chat_status_snapshot();
    return make_errorf(ErrorKind::kGeneric, "Failed to load Chat sidecar model '{}': {}", model_id,
                       loaded.error().message());
  }
  if (auto started = engines_.chat_server->ensure_server_running(); !started) {
    emit_chat_status_snapshot();
    return make_errorf(ErrorKind::kGeneric, "Failed to start Chat sidecar with model '{}': {}", model_id,
                       started.error().message());
  }
  emit_chat_status_snapshot();
  // Asks the engine again instead of assuming true, so a start that reported success can still
  // yield false if the server is not running.
  return engines_.chat_server->status().is_running;
}

// Tries the resolver's choice and at most one substitute. With primary A and fallback B: if A
// fails for incompatibility and B then loads, the caller gets B's result and the user is notified;
// if A fails for another reason, B is not tried and A's error is returned.
Result<bool> AiModelManager::ensure_chat_runtime_ready_with_compat_fallback(bool use_sidecar) const {
  const bool loaded = use_sidecar ? engines_.chat_server->status().loaded_model.has_value()
                                  : engines_.text->status().loaded_model.has_value();
  // Whatever model is loaded will do, even if the resolver would now choose a different one; this
  // function does not switch models.
  if (loaded) return true;
  auto resolution = resolver_->resolve_model(model_store::TaskType::kChat);
  if (!resolution) {
    return make_errorf(ErrorKind::kGeneric, "Failed to resolve Chat model: {}", resolution.error().message());
  }
  std::optional<std::string> primary =
      resolution->chosen_model_id ? resolution->chosen_model_id : resolution->chosen_model.id;
  // No id at all is reported as false, not as an error, because nothing was attempted.
  if (!primary) return false;
  auto first = ensure_chat_runtime_target_with_model(*primary, use_sidecar);
  if (first) return first;
  const std::string first_error = first.error().message();
  // A missing file or a failed download would not be cured by switching models silently, so just
  // an error recognised as incompatibility goes on to the fallback.
  if (!llm::is_chat_model_compatibility_error(first_error)) return first;
  auto fallback = model_store::resolve_chat_compatibility_fallback(*primary, resolution->fallback_model_ids);
  // With no suitable substitute the caller sees the original error, which names the preferred
  // model.
  if (!fallback) return first;
  const auto& [fallback_id, reason] = *fallback;
  auto second = ensure_chat_runtime_target_with_model(fallback_id, use_sidecar);
  if (!second) {
    // Carries both causes, since the second error alone would hide why the preferred model was
    // given up.
    return make_errorf(ErrorKind::kGeneric,
                       "Preferred chat model '{}' is incompatible: {}; compatibility fallback '{}' failed: {}",
                       *primary, first_error, fallback_id, second.error().message());
  }
  // Comes after the fallback has succeeded, so the user never hears of a switch that did not
  // happen.
  emit_chat_runtime_fallback_notice(*primary, fallback_id, reason);
  return second;
}

// Sends two events: a notice for the user, then a status for "text" with the two model ids and the
// reason. That status holds no running state; on the sidecar route the snapshot sent earlier has
// already reported it.
void AiModelManager::emit_chat_runtime_fallback_notice(std::string_view primary_model_id,
                                                       std::string_view fallback_model_id,
                                                       std::string_view degradation_reason) const {
  nlohmann::ordered_json notice = {{"kind", "warning"},
                                   {"title", "notices.chat.compatibility_fallback_title"},
                                   {"message", "notices.chat.compatibility_fallback_message"}};
  emit("user-notice", notice);
  emit_engine_status("text", {{"degradationReason", degradation_reason},
                              {"fallbackModelId", fallback_model_id},
                              {"primaryModelId", primary_model_id}});
}

EmbeddingService::EmbeddingService(std::shared_ptr<AiModelManager> manager,
                                   std::shared_ptr<EmbeddingEnginePort> embedding,
                                   std::shared_ptr<LoadableEnginePort> siglip,
                                   std::shared_ptr<LoadableEnginePort> clap)
    : manager_(std::move(manager)), embedding_(std::move(embedding)), siglip_(std::move(siglip)), clap_(std::move(clap)) {}

// Works on the same engine object that the manager loads when both are built by
// AiServices::create, so a load done through ensure_embedding_ready takes effect here.
Result<std::vector<float>> EmbeddingService::generate_text_embedding(const std::string& text) const {
  return embedding_->generate_embedding(text);
}

AiServices AiServices::create(platform::shell::AppHandle app, db::DbPool pool, std::shared_ptr<ModelStore> store,
                              std::shared_ptr<TaskModelResolver> resolver, AiEngines engines) {
  AiServices services;
  // app and engines are copied because they are needed again below, while store and resolver go to
  // the manager alone and can be moved. The copied engines still point to the same objects. The
  // manager has to be built first, as the embedding service receives a reference to it.
  services.model_manager = std::make_shared<AiModelManager>(app, std::move(store), std::move(resolver), engines);
  services.embedding_service = std::make_shared<EmbeddingService>(services.model_manager, engines.embedding,
                                                                  engines.siglip, engines.clap);
  // The last use of app, so it can be moved here; moving it any earlier would leave the manager or
  // this object with an emptied handle.
  services.indexing_integration = std::make_shared<IndexingIntegration>(std::move(app), std::move(pool));
  return services;
}

}  // namespace zarvo::ingestion::ai
