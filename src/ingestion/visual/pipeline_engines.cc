/*
 * Bridges the pipeline's model interfaces to the real engines: adapters forward each call to a
 * shared engine handle and hand its result back unchanged. The adapter classes stay local to this
 * unit, so other code gets them from the factory functions at the end, typed as the interface.
 * ModelOrchestrator sits one level above, holding interface handles and turning a missing vision
 * or text engine into an error result before forwarding.
 */
#include "ingestion/visual/pipeline_engines.h"

namespace zarvo::ingestion::visual {
namespace {

class SiglipAdapter final : public ImageEmbedder {
 public:
  explicit SiglipAdapter(std::shared_ptr<const ai::SiglipEngine> e) : e_(std::move(e)) {}
  // An empty handle reads as not loaded, because the test stops before the engine is touched.
  bool is_loaded() const override { return e_ && e_->is_loaded(); }
  Result<std::vector<std::vector<float>>> encode_image_batch(std::span<const image::Image> images) override {
    // Dereferences the handle without a test, so is_loaded() must have been true or the engine
    // known to exist.
    return e_->encode_image_batch(images);
  }

 private:
  std::shared_ptr<const ai::SiglipEngine> e_;
};

class FaceAdapter final : public FaceFinder {
 public:
  explicit FaceAdapter(std::shared_ptr<const perception::FaceDetector> e) : e_(std::move(e)) {}
  Result<std::vector<perception::FaceDetection>> detect_faces(const image::Image& image) override {
    return e_->detect_faces(image);
  }

 private:
  std::shared_ptr<const perception::FaceDetector> e_;
};

// Adapters built over one engine share it, so faces added through any of them go to the same
// ClusteringEngine.
class ClusterAdapter final : public FaceClusterer {
 public:
  explicit ClusterAdapter(std::shared_ptr<perception::ClusteringEngine> e) : e_(std::move(e)) {}
  perception::FaceAssignment add_face(std::vector<float> embedding, const std::string& source_path,
                                      const std::string& face_id, double timestamp,
                                      std::optional<float> quality) override {
    return e_->add_face(std::move(embedding), source_path, face_id, timestamp, quality);
  }

 private:
  std::shared_ptr<perception::ClusteringEngine> e_;
};

class EmbeddingAdapter final : public TextEmbedder {
 public:
  explicit EmbeddingAdapter(std::shared_ptr<const ai::EmbeddingEngine> e) : e_(std::move(e)) {}
  Result<std::vector<float>> generate_embedding(const std::string& text) override {
    return e_->generate_embedding(text);
  }

 private:
  std::shared_ptr<const ai::EmbeddingEngine> e_;
};

class VisionAdapter final : public VisionDescriber {
 public:
  explicit VisionAdapter(std::shared_ptr<llm::VisionEngine> e) : e_(std::move(e)) {}
  // The buffers arrive by value and are moved on, so forwarding copies no image bytes; the prompt
  // is only a view and must stay alive for the call.
  Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      std::optional<llm::VisionRequestOptions> options) override {
    return e_->describe_images_from_memory(std::move(images), prompt, std::move(options));
  }

 private:
  std::shared_ptr<llm::VisionEngine> e_;
};

class LlmAdapter final : public TextCompleter {
 public:
  explicit LlmAdapter(std::shared_ptr<llm::LlmEngine> e) : e_(std::move(e)) {}
  Result<std::string> completion(std::string_view prompt) override { return e_->completion(prompt); }

 private:
  std::shared_ptr<llm::LlmEngine> e_;
};

}  // namespace

// Can be const although the describer's method is not: constness covers the shared_ptr, not the
// object it points to.
Result<std::vector<std::string>> ModelOrchestrator::describe_images_from_memory(
    std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
    std::optional<llm::VisionRequestOptions> options) const {
  // Only an empty handle is caught here; a failure inside the engine comes back as that engine's
  // own result.
  if (!vision_) return make_error("Vision engine is not available");
  return vision_->describe_images_from_memory(std::move(images), prompt, std::move(options));
}

// Depends on the text handle alone, so it works in an orchestrator without vision.
Result<std::string> ModelOrchestrator::completion(std::string_view prompt) const {
  if (!llm_) return make_error("Text model is not available");
  return llm_->completion(prompt);
}

std::shared_ptr<ImageEmbedder> siglip_image_embedder(std::shared_ptr<const ai::SiglipEngine> engine) {
  return std::make_shared<SiglipAdapter>(std::move(engine));
}
std::shared_ptr<FaceFinder> face_detector_finder(std::shared_ptr<const perception::FaceDetector> detector) {
  return std::make_shared<FaceAdapter>(std::move(detector));
}
std::shared_ptr<FaceClusterer> clustering_engine_clusterer(std::shared_ptr<perception::ClusteringEngine> engine) {
  return std::make_shared<ClusterAdapter>(std::move(engine));
}
std::shared_ptr<TextEmbedder> embedding_engine_text_embedder(std::shared_ptr<const ai::EmbeddingEngine> engine) {
  return std::make_shared<EmbeddingAdapter>(std::move(engine));
}
// Returns a non-empty describer even for an empty engine, which would pass ModelOrchestrator's
// absence test and then be dereferenced. To run without vision, give the orchestrator an empty
// VisionDescriber handle instead of wrapping an empty engine.
std::shared_ptr<VisionDescriber> vision_engine_describer(std::shared_ptr<llm::VisionEngine> engine) {
  return std::make_shared<VisionAdapter>(std::move(engine));
}
// As with the describer, absence is expressed by an empty TextCompleter handle, not by a wrapped
// empty engine.
std::shared_ptr<TextCompleter> llm_engine_completer(std::shared_ptr<llm::LlmEngine> engine) {
  return std::make_shared<LlmAdapter>(std::move(engine));
}

}  // namespace zarvo::ingestion::visual
