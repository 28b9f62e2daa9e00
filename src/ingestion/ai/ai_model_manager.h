// The AI host services: the model manager through which ingestion makes its
// engines ready (model choice, files, loading, warm-up, chat fallback) and
// reports engine state to the user interface, the text-embedding service,
// and the bundle the engine composition builds once at start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/pool.h"
#include "ingestion/ai/ai_ports.h"
#include "ingestion/ai/indexing_integration.h"
#include "platform/shell/app_handle.h"

namespace zarvo::ingestion::ai {

// The engines the manager drives, in the order the composition passes them.
// `face` may be absent (a build without the face engine); the face kinds
// then stop after provisioning.
struct AiEngines {
  std::shared_ptr<VisionEnginePort> vision;
  std::shared_ptr<ChatServerEnginePort> chat_server;
  std::shared_ptr<TranscriptionEnginePort> transcription;
  std::shared_ptr<EmbeddingEnginePort> embedding;
  std::shared_ptr<LoadableEnginePort> siglip;
  std::shared_ptr<LoadableEnginePort> clap;
  std::shared_ptr<TextEnginePort> text;
  std::shared_ptr<FaceEnginePort> face;
};

// A model file's folder; a folder or a missing path unchanged.
std::filesystem::path resolve_model_directory(const std::filesystem::path& path);

// Shared by reference counting; holds no state of its own beyond the
// background transcription pre-configuration it owns and joins.
class AiModelManager {
 public:
  AiModelManager(platform::shell::AppHandle app, std::shared_ptr<ModelStore> store,
                 std::shared_ptr<TaskModelResolver> resolver, AiEngines engines);
  ~AiModelManager();
  AiModelManager(const AiModelManager&) = delete;
  AiModelManager& operator=(const AiModelManager&) = delete;

  // "engine-status-update" with the status object's members (a non-object
  // sends none) and "engine" set to `engine`, keys in ascending order.
  void emit_engine_status(std::string_view engine, const nlohmann::json& status) const;

  // The resolution's model id, else its chosen record's id, else none.
  Result<std::optional<std::string>> resolve_task_model_id(model_store::TaskType task) const;

  // Best effort for most kinds; see the readiness rules in the .cc.
  Status ensure_ingestion_model_ready(zarvo::ai::ModelType type) const;
  // True when the sentence-embedding engine holds a model at the end.
  Result<bool> ensure_embedding_ready() const;
  // True when the audio-text engine holds a model at the end; never fails.
  bool ensure_clap_ready() const;
  // Starts the transcription model's configuration in the background (no
  // download) and returns; the manager joins it when destroyed.
  void preconfigure_transcription_model();
  // Waits for a started pre-configuration to finish.
  void wait_for_preconfigure();

  // Every failure reported: on success the image-text engine holds a model.
  Status prepare_siglip_for_ingestion() const;

  Result<bool> ensure_chat_runtime_target_with_model(std::string_view model_id, bool use_sidecar) const;
  Result<bool> ensure_chat_runtime_ready_with_compat_fallback(bool use_sidecar) const;
  void emit_chat_runtime_fallback_notice(std::string_view primary_model_id,
                                         std::string_view fallback_model_id,
                                         std::string_view degradation_reason) const;

  const AiEngines& engines() const { return engines_; }

 private:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void warm_up_vision() const;
  void warm_up_siglip() const;
  void emit_chat_status_snapshot() const;

  platform::shell::AppHandle app_;
  std::shared_ptr<ModelStore> store_;
  std::shared_ptr<TaskModelResolver> resolver_;
  AiEngines engines_;

  std::mutex preconfigure_mu_;
  std::thread preconfigure_thread_;  // guarded by preconfigure_mu_
};

class EmbeddingService {
 public:
  EmbeddingService(std::shared_ptr<AiModelManager> manager, std::shared_ptr<EmbeddingEnginePort> embedding,
                   std::shared_ptr<LoadableEnginePort> siglip, std::shared_ptr<LoadableEnginePort> clap);

  // The engine's vector; does not make the engine ready (callers run
  // ensure_embedding_ready first).
  Result<std::vector<float>> generate_text_embedding(const std::string& text) const;

 private:
  std::shared_ptr<AiModelManager> manager_;
  std::shared_ptr<EmbeddingEnginePort> embedding_;
  std::shared_ptr<LoadableEnginePort> siglip_;
  std::shared_ptr<LoadableEnginePort> clap_;
};

struct AiServices {
  std::shared_ptr<AiModelManager> model_manager;
  std::shared_ptr<EmbeddingService> embedding_service;
  std::shared_ptr<IndexingIntegration> indexing_integration;

  // Only takes references; cannot fail.
  static AiServices create(platform::shell::AppHandle app, db::DbPool pool,
                           std::shared_ptr<ModelStore> store, std::shared_ptr<TaskModelResolver> resolver,
                           AiEngines engines);
};

}  // namespace zarvo::ingestion::ai
