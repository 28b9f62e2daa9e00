// SemanticSceneEngine: one fixed-length vector per video frame from DINOv2
// ViT-S/14 or the CLIP ViT-B/32 image tower, on the tensor layer. Weights come
// from the model hub (the local cache first) and are loaded when the engine
// is made; get_embedding only reads the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/hardware/compute_device.h"
#include "base/result.h"
#include "image/image.h"
#include "perception/vision_towers.h"

namespace zarvo::perception {

enum class SceneModelKind : std::uint8_t { kClip, kDinov2 };

inline constexpr const char* kDinov2WeightsFile = "dinov2_vits14.safetensors";
inline constexpr const char* kClipWeightsFile = "model.safetensors";

struct SemanticSceneSettings {
  // Hub origin ("https://host"); empty means the model catalog's endpoint.
  std::string hub_endpoint;
  // The download cache; empty means "$XDG_CACHE_HOME/huggingface/hub" (or
  // "~/.cache/huggingface/hub"). A file already there is used without traffic.
  std::filesystem::path cache_dir;
  std::string revision = "main";
  std::string dinov2_repository = "lmz/candle-dino-v2";
  std::string clip_repository = "laion/CLIP-ViT-B-32-laion2B-s34B-b79K";
  // Lower-case SHA-256 hex of the weight files; when set, a file whose
  // content differs is refused.
  std::optional<std::string> dinov2_sha256;
  std::optional<std::string> clip_sha256;
  // Model shapes; the defaults are the published ViT-S/14 and ViT-B/32.
  Dinov2Config dinov2;
  ClipVisionConfig clip;
  // Where the "[SemanticSceneEngine] ..." lines go; null means standard output.
  std::ostream* out = nullptr;
  // Null means select_best_device().
  std::function<ai::hardware::ComputeDevice()> choose_device;
};

class SemanticSceneEngine {
 public:
  // The DINOv2 engine when `use_dinov2`, else CLIP, with its weights loaded.
  static Result<std::unique_ptr<SemanticSceneEngine>> create(bool use_dinov2,
                                                             SemanticSceneSettings settings = {});

  Status load_dinov2();
  Status load_clip();

  // 1000 values (DINOv2) or 768 (CLIP) for a picture of any size and format,
  // stretched to 224 x 224; not normalised to unit length.
  Result<std::vector<float>> get_embedding(const image::Image& picture) const;

  SceneModelKind model_kind() const { return kind_; }

 private:
  SemanticSceneEngine(SceneModelKind kind, SemanticSceneSettings settings)
      : kind_(kind), settings_(std::move(settings)) {}
  Result<std::filesystem::path> fetch_weights(const std::string& repository, const char* file,
                                              const std::optional<std::string>& sha256) const;

  SceneModelKind kind_;
  SemanticSceneSettings settings_;
  ai::hardware::ComputeDevice device_ = ai::hardware::ComputeDevice::kCpu;
  std::optional<ClipVisionConfig> clip_config_;
  std::optional<ClipVisionTower> clip_model_;
  std::optional<Dinov2Model> dinov2_model_;
};

// The [3, 224, 224] input of a picture: triangle-filter stretch, RGB,
// (v / 255 - mean) / std per channel.
Result<ai::tensor::Tensor> scene_input(const image::Image& picture, SceneModelKind kind);

// The default download cache of the hub client.
std::filesystem::path default_hub_cache_dir();

}  // namespace zarvo::perception
