// The two vision transformers behind scene vectors, run on the tensor layer
// from safetensors checkpoints in their published layouts: DINOv2 ViT-S/14
// (tensor names "patch_embed.proj", "blocks.N.attn.qkv", ...) and the image
// tower of CLIP ViT-B/32 (names under "vision_model.").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ai/tensor/ops.h"
#include "ai/tensor/safetensors.h"
#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::perception {

struct Dinov2Config {
  std::size_t depth = 12;
  std::size_t width = 384;
  std::size_t heads = 6;
  std::size_t patch = 14;
  std::size_t position_grid = 37;  // the learned table covers 37 x 37 patches (518 / 14)
  std::size_t mlp_width = 1536;
  std::size_t classes = 1000;  // head: [classes, 2 * width]
  float layer_norm_eps = 1e-5f;
};

struct ClipVisionConfig {
  std::size_t image_size = 224;
  std::size_t patch = 32;
  std::size_t width = 768;
  std::size_t layers = 12;
  std::size_t heads = 12;
  std::size_t mlp_width = 3072;
  std::size_t projection_width = 512;  // carried, not applied
  float layer_norm_eps = 1e-5f;
};

// One transformer block of either model (pre-norm, fused or stacked q/k/v).
// The linear layers' weights are packed once at load for the tensor layer's
// own GEMM kernels.
struct VitBlock {
  ai::tensor::Tensor norm1_weight, norm1_bias, norm2_weight, norm2_bias;
  ai::tensor::PackedWeight qkv_weight;  // [3 * width, width]
  ai::tensor::Tensor qkv_bias;
  ai::tensor::PackedWeight proj_weight, fc1_weight, fc2_weight;
  ai::tensor::Tensor proj_bias, fc1_bias, fc2_bias;
  ai::tensor::Tensor layer_scale1, layer_scale2;  // empty without layer scale
};

class Dinov2Model {
 public:
  // Takes every tensor of the config, checking each shape; a missing one is
  // named in the error.
  static Result<Dinov2Model> load(const ai::tensor::SafetensorsFile& file, const Dinov2Config& config);

  // image: [3, H, W] with H and W multiples of the patch size. Returns
  // [1, classes]: the head over the normalised class token next to the
  // mean of the normalised patch tokens.
  Result<ai::tensor::Tensor> forward(const ai::tensor::Tensor& image) const;

  const Dinov2Config& config() const { return config_; }

 private:
  Dinov2Config config_;
  ai::tensor::PackedWeight patch_weight_;  // [width, 3 * patch * patch]
  ai::tensor::Tensor patch_bias_, cls_token_, pos_embed_;
  std::vector<VitBlock> blocks_;
  ai::tensor::Tensor norm_weight_, norm_bias_;
  ai::tensor::PackedWeight head_weight_;
  ai::tensor::Tensor head_bias_;
};

class ClipVisionTower {
 public:
  // Tensors under `prefix` ("vision_model").
  static Result<ClipVisionTower> load(const ai::tensor::SafetensorsFile& file,
                                      const std::string& prefix, const ClipVisionConfig& config);

  // image: [3, image_size, image_size]. Returns [1, width]: the final layer
  // norm of the class token.
  Result<ai::tensor::Tensor> forward(const ai::tensor::Tensor& image) const;

  const ClipVisionConfig& config() const { return config_; }

 private:
  ClipVisionConfig config_;
  ai::tensor::PackedWeight patch_weight_;  // [width, 3 * patch * patch]
  ai::tensor::Tensor class_embedding_, position_embedding_;
  ai::tensor::Tensor pre_norm_weight_, pre_norm_bias_, post_norm_weight_, post_norm_bias_;
  std::vector<VitBlock> layers_;
};

}  // namespace zarvo::perception
