/*
 * Loads two vision transformers from safetensors files and runs their forward passes on the CPU
 * tensor layer. Both loaders check tensor shapes against a config and bring the weights into one
 * common block form, so a single block routine serves both models. A forward pass checks the
 * image, embeds its patches, puts a class row in front, adds positions, runs the blocks in order
 * and pools the result. DINOv2 adapts its position table to other grid sizes and ends in a
 * classifier head, while the CLIP tower takes one fixed size and returns its normalised class
 * token. The forward passes are const and leave the loaded weights unchanged.
 */
#include "perception/vision_towers.h"

#include <cstring>

#include <fmt/format.h>

#include "ai/tensor/ops.h"
#include "ai/tensor/parallel.h"

namespace zarvo::perception {

using ai::tensor::Shape;
using ai::tensor::Tensor;
namespace ops = ai::tensor;

namespace {

// Joins the parts end to end in the order given. Nothing here compares sizes, so shape must hold
// exactly as many values as all parts together, or the copy overruns the buffer or leaves a tail
// unwritten.
Tensor stack_rows(const std::vector<const Tensor*>& parts, Shape shape) {
  Tensor out(std::move(shape));
  float* dst = out.mutable_data();
  for (const Tensor* part : parts) {
    std::memcpy(dst, part->data(), part->size() * sizeof(float));
    dst += part->size();
  }
  return out;
}

// Shared block: x += s1 * attn(norm1(x)); x += s2 * mlp(norm2(x)), with the
// bias, activation, layer scale and residual applied as each GEMM's tiles
// finish.
Status run_block(Tensor& x, const VitBlock& b, std::size_t heads, float eps,
                 ops::Activation activation) {
  // h is separate from x because the unnormalised x is still needed as the residual of the
  // projection below.
  ZARVO_ASSIGN_OR_RETURN(Tensor h, ops::layer_norm(x, b.norm1_weight, b.norm1_bias, eps));
  ops::LinearEpilogue projection;
  projection.bias = &b.qkv_bias;
  // One product yields queries, keys and values side by side: a token row of width 384 becomes a
  // row of 1152.
  ZARVO_ASSIGN_OR_RETURN(Tensor qkv, ops::linear(h, b.qkv_weight, projection));
  ZARVO_ASSIGN_OR_RETURN(Tensor context, ops::self_attention(qkv, heads));
  ops::LinearEpilogue project;
  project.bias = &b.proj_bias;
  // Blocks without layer scale, as in the CLIP tower, leave this tensor empty; a null pointer then
  // skips the scaling step.
  project.scale = b.layer_scale1.empty() ? nullptr : &b.layer_scale1;
  // The residual is the x that entered the block. It is read while the linear layer runs, and x
  // takes the new value only from the finished result.
  project.residual = &x;
  ZARVO_ASSIGN_OR_RETURN(x, ops::linear(context, b.proj_weight, project));
  // The second half starts from the updated x, so the attention result feeds both this norm and
  // the next residual.
  ZARVO_ASSIGN_OR_RETURN(h, ops::layer_norm(x, b.norm2_weight, b.norm2_bias, eps));
  ops::LinearEpilogue up;
  up.bias = &b.fc1_bias;
  // The activation belongs to the widening layer only; the narrowing one below must stay linear
  // before its scale and residual.
  up.activation = activation;
  ZARVO_ASSIGN_OR_RETURN(Tensor inner, ops::linear(h, b.fc1_weight, up));
  ops::LinearEpilogue down;
  down.bias = &b.fc2_bias;
  down.scale = b.layer_scale2.empty() ? nullptr : &b.layer_scale2;
  // By now x holds the sum from the attention half, so this adds the MLP output on top of it.
  down.residual = &x;
  ZARVO_ASSIGN_OR_RETURN(x, ops::linear(inner, b.fc2_weight, down));
  return ok();
}

// Fetches a linear weight in its checkpoint shape, [outputs, inputs], and packs it; the unpacked
// copy is dropped on return.
Result<ops::PackedWeight> fetch_packed(const ai::tensor::SafetensorsFile& f, const std::string& name,
                                       const Shape& shape) {
  ZARVO_ASSIGN_OR_RETURN(Tensor weight, f.fetch(name, shape));
  return ops::PackedWeight::pack(weight);
}

// A patch-embedding convolution's weight [width, 3, patch, patch] packed as
// the linear layer [width, 3 * patch * patch] it is applied as.
Result<ops::PackedWeight> fetch_patch_weight(const ai::tensor::SafetensorsFile& f, const std::string& name,
                                             std::size_t width, std::size_t patch) {
  ZARVO_ASSIGN_OR_RETURN(Tensor weight, f.fetch(name, {width, 3, patch, patch}));
  // The reshape keeps the value order, so each row is one filter with its channels one after the
  // other. With width 384 and patch 14, [384, 3, 14, 14] becomes [384, 588].
  ZARVO_ASSIGN_OR_RETURN(Tensor flat, weight.reshaped({width, 3 * patch * patch}));
  return ops::PackedWeight::pack(flat);
}

// [1 + patches, width]: the class row, then the patch rows.
Tensor prepend_row(const Tensor& row, const Tensor& rows) {
  // The width comes from the patch rows, and that many values are read from row whatever its rank:
  // DINOv2 passes [1, 1, width], CLIP passes [width]. A shorter row would be read past its end.
  const std::size_t width = rows.cols();
  Tensor out({rows.rows() + 1, width});
  std::memcpy(out.mutable_data(), row.data(), width * sizeof(float));
  std::memcpy(out.mutable_data() + width, rows.data(), rows.size() * sizeof(float));
  return out;
}

// Zero sides are tested separately because 0 % patch is 0 and would pass as a multiple. Passing
// this check guarantees at least one patch, which the divisions in Dinov2Model::forward rely on.
// The patch size itself must not be zero.
Status check_image(const Tensor& image, std::size_t patch) {
  if (image.rank() != 3 || image.dim(0) != 3 || image.dim(1) == 0 || image.dim(1) % patch != 0 ||
      image.dim(2) == 0 || image.dim(2) % patch != 0) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Vision input {} is not [3, H, W] with sides multiples of {}",
                       ai::tensor::shape_text(image.shape()), patch);
  }
  return ok();
}

}  // namespace

