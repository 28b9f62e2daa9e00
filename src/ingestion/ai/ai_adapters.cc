/*
 * Wraps the concrete engines, the model store and the resolver in small final classes that
 * implement the matching ports, so callers such as AiModelManager depend on the interfaces alone.
 * The classes sit in an unnamed namespace, which leaves the adapt_ functions at the end as the way
 * to build one; they return the port type. An adapter shares ownership of what it wraps, so that
 * object lives at least as long as the adapter. No adapter adds locking, caching or a null check:
 * calls go straight through, and a few reshape an argument or a result to fit the port.
 */
#include "ingestion/ai/ai_adapters.h"

#include <utility>

namespace zarvo::ingestion::ai {

namespace {

// The manager is held as a pointer to const, so the port can offer just its const operations, and
// provisioning a model counts as one of them.
class RealModelStore final : public ModelStore {
 public:
  explicit RealModelStore(std::shared_ptr<const model_store::ModelManager> store) : store_(std::move(store)) {}
  Result<std::filesystem::path> ensure_model_available(zarvo::ai::ModelType type) const override {
    return store_->ensure_model_available(type);
  }
  Result<std::filesystem::path> ensure_model_available_by_id(std::string_view id) const override {
    return store_->ensure_model_available_by_id(id);
  }
  std::optional<std::filesystem::path> get_model_path(zarvo::ai::ModelType type) const override {
    return store_->get_model_path(type);
  }
  // Kept apart from ensure_model_available_by_id because callers differ in what they want on a
  // missing model: this one answers with an empty optional, the other with an error.
  std::optional<std::filesystem::path> get_locally_available_model_path_by_id(
      std::string_view id) const override {
    return store_->get_locally_available_model_path_by_id(id);
  }

 private:
  std::shared_ptr<const model_store::ModelManager> store_;
};

class RealResolver final : public TaskModelResolver {
 public:
  explicit RealResolver(std::shared_ptr<const model_store::ModelResolver> resolver)
      : resolver_(std::move(resolver)) {}
  // The port chooses by task alone. The resolver's three further optional arguments are left empty
  // here, so a caller that needs to set one of them has to widen the port first.
  Result<model_store::ModelResolution> resolve_model(model_store::TaskType task) const override {
    return resolver_->resolve_model(task, std::nullopt, std::nullopt, std::nullopt);
  }

 private:
  std::shared_ptr<const model_store::ModelResolver> resolver_;
};

class RealVision final : public VisionEnginePort {
 public:
  explicit RealVision(std::shared_ptr<llm::VisionEngine> engine) : engine_(std::move(engine)) {}
  // The port takes a filesystem path while the engine takes text, so the conversion happens here;
  // the chat and text ports already take a string.
  Status load_model(const std::filesystem::path& path) override { return engine_->load_model(path.string()); }
  bool is_available() const override { return engine_->is_available(); }
  std::optional<std::filesystem::path> model_path() const override { return engine_->model_path(); }
  // The engine's success value is a port number, which the interface does not expose. It is
  // dropped and success becomes a plain ok(), while an error is handed on unchanged.
  Status ensure_server_running() override {
    auto port = engine_->ensure_server_running();
    if (!port) return std::unexpected(port.error());
    return ok();
  }

 private:
  std::shared_ptr<llm::VisionEngine> engine_;
};

class RealChatServer final : public ChatServerEnginePort {
 public:
  explicit RealChatServer(std::shared_ptr<llm::ChatLlamaServerEngine> engine) : engine_(std::move(engine)) {}
  // Loading and starting are separate steps: the manager calls load_model first and
  // ensure_server_running after it, and reports each failure under its own message.
  Status load_model(const std::string& path) override { return engine_->load_model(path); }
  Status ensure_server_running() override { return engine_->ensure_server_running(); }
  llm::ChatStatus status() const override { return engine_->status(); }

 private:
  std::shared_ptr<llm::ChatLlamaServerEngine> engine_;
};

class RealText final : public TextEnginePort {
 public:
  explicit RealText(std::shared_ptr<llm::LlmEngine> engine) : engine_(std::move(engine)) {}
  Status load_model(const std::string& path) override { return engine_->load_model(path); }
  llm::TextStatus status() const override { return engine_->status(); }

 private:
  std::shared_ptr<llm::LlmEngine> engine_;
};

class RealTranscription final : public TranscriptionEnginePort {
 public:
  explicit RealTranscription(std::shared_ptr<perception::TranscriptionEngine> engine)
      : engine_(std::move(engine)) {}
  // Returns nothing, so a caller learns whether the model is usable from the Status of
  // ensure_model_loaded.
  void load_model(const std::string& folder) override { engine_->load_model(folder); }
  Status ensure_model_loaded() override { return engine_->ensure_model_loaded(); }
  void load_model_with_runtime_policy(const std::string& folder, const std::string& model_id,
                                      std::optional<model_store::ModelSelectionReason> reason,
                                      std::optional<std::string> degradation_reason) override {
    // Only degradation_reason is moved, as it is a by-value string this function owns; folder and
    // model_id are references to the caller's strings and must stay intact.
    engine_->load_model_with_runtime_policy(folder, model_id, reason, std::move(degradation_reason));
  }

