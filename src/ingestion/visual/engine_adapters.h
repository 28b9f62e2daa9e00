// The perception engines behind the detectors' small interfaces, so the
// producer can be driven by the real models or by scripted ones in tests.
#pragma once

#include <memory>

#include "ingestion/visual/scene_cut_detector.h"
#include "perception/semantic_scene_engine.h"
#include "perception/transnet_engine.h"

namespace zarvo::ingestion::visual {

// Keeps no state between calls beyond the engine pointer, and engine errors reach the caller
// unchanged.
class TransNetShotModel final : public ShotBoundaryModel {
 public:
  explicit TransNetShotModel(std::shared_ptr<const perception::TransNetEngine> engine)
      : engine_(std::move(engine)) {}
  Result<std::vector<float>> run_inference(std::span<const float> frames) override {
    // The span only borrows the caller's floats, so they are copied into a vector of their own for
    // the engine; each call pays for one full copy of the input.
    return engine_->run_inference(std::vector<float>(frames.begin(), frames.end()));
  }
  std::vector<std::size_t> predictions_to_scenes(std::span<const float> probabilities, float threshold) override {
    // A static call that never touches engine_, so the scenes depend only on the probabilities and
    // threshold passed in.
    return perception::TransNetEngine::predictions_to_scenes(
        std::vector<float>(probabilities.begin(), probabilities.end()), threshold);
  }

 private:
  std::shared_ptr<const perception::TransNetEngine> engine_;
};

class SemanticSceneEmbedder final : public SceneEmbedder {
 public:
  // The pointer is not checked here; it must be non-null by the first get_embedding, which
  // dereferences it.
  explicit SemanticSceneEmbedder(std::shared_ptr<const perception::SemanticSceneEngine> engine)
      : engine_(std::move(engine)) {}
  Result<std::vector<float>> get_embedding(const image::Image& image) override {
    return engine_->get_embedding(image);
  }

 private:
  // Shared ownership keeps the engine alive as long as this adapter, and const limits it to the
  // engine's const methods.
  std::shared_ptr<const perception::SemanticSceneEngine> engine_;
};

}  // namespace zarvo::ingestion::visual
