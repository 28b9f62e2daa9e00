// Self-attention over long sequences (an audio encoder's 1500 positions) on
// the tensor layer's packed GEMM kernels: each head's keys and values are
// rearranged once per call into the packed layout, so the products of every
// block of queries read them as they are instead of OpenBLAS packing both
// operands again for each block, which costs a good part of the products
// at a head width of 64.
#pragma once

#include <cstddef>

#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai::tensor {

// The same as self_attention(qkv, heads) of ops.h without a mask: qkv is a
// fused projection [tokens, 3·width] (query, key and value columns side by
// side); returns [tokens, width] before the output projection. The values
// agree with self_attention up to rounding; they do not depend on how the
// work is split over threads.
Result<Tensor> packed_self_attention(const Tensor& qkv, std::size_t heads);

}  // namespace zarvo::ai::tensor