 private:
  std::shared_ptr<perception::TranscriptionEngine> engine_;
};

// The engine is shared as const, and its load_model is a const call. That is why the port's
// load_model is const too and can be reached from the manager's const methods.
class RealEmbedding final : public EmbeddingEnginePort {
 public:
  explicit RealEmbedding(std::shared_ptr<const zarvo::ai::EmbeddingEngine> engine) : engine_(std::move(engine)) {}
  std::optional<std::string> current_model_path() const override { return engine_->current_model_path(); }
  Status load_model(const std::string& path) const override { return engine_->load_model(path); }
  Result<std::vector<float>> generate_embedding(const std::string& text) const override {
    return engine_->generate_embedding(text);
  }

 private:
  std::shared_ptr<const zarvo::ai::EmbeddingEngine> engine_;
};

// One template serves the engines whose needs end at "is it loaded" and "load this path". Engine
// must offer both as const members, with load_model taking a string and returning a Status; a type
// that does not match fails to compile when adapt_ instantiates it.
template <typename Engine>
class RealLoadable final : public LoadableEnginePort {
 public:
  explicit RealLoadable(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}
  bool is_loaded() const override { return engine_->is_loaded(); }
  Status load_model(const std::string& path) const override { return engine_->load_model(path); }

 private:
  std::shared_ptr<const Engine> engine_;
};

// One detector carries two models with separate loaded flags. Loading detection says nothing about
// recognition, so callers test and load each on its own.
class RealFace final : public FaceEnginePort {
 public:
  explicit RealFace(std::shared_ptr<perception::FaceDetector> engine) : engine_(std::move(engine)) {}
  bool is_loaded() const override { return engine_->is_loaded(); }
  Status load_detection_model(const std::string& path) override { return engine_->load_detection_model(path); }
  bool is_recognition_loaded() const override { return engine_->is_recognition_loaded(); }
  Status load_recognition_model(const std::string& path) override {
    return engine_->load_recognition_model(path);
  }

 private:
  std::shared_ptr<perception::FaceDetector> engine_;
};

}  // namespace

// Ownership is shared, not taken over: the caller may keep its own pointer to the same manager,
// and the move merely saves a reference count update.
std::shared_ptr<ModelStore> adapt_model_store(std::shared_ptr<const model_store::ModelManager> store) {
  return std::make_shared<RealModelStore>(std::move(store));
}
std::shared_ptr<TaskModelResolver> adapt_resolver(std::shared_ptr<const model_store::ModelResolver> resolver) {
  return std::make_shared<RealResolver>(std::move(resolver));
}
std::shared_ptr<VisionEnginePort> adapt_vision_engine(std::shared_ptr<llm::VisionEngine> engine) {
  return std::make_shared<RealVision>(std::move(engine));
}
std::shared_ptr<ChatServerEnginePort> adapt_chat_server_engine(std::shared_ptr<llm::ChatLlamaServerEngine> engine) {
  return std::make_shared<RealChatServer>(std::move(engine));
}
std::shared_ptr<TextEnginePort> adapt_text_engine(std::shared_ptr<llm::LlmEngine> engine) {
  return std::make_shared<RealText>(std::move(engine));
}
std::shared_ptr<TranscriptionEnginePort> adapt_transcription_engine(
    std::shared_ptr<perception::TranscriptionEngine> engine) {
  return std::make_shared<RealTranscription>(std::move(engine));
}
std::shared_ptr<EmbeddingEnginePort> adapt_embedding_engine(std::shared_ptr<const zarvo::ai::EmbeddingEngine> engine) {
  return std::make_shared<RealEmbedding>(std::move(engine));
}
std::shared_ptr<LoadableEnginePort> adapt_siglip_engine(std::shared_ptr<const zarvo::ai::SiglipEngine> engine) {
  // The engine type is spelled out because make_shared cannot deduce it from the port;
  // adapt_clap_engine differs in this argument alone.
  return std::make_shared<RealLoadable<zarvo::ai::SiglipEngine>>(std::move(engine));
}
std::shared_ptr<LoadableEnginePort> adapt_clap_engine(std::shared_ptr<const perception::ClapEngine> engine) {
  return std::make_shared<RealLoadable<perception::ClapEngine>>(std::move(engine));
}

std::shared_ptr<FaceEnginePort> adapt_face_detector(std::shared_ptr<perception::FaceDetector> engine) {
  return std::make_shared<RealFace>(std::move(engine));
}

}  // namespace zarvo::ingestion::ai
