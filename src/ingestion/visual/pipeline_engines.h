// The models the visual pipeline's stages call, each behind a small
// interface so a run can be driven by the real engines or by scripted ones,
// plus ModelOrchestrator, the shared holder of the vision, transcription and
// in-process text engines through which frames are described and scene
// titles written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/embedding_engine.h"
#include "ai/siglip_engine.h"
#include "base/result.h"
#include "image/image.h"
#include "llm/llm_engine.h"
#include "llm/vision_engine.h"
#include "perception/face_clustering.h"
#include "perception/face_detector.h"
#include "perception/transcription_engine.h"

namespace zarvo::ingestion::visual {

// The image-text engine: one vector per image, in order.
class ImageEmbedder {
 public:
  virtual ~ImageEmbedder() = default;
  virtual bool is_loaded() const = 0;
  virtual Result<std::vector<std::vector<float>>> encode_image_batch(
      std::span<const image::Image> images) = 0;
};

class FaceFinder {
 public:
  virtual ~FaceFinder() = default;
  virtual Result<std::vector<perception::FaceDetection>> detect_faces(const image::Image& image) = 0;
};

class FaceClusterer {
 public:
  virtual ~FaceClusterer() = default;
  virtual perception::FaceAssignment add_face(std::vector<float> embedding, const std::string& source_path,
                                              const std::string& face_id, double timestamp,
                                              std::optional<float> quality) = 0;
};

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual Result<std::vector<float>> generate_embedding(const std::string& text) = 0;
};

class VisionDescriber {
 public:
  virtual ~VisionDescriber() = default;
  virtual Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      std::optional<llm::VisionRequestOptions> options) = 0;
};

class TextCompleter {
 public:
  virtual ~TextCompleter() = default;
  virtual Result<std::string> completion(std::string_view prompt) = 0;
};

// Three shared handles: the vision engine, the transcription engine and the
// in-process text engine. Any may be absent; a call to an absent one fails.
class ModelOrchestrator {
 public:
  ModelOrchestrator(std::shared_ptr<VisionDescriber> vision,
                    std::shared_ptr<perception::TranscriptionEngine> transcription,
                    std::shared_ptr<TextCompleter> llm)
      : vision_(std::move(vision)), transcription_(std::move(transcription)), llm_(std::move(llm)) {}

  // Hands images, prompt and settings unchanged to the vision engine.
  Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      std::optional<llm::VisionRequestOptions> options) const;
  // A completion of the in-process text engine.
  Result<std::string> completion(std::string_view prompt) const;

  const std::shared_ptr<VisionDescriber>& vision() const { return vision_; }
  const std::shared_ptr<perception::TranscriptionEngine>& transcription() const { return transcription_; }
  const std::shared_ptr<TextCompleter>& llm() const { return llm_; }

 private:
  std::shared_ptr<VisionDescriber> vision_;
  std::shared_ptr<perception::TranscriptionEngine> transcription_;
  std::shared_ptr<TextCompleter> llm_;
};

// --- The real engines behind the interfaces ---

std::shared_ptr<ImageEmbedder> siglip_image_embedder(std::shared_ptr<const zarvo::ai::SiglipEngine> engine);
std::shared_ptr<FaceFinder> face_detector_finder(std::shared_ptr<const perception::FaceDetector> detector);
std::shared_ptr<FaceClusterer> clustering_engine_clusterer(std::shared_ptr<perception::ClusteringEngine> engine);
std::shared_ptr<TextEmbedder> embedding_engine_text_embedder(std::shared_ptr<const zarvo::ai::EmbeddingEngine> engine);
std::shared_ptr<VisionDescriber> vision_engine_describer(std::shared_ptr<llm::VisionEngine> engine);
std::shared_ptr<TextCompleter> llm_engine_completer(std::shared_ptr<llm::LlmEngine> engine);

}  // namespace zarvo::ingestion::visual