// Each fetch returns from here on its first error, so a partly filled model never reaches the
// caller.
Result<Dinov2Model> Dinov2Model::load(const ai::tensor::SafetensorsFile& f, const Dinov2Config& c) {
  Dinov2Model m;
  m.config_ = c;
  const std::size_t d = c.width;
  ZARVO_ASSIGN_OR_RETURN(m.patch_weight_, fetch_patch_weight(f, "patch_embed.proj.weight", d, c.patch));
  ZARVO_ASSIGN_OR_RETURN(m.patch_bias_, f.fetch("patch_embed.proj.bias", {d}));
  ZARVO_ASSIGN_OR_RETURN(m.cls_token_, f.fetch("cls_token", {1, 1, d}));
  // One row for the class token plus one per grid cell: a 37 x 37 grid gives 1 + 1369 = 1370 rows.
  ZARVO_ASSIGN_OR_RETURN(m.pos_embed_,
                         f.fetch("pos_embed", {1, 1 + c.position_grid * c.position_grid, d}));
  for (std::size_t i = 0; i < c.depth; ++i) {
    const std::string p = fmt::format("blocks.{}.", i);
    VitBlock b;
    ZARVO_ASSIGN_OR_RETURN(b.norm1_weight, f.fetch(p + "norm1.weight", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.norm1_bias, f.fetch(p + "norm1.bias", {d}));
    // The checkpoint already stores the three projections fused, so 3 * d rows are fetched in one
    // piece.
    ZARVO_ASSIGN_OR_RETURN(b.qkv_weight, fetch_packed(f, p + "attn.qkv.weight", {3 * d, d}));
    ZARVO_ASSIGN_OR_RETURN(b.qkv_bias, f.fetch(p + "attn.qkv.bias", {3 * d}));
    ZARVO_ASSIGN_OR_RETURN(b.proj_weight, fetch_packed(f, p + "attn.proj.weight", {d, d}));
    ZARVO_ASSIGN_OR_RETURN(b.proj_bias, f.fetch(p + "attn.proj.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.layer_scale1, f.fetch(p + "ls1.gamma", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.norm2_weight, f.fetch(p + "norm2.weight", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.norm2_bias, f.fetch(p + "norm2.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.fc1_weight, fetch_packed(f, p + "mlp.fc1.weight", {c.mlp_width, d}));
    ZARVO_ASSIGN_OR_RETURN(b.fc1_bias, f.fetch(p + "mlp.fc1.bias", {c.mlp_width}));
    ZARVO_ASSIGN_OR_RETURN(b.fc2_weight, fetch_packed(f, p + "mlp.fc2.weight", {d, c.mlp_width}));
    ZARVO_ASSIGN_OR_RETURN(b.fc2_bias, f.fetch(p + "mlp.fc2.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.layer_scale2, f.fetch(p + "ls2.gamma", {d}));
    m.blocks_.push_back(std::move(b));
  }
  ZARVO_ASSIGN_OR_RETURN(m.norm_weight_, f.fetch("norm.weight", {d}));
  ZARVO_ASSIGN_OR_RETURN(m.norm_bias_, f.fetch("norm.bias", {d}));
  // The head takes 2 * d inputs because forward places the class token and the patch mean side by
  // side.
  ZARVO_ASSIGN_OR_RETURN(m.head_weight_, fetch_packed(f, "head.weight", {c.classes, 2 * d}));
  ZARVO_ASSIGN_OR_RETURN(m.head_bias_, f.fetch("head.bias", {c.classes}));
  return m;
}

Result<Tensor> Dinov2Model::forward(const Tensor& image) const {
  const std::size_t d = config_.width, g = config_.position_grid;
  ZARVO_TRY(check_image(image, config_.patch));
  // The pass runs some ten loops per block one after the other; workers
  // asleep between them would add a wake-up to each.
  ai::tensor::KeepWorkersAwake awake;
  // Patch counts down and across: a 224 x 280 image with patch 14 gives gh = 16 and gw = 20.
  const std::size_t gh = image.dim(1) / config_.patch, gw = image.dim(2) / config_.patch;
  ops::LinearEpilogue patch_epilogue;
  patch_epilogue.bias = &patch_bias_;
  ZARVO_ASSIGN_OR_RETURN(Tensor patches,
                         ops::patch_embedding(image, patch_weight_, config_.patch, patch_epilogue));
  Tensor x = prepend_row(cls_token_, patches);
  // The table is learned on a g x g grid; other grids take its nearest rows.
  float* rows = x.mutable_data();
  const float* table = pos_embed_.data();
  // Table row 0 belongs to the class token and is added as it is; only the patch rows are
  // resampled.
  for (std::size_t c = 0; c < d; ++c) rows[c] += table[c];
  for (std::size_t y = 0; y < gh; ++y) {
    // Integer scaling from image row to table row, rounding down. With g = 37 and gh = 16, y = 1
    // gives 2 and y = 15 gives 34; with gh = 37 each row maps to itself.
    const std::size_t sy = std::min(y * g / gh, g - 1);
    for (std::size_t xx = 0; xx < gw; ++xx) {
      const std::size_t sx = std::min(xx * g / gw, g - 1);
      // The 1 steps over the class row in both buffers. On a 16 x 16 grid, y = 1 and xx = 2 give
      // sy = 2 and sx = 4, so table row 1 + 74 + 4 = 79 is added to token row 1 + 16 + 2 = 19.
      const float* src = table + (1 + sy * g + sx) * d;
      float* dst = rows + (1 + y * gw + xx) * d;
      for (std::size_t c = 0; c < d; ++c) dst[c] += src[c];
    }
  }
  for (const VitBlock& b : blocks_) {
    ZARVO_TRY(run_block(x, b, config_.heads, config_.layer_norm_eps, ops::Activation::kGelu));
  }
  // Normalising before pooling matters: the class token and the patch mean are both taken from
  // normalised rows.
  ZARVO_TRY(ops::layer_norm_in_place(x, norm_weight_, norm_bias_, config_.layer_norm_eps));
  // The first d values are copied from the class token, the second d are summed up, so that half
  // relies on a new Tensor starting at zero.
  Tensor features({1, 2 * d});
  float* out = features.mutable_data();
  const float* xs = x.data();
  std::memcpy(out, xs, d * sizeof(float));
  // Leaves out the class row, which must not enter the mean.
  const std::size_t tokens = x.rows() - 1;
  for (std::size_t t = 1; t <= tokens; ++t) {
    for (std::size_t c = 0; c < d; ++c) out[d + c] += xs[t * d + c];
  }
  for (std::size_t c = 0; c < d; ++c) out[d + c] /= static_cast<float>(tokens);
  ops::LinearEpilogue head;
  head.bias = &head_bias_;
  return ops::linear(features, head_weight_, head);
}

Result<ClipVisionTower> ClipVisionTower::load(const ai::tensor::SafetensorsFile& f,
                                              const std::string& prefix, const ClipVisionConfig& c) {
  ClipVisionTower m;
  m.config_ = c;
  const std::size_t d = c.width;
  const std::string root = prefix + ".";
  // With the default 224 and 32 this is 1 + 7 * 7 = 50 rows.
  const std::size_t positions = 1 + (c.image_size / c.patch) * (c.image_size / c.patch);
  ZARVO_ASSIGN_OR_RETURN(m.patch_weight_,
                         fetch_patch_weight(f, root + "embeddings.patch_embedding.weight", d, c.patch));
  ZARVO_ASSIGN_OR_RETURN(m.class_embedding_, f.fetch(root + "embeddings.class_embedding", {d}));
  ZARVO_ASSIGN_OR_RETURN(m.position_embedding_,
                         f.fetch(root + "embeddings.position_embedding.weight", {positions, d}));
  // The published checkpoints spell the first norm "pre_layrnorm".
  ZARVO_ASSIGN_OR_RETURN(m.pre_norm_weight_, f.fetch(root + "pre_layrnorm.weight", {d}));
  ZARVO_ASSIGN_OR_RETURN(m.pre_norm_bias_, f.fetch(root + "pre_layrnorm.bias", {d}));
  for (std::size_t i = 0; i < c.layers; ++i) {
    const std::string p = fmt::format("{}encoder.layers.{}.", root, i);
    // The layer scales stay empty here, which makes run_block skip them.
    VitBlock b;
    ZARVO_ASSIGN_OR_RETURN(b.norm1_weight, f.fetch(p + "layer_norm1.weight", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.norm1_bias, f.fetch(p + "layer_norm1.bias", {d}));
    // This layout keeps the projections in separate tensors. They are held unpacked because they
    // must be joined before packing.
    ZARVO_ASSIGN_OR_RETURN(Tensor qw, f.fetch(p + "self_attn.q_proj.weight", {d, d}));
    ZARVO_ASSIGN_OR_RETURN(Tensor qb, f.fetch(p + "self_attn.q_proj.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(Tensor kw, f.fetch(p + "self_attn.k_proj.weight", {d, d}));
    ZARVO_ASSIGN_OR_RETURN(Tensor kb, f.fetch(p + "self_attn.k_proj.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(Tensor vw, f.fetch(p + "self_attn.v_proj.weight", {d, d}));
    ZARVO_ASSIGN_OR_RETURN(Tensor vb, f.fetch(p + "self_attn.v_proj.bias", {d}));
    // One GEMM for the three projections instead of three narrow ones.
    ZARVO_ASSIGN_OR_RETURN(b.qkv_weight, ops::PackedWeight::pack(stack_rows({&qw, &kw, &vw}, {3 * d, d})));
    // The biases must be stacked in the same q, k, v order as the weights, since self_attention
    // splits the combined row by position.
    b.qkv_bias = stack_rows({&qb, &kb, &vb}, {3 * d});
    ZARVO_ASSIGN_OR_RETURN(b.proj_weight, fetch_packed(f, p + "self_attn.out_proj.weight", {d, d}));
    ZARVO_ASSIGN_OR_RETURN(b.proj_bias, f.fetch(p + "self_attn.out_proj.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.norm2_weight, f.fetch(p + "layer_norm2.weight", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.norm2_bias, f.fetch(p + "layer_norm2.bias", {d}));
    ZARVO_ASSIGN_OR_RETURN(b.fc1_weight, fetch_packed(f, p + "mlp.fc1.weight", {c.mlp_width, d}));
    ZARVO_ASSIGN_OR_RETURN(b.fc1_bias, f.fetch(p + "mlp.fc1.bias", {c.mlp_width}));
    ZARVO_ASSIGN_OR_RETURN(b.fc2_weight, fetch_packed(f, p + "mlp.fc2.weight", {d, c.mlp_width}));
    ZARVO_ASSIGN_OR_RETURN(b.fc2_bias, f.fetch(p + "mlp.fc2.bias", {d}));
    m.layers_.push_back(std::move(b));
  }
  ZARVO_ASSIGN_OR_RETURN(m.post_norm_weight_, f.fetch(root + "post_layernorm.weight", {d}));
  ZARVO_ASSIGN_OR_RETURN(m.post_norm_bias_, f.fetch(root + "post_layernorm.bias", {d}));
  return m;
}

Result<Tensor> ClipVisionTower::forward(const Tensor& image) const {
  const std::size_t d = config_.width;
  ZARVO_TRY(check_image(image, config_.patch));
  // Unlike DINOv2, the position table is not resampled here, so a side that is merely a multiple
  // of the patch size is refused.
  if (image.dim(1) != config_.image_size || image.dim(2) != config_.image_size) {
    return make_errorf(ErrorKind::kInvalidInput, "CLIP input {} is not [3, {}, {}]",
                       ai::tensor::shape_text(image.shape()), config_.image_size, config_.image_size);
  }
  ai::tensor::KeepWorkersAwake awake;  // as in Dinov2Model::forward
  // The empty epilogue means no bias: this patch embedding has only a weight.
  ZARVO_ASSIGN_OR_RETURN(Tensor patches, ops::patch_embedding(image, patch_weight_, config_.patch, {}));
  Tensor x = prepend_row(class_embedding_, patches);
  // The size check above makes the token count equal the table's row count, so the two add row by
  // row, class row included.
  ZARVO_TRY(ops::add_in_place(x, position_embedding_));
  ZARVO_TRY(ops::layer_norm_in_place(x, pre_norm_weight_, pre_norm_bias_, config_.layer_norm_eps));
  for (const VitBlock& b : layers_) {
    ZARVO_TRY(run_block(x, b, config_.heads, config_.layer_norm_eps, ops::Activation::kQuickGelu));
  }
  // Only the class row is copied out, so the final norm is computed for one row instead of for
  // every token.
  Tensor pooled({1, d});
  std::memcpy(pooled.mutable_data(), x.data(), d * sizeof(float));
  ZARVO_TRY(ops::layer_norm_in_place(pooled, post_norm_weight_, post_norm_bias_, config_.layer_norm_eps));
  return pooled;
}

}  // namespace zarvo::perception
