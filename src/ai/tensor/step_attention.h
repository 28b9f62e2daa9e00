// Attention of one query (a decoding step) over many keys, split over the
// workers by runs of keys: the step reads every key and value once for a few
// multiply-adds each, so it is bound by memory and worth splitting long
// before its arithmetic alone would be, over every core however few the
// heads.
#pragma once

#include <cstddef>

#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai::tensor {

// attention(q, k, v, heads) of ops.h without a mask for q of one row
// ([1, width]; k and v [keys, width]): the same result up to rounding, and
// the same whatever the thread count.
Result<Tensor> single_query_attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads);

}  // namespace zarvo::ai::tensor
