// The building blocks of the transformer models run on the tensor layer
// (BERT sentence encoders, Whisper, DINOv2 and CLIP vision towers). One
// sequence at a time: activations are [tokens, width] tensors. Shape errors
// name the shapes; nothing reads outside a tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai::tensor {

enum class Activation : std::uint8_t { kGelu, kQuickGelu, kRelu };

// Applies `activation` to `n` values in place.
void apply_activation(float* data, std::size_t n, Activation activation);

// What a linear layer does to each output value after the product, in this
// order: add the bias, apply the activation, multiply by the layer-scale
// factor, add the residual. Done tile by tile while the GEMM's output is
// still in cache. Every part is optional.
struct LinearEpilogue {
  const Tensor* bias = nullptr;  // [out]
  std::optional<Activation> activation;
  const Tensor* scale = nullptr;     // [out]
  const Tensor* residual = nullptr;  // the output's shape
};

// y[rows, out] = x[rows, in] · weightᵀ + bias, with weight stored [out, in]
// as checkpoints store linear layers; bias may be null.
Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias);
// The same followed by the rest of `epilogue`.
Result<Tensor> linear(const Tensor& x, const Tensor& weight, const LinearEpilogue& epilogue);

// A linear layer's weight [out, in] rearranged once, when a model loads, for
// the tensor layer's own GEMM kernels (packed_gemm_kernels.h): products with
// it skip the rearranging OpenBLAS does to both operands on every call, the
// larger part of the work at a small encoder's shapes. Its results do not
// depend on how a product is split over threads. Copies share the values.
class PackedWeight {
 public:
  PackedWeight() = default;
  static Result<PackedWeight> pack(const Tensor& weight);

  std::size_t out_features() const { return out_; }
  std::size_t in_features() const { return in_; }
  const float* data() const { return values_.get(); }

 private:
  std::size_t out_ = 0, in_ = 0;
  std::shared_ptr<const float> values_;
};

// The same as linear() above with a packed weight.
Result<Tensor> linear(const Tensor& x, const PackedWeight& weight, const LinearEpilogue& epilogue);

// c[m, n] = a[m, k] · b[k, n]: one OpenBLAS call on the threads its size
// gets (one while a ScopedSingleThreadedBlas lives), so unlike the ops that
// models run its bits may differ beside an index build.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);

// x += y, same shapes.
Status add_in_place(Tensor& x, const Tensor& y);
// Adds `row` (shape [cols]) to every row of x.
Status add_row_in_place(Tensor& x, const Tensor& row);

// Multiplies every row of x elementwise by `row` (shape [cols]): layer-scale
// factors.
Status mul_row_in_place(Tensor& x, const Tensor& row);

// Splits the columns of x [rows, parts·w] into `parts` tensors [rows, w]:
// the query, key and value of a fused projection.
Result<std::vector<Tensor>> split_columns(const Tensor& x, std::size_t parts);

// Normalises every row to zero mean and unit variance, then scales by gamma
// and shifts by beta (both [cols]).
Status layer_norm_in_place(Tensor& x, const Tensor& gamma, const Tensor& beta, float eps);
// The same into a new tensor, x unchanged (the pre-norm of a residual block).
Result<Tensor> layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps);

// "gelu" (the erf form), "quick_gelu", "relu"; anything else is an error.
Result<Activation> parse_activation(std::string_view name);
// gelu: x·Φ(x) with the exact erf; quick_gelu: x·σ(1.702·x).
void activate_in_place(Tensor& x, Activation activation);

// Softmax over the last dimension of every row.
void softmax_rows_in_place(Tensor& x);

struct AttentionMask {
  // One entry per key; 0 hides that key from every query. Empty: all keys.
  std::span<const std::uint8_t> key_padding;
  // Query i sees keys up to i + (keys - queries), so a decoder's new tokens
  // see the cached ones and each other up to themselves.
  bool causal = false;
};

// Scaled dot-product attention over `heads` heads: q is [queries, width],
// k and v are [keys, width] (the same sequence for self-attention, the
// encoder's output for cross-attention). Returns [queries, width] before the
// output projection. A query that sees no key gets zeros.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads,
                         const AttentionMask& mask = {});

// The same over q, k and v read in place from a fused projection
// [tokens, 3·width] (query, key and value columns side by side): self-attention
// without splitting the projection first.
Result<Tensor> self_attention(const Tensor& qkv, std::size_t heads, const AttentionMask& mask = {});

// Rows of `table` ([entries, width]) picked by `ids`; an id not below the
// entry count is an error naming `what` and both counts.
Result<Tensor> embedding(const Tensor& table, std::span<const std::uint32_t> ids,
                         std::string_view what);

// 1-D convolution of input [channels_in, time] with weight
// [channels_out, channels_in, kernel], zero padding on both sides; output
// [channels_out, (time + 2·padding − kernel) / stride + 1]. One OpenBLAS
// call, as matmul().
Result<Tensor> conv1d(const Tensor& input, const Tensor& weight, const Tensor* bias,
                      std::size_t stride, std::size_t padding);

// The same convolution over time-major activations, the layout the
// transformer layers after it use: input [time, channels_in], output
// [(time + 2·padding − kernel) / stride + 1, channels_out] with `epilogue`
// applied (its bias and scale are [channels_out]). The weight is first
// rearranged once by conv1d_time_major_weight, so each row of the column
// matrix is a plain copy of consecutive input rows.
Result<Tensor> conv1d_time_major(const Tensor& input, const Tensor& packed_weight, std::size_t kernel,
                                 std::size_t stride, std::size_t padding, const LinearEpilogue& epilogue);
// [channels_out, channels_in, kernel] → [channels_out, kernel·channels_in].
Result<Tensor> conv1d_time_major_weight(const Tensor& weight);
// The column matrix of that convolution: [tout, kernel·channels_in], row o
// the kernel·channels_in input values from row o·stride − padding on, zero
// where they fall outside the input. The caller has checked the shapes and
// computed tout.
Tensor conv1d_time_major_columns(const Tensor& input, std::size_t kernel, std::size_t stride,
                                 std::size_t padding, std::size_t tout);

// Non-overlapping patches of image [channels, height, width] projected by
// weight [width_out, channels, patch, patch]: [patches, width_out] with the
// patches in row-major order. Height and width must be multiples of patch.
Result<Tensor> patch_embedding(const Tensor& image, const Tensor& weight, const Tensor* bias);

// The same with the weight viewed as [width_out, channels·patch·patch] and
// packed once (PackedWeight::pack of the reshaped weight), and `epilogue`
// applied to the [patches, width_out] result.
Result<Tensor> patch_embedding(const Tensor& image, const PackedWeight& weight, std::size_t patch,
                               const LinearEpilogue& epilogue);

// Rows ↔ columns of a rank-2 tensor.
Tensor transpose2d(const Tensor& x);

}  // namespace zarvo::ai::tensor
