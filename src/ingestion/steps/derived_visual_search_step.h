// The "DerivedVisualSearch" step: the still frames of a staged derived
// package, encoded with the image-text model without decoding the video.
// The rows go to the run's outputs, both as the staged visual rows and as
// image-text vectors, which the indexing step and the final vector save store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ai/siglip_engine.h"
#include "base/result.h"
#include "image/image.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/scheduler/task.h"
#include "records/derived_package.h"

namespace zarvo::ingestion::steps {

// The image-text engine as the step uses it; tests fake it.
struct DerivedVisualEncoder {
  std::function<bool()> is_loaded;
  // One optional vector per picture, in order; an error fails the whole batch.
  std::function<Result<std::vector<std::optional<std::vector<float>>>>(std::span<const image::Image> pictures)>
      encode_image_batch;
};

// The engine's batch encoder; an empty vector counts as no embedding.
DerivedVisualEncoder derived_visual_encoder_from(std::shared_ptr<const zarvo::ai::SiglipEngine> engine);

// "Staged visual frame at {t:.2f}s".
std::string staged_visual_frame_text(double seconds);

class DerivedVisualSearchStep final : public scheduler::IngestionStep {
 public:
  DerivedVisualSearchStep(DerivedVisualEncoder encoder,
                          std::shared_ptr<const records::ResolvedDerivedIngestionPackage> derived_package,
                          bool enabled)
      : encoder_(std::move(encoder)), derived_package_(std::move(derived_package)), enabled_(enabled) {}

  std::string node_name() const override { return scheduler::node_names::kDerivedVisualSearch; }
  Status process(scheduler::IngestionContext& context) const override;

 private:
  DerivedVisualEncoder encoder_;
  std::shared_ptr<const records::ResolvedDerivedIngestionPackage> derived_package_;
  bool enabled_;
};

}  // namespace zarvo::ingestion::steps
