// What the AI model manager needs of the model store, the resolver and the
// engines, as small interfaces: the manager's readiness rules are tested
// with fakes, and the application wires the real objects in through the
// adapters of ai_adapters.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/model_type.h"
#include "base/result.h"
#include "llm/chat_server_engine.h"
#include "llm/llm_engine.h"
#include "model_store/task_selection.h"

namespace zarvo::ingestion::ai {

class ModelStore {
 public:
  virtual ~ModelStore() = default;
  // Files present (downloaded when allowed); the main file's path.
  virtual Result<std::filesystem::path> ensure_model_available(zarvo::ai::ModelType type) const = 0;
  virtual Result<std::filesystem::path> ensure_model_available_by_id(std::string_view id) const = 0;
  // Where the kind's model lives, whether or not it is there; no download.
  virtual std::optional<std::filesystem::path> get_model_path(zarvo::ai::ModelType type) const = 0;
  // Only when every file of the record is usable now; no download.
  virtual std::optional<std::filesystem::path> get_locally_available_model_path_by_id(
      std::string_view id) const = 0;
};

class TaskModelResolver {
 public:
  virtual ~TaskModelResolver() = default;
  virtual Result<model_store::ModelResolution> resolve_model(model_store::TaskType task) const = 0;
};

class VisionEnginePort {
 public:
  virtual ~VisionEnginePort() = default;
  virtual Status load_model(const std::filesystem::path& path) = 0;
  virtual bool is_available() const = 0;
  // Read under the engine's own lock.
  virtual std::optional<std::filesystem::path> model_path() const = 0;
  virtual Status ensure_server_running() = 0;
};

class ChatServerEnginePort {
 public:
  virtual ~ChatServerEnginePort() = default;
  virtual Status load_model(const std::string& path) = 0;
  virtual Status ensure_server_running() = 0;
  virtual llm::ChatStatus status() const = 0;
};

class TextEnginePort {
 public:
  virtual ~TextEnginePort() = default;
  virtual Status load_model(const std::string& path) = 0;
  virtual llm::TextStatus status() const = 0;
};

class TranscriptionEnginePort {
 public:
  virtual ~TranscriptionEnginePort() = default;
  // Records the model folder; loading happens in ensure_model_loaded.
  virtual void load_model(const std::string& folder) = 0;
  virtual Status ensure_model_loaded() = 0;
  virtual void load_model_with_runtime_policy(const std::string& folder, const std::string& model_id,
                                              std::optional<model_store::ModelSelectionReason> reason,
                                              std::optional<std::string> degradation_reason) = 0;
};

class EmbeddingEnginePort {
 public:
  virtual ~EmbeddingEnginePort() = default;
  virtual std::optional<std::string> current_model_path() const = 0;
  virtual Status load_model(const std::string& path) const = 0;
  virtual Result<std::vector<float>> generate_embedding(const std::string& text) const = 0;
};

// The image-text and the audio-text engines.
class LoadableEnginePort {
 public:
  virtual ~LoadableEnginePort() = default;
  virtual bool is_loaded() const = 0;
  virtual Status load_model(const std::string& path) const = 0;
};

class FaceEnginePort {
 public:
  virtual ~FaceEnginePort() = default;
  virtual bool is_loaded() const = 0;
  virtual Status load_detection_model(const std::string& path) = 0;
  virtual bool is_recognition_loaded() const = 0;
  virtual Status load_recognition_model(const std::string& path) = 0;
};

}  // namespace zarvo::ingestion::ai
