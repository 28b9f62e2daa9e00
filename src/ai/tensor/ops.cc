#include "ai/tensor/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "ai/tensor/blas.h"
#include "ai/tensor/kernels.h"

namespace zarvo::ai::tensor {
namespace {

Status expect_rank(const Tensor& t, std::size_t rank, std::string_view what) {
  if (t.rank() != rank) {
    return make_errorf(ErrorKind::kInvalidInput, "{} must have rank {}, has shape {}", what, rank,
                       shape_text(t.shape()));
  }
  return ok();
}

Status expect_bias(const Tensor* bias, std::size_t n, std::string_view what) {
  if (bias != nullptr && bias->size() != n) {
    return make_errorf(ErrorKind::kInvalidInput, "{} bias has shape {}, expected [{}]", what,
                       shape_text(bias->shape()), n);
  }
  return ok();
}

}  // namespace

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  ZARVO_TRY(expect_rank(weight, 2, "linear weight"));
  const std::size_t in = weight.dim(1);
  const std::size_t out = weight.dim(0);
  if (x.rank() == 0 || x.cols() != in) {
    return make_errorf(ErrorKind::kInvalidInput, "linear input {} does not match weight {}",
                       shape_text(x.shape()), shape_text(weight.shape()));
  }
  ZARVO_TRY(expect_bias(bias, out, "linear"));
  const std::size_t rows = x.rows();
  Shape shape = x.shape();
  shape.back() = out;
  Tensor y(std::move(shape));
  float* dst = y.mutable_data();
  float beta = 0.0f;
  if (bias != nullptr) {
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(dst + r * out, bias->data(), out * sizeof(float));
    beta = 1.0f;
  }
  sgemm(Transpose::kNo, Transpose::kYes, rows, out, in, 1.0f, x.data(), in, weight.data(), in, beta,
        dst, out);
  return y;
}

Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  ZARVO_TRY(expect_rank(a, 2, "matmul left"));
  ZARVO_TRY(expect_rank(b, 2, "matmul right"));
  if (a.dim(1) != b.dim(0)) {
    return make_errorf(ErrorKind::kInvalidInput, "matmul of {} and {}", shape_text(a.shape()),
                       shape_text(b.shape()));
  }
  const std::size_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
  Tensor c({m, n});
  sgemm(Transpose::kNo, Transpose::kNo, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
        c.mutable_data(), n);
  return c;
}

Status add_in_place(Tensor& x, const Tensor& y) {
  if (x.shape() != y.shape()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot add {} to {}", shape_text(y.shape()),
                       shape_text(x.shape()));
  }
  float* dst = x.mutable_data();
  const float* src = y.data();
  for (std::size_t i = 0; i < x.size(); ++i) dst[i] += src[i];
  return ok();
}

Status add_row_in_place(Tensor& x, const Tensor& row) {
  if (x.rank() == 0 || row.size() != x.cols()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot add row {} to {}", shape_text(row.shape()),
                       shape_text(x.shape()));
  }
  float* dst = x.mutable_data();
  const std::size_t cols = x.cols();
  for (std::size_t r = 0; r < x.rows(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) dst[r * cols + c] += row[c];
  }
  return ok();
}

Status mul_row_in_place(Tensor& x, const Tensor& row) {
  if (x.rank() == 0 || row.size() != x.cols()) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot scale {} by row {}", shape_text(x.shape()),
                       shape_text(row.shape()));
  }
  float* dst = x.mutable_data();
  const std::size_t cols = x.cols();
  for (std::size_t r = 0; r < x.rows(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) dst[r * cols + c] *= row[c];
  }
  return ok();
}

Result<std::vector<Tensor>> split_columns(const Tensor& x, std::size_t parts) {
  if (x.rank() != 2 || parts == 0 || x.cols() % parts != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "cannot split the columns of {} into {} parts",
                       shape_text(x.shape()), parts);
  }
  const std::size_t rows = x.rows(), cols = x.cols(), width = cols / parts;
  std::vector<Tensor> out;
  for (std::size_t p = 0; p < parts; ++p) {
    Tensor part({rows, width});
    float* dst = part.mutable_data();
    for (std::size_t r = 0; r < rows; ++r) {
      std::memcpy(dst + r * width, x.data() + r * cols + p * width, width * sizeof(float));
    }
    out.push_back(std::move(part));
  }
  return out;
}

Status layer_norm_in_place(Tensor& x, const Tensor& gamma, const Tensor& beta, float eps) {
  const std::size_t cols = x.cols();
  if (x.rank() == 0 || gamma.size() != cols || beta.size() != cols) {
    return make_errorf(ErrorKind::kInvalidInput, "layer norm of {} with gamma {} and beta {}",
                       shape_text(x.shape()), shape_text(gamma.shape()), shape_text(beta.shape()));
  }
  float* data = x.mutable_data();
  const float* g = gamma.data();
  const float* b = beta.data();
  for (std::size_t r = 0; r < x.rows(); ++r) {
    float* row = data + r * cols;
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) sum += row[c];
    const float mean = sum / static_cast<float>(cols);
    float squares = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) squares += (row[c] - mean) * (row[c] - mean);
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(cols) + eps);
    for (std::size_t c = 0; c < cols; ++c) row[c] = (row[c] - mean) * inv * g[c] + b[c];
  }
  return ok();
}

Result<Activation> parse_activation(std::string_view name) {
  if (name == "gelu") return Activation::kGelu;
  if (name == "quick_gelu") return Activation::kQuickGelu;
  if (name == "relu") return Activation::kRelu;
  return make_errorf(ErrorKind::kInvalidInput, "unsupported activation \"{}\"", name);
}

void activate_in_place(Tensor& x, Activation activation) {
  float* data = x.mutable_data();
  const std::size_t n = x.size();
  switch (activation) {
    case Activation::kGelu:
      kernels().gelu(data, n);
      break;
    case Activation::kQuickGelu:
      kernels().quick_gelu(data, n);
      break;
    case Activation::kRelu:
      for (std::size_t i = 0; i < n; ++i) data[i] = std::max(data[i], 0.0f);
      break;
  }
}

void softmax_rows_in_place(Tensor& x) {
  if (x.empty()) return;
  float* data = x.mutable_data();
  const std::size_t cols = x.cols();
  for (std::size_t r = 0; r < x.rows(); ++r) {
    float* row = data + r * cols;
    const float max = *std::max_element(row, row + cols);
    if (max == -std::numeric_limits<float>::infinity()) {
      // Every entry hidden: nothing to attend to.
      std::fill(row, row + cols, 0.0f);
      continue;
    }
    const float inv = 1.0f / kernels().exp_shifted(row, cols, max);
    for (std::size_t c = 0; c < cols; ++c) row[c] *= inv;
  }
}

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, std::size_t heads,
                         const AttentionMask& mask) {
  ZARVO_TRY(expect_rank(q, 2, "attention queries"));
  ZARVO_TRY(expect_rank(k, 2, "attention keys"));
  ZARVO_TRY(expect_rank(v, 2, "attention values"));
  const std::size_t width = q.dim(1);
  const std::size_t nq = q.dim(0);
  const std::size_t nk = k.dim(0);
  if (k.dim(1) != width || v.shape() != k.shape() || heads == 0 || width % heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "attention of queries {}, keys {}, values {} over {} heads",
                       shape_text(q.shape()), shape_text(k.shape()), shape_text(v.shape()), heads);
  }
  if (!mask.key_padding.empty() && mask.key_padding.size() != nk) {
    return make_errorf(ErrorKind::kInvalidInput, "attention mask of {} entries for {} keys",
                       mask.key_padding.size(), nk);
  }
  if (mask.causal && nq > nk) {
    return make_errorf(ErrorKind::kInvalidInput, "causal attention of {} queries over {} keys", nq, nk);
  }
  const std::size_t dh = width / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  constexpr float kHidden = -std::numeric_limits<float>::infinity();
  Tensor out({nq, width});
  Tensor scores({nq, nk});
  for (std::size_t h = 0; h < heads; ++h) {
    float* s = scores.mutable_data();
    sgemm(Transpose::kNo, Transpose::kYes, nq, nk, dh, scale, q.data() + h * dh, width,
          k.data() + h * dh, width, 0.0f, s, nk);
    if (!mask.key_padding.empty() || mask.causal) {
      for (std::size_t i = 0; i < nq; ++i) {
        const std::size_t visible = mask.causal ? i + (nk - nq) + 1 : nk;
        for (std::size_t j = 0; j < nk; ++j) {
          if (j >= visible || (!mask.key_padding.empty() && mask.key_padding[j] == 0)) s[i * nk + j] = kHidden;
        }
      }
    }
    softmax_rows_in_place(scores);
    sgemm(Transpose::kNo, Transpose::kNo, nq, dh, nk, 1.0f, scores.data(), nk, v.data() + h * dh,
          width, 0.0f, out.mutable_data() + h * dh, width);
  }
  return out;
}

Result<Tensor> embedding(const Tensor& table, std::span<const std::uint32_t> ids, std::string_view what) {
  ZARVO_TRY(expect_rank(table, 2, what));
  const std::size_t entries = table.dim(0);
  const std::size_t width = table.dim(1);
  Tensor out({ids.size(), width});
  float* dst = out.mutable_data();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= entries) {
      return make_errorf(ErrorKind::kInvalidInput, "{} id {} at position {} is not below the table size {}",
                         what, ids[i], i, entries);
    }
    std::memcpy(dst + i * width, table.data() + static_cast<std::size_t>(ids[i]) * width,
                width * sizeof(float));
  }
  return out;
}

Result<Tensor> conv1d(const Tensor& input, const Tensor& weight, const Tensor* bias,
                      std::size_t stride, std::size_t padding) {
  ZARVO_TRY(expect_rank(input, 2, "conv1d input"));
  ZARVO_TRY(expect_rank(weight, 3, "conv1d weight"));
  const std::size_t cin = input.dim(0), time = input.dim(1);
  const std::size_t cout = weight.dim(0), kernel = weight.dim(2);
  if (weight.dim(1) != cin || stride == 0 || kernel == 0 || time + 2 * padding < kernel) {
    return make_errorf(ErrorKind::kInvalidInput, "conv1d of {} with weight {}, stride {}, padding {}",
                       shape_text(input.shape()), shape_text(weight.shape()), stride, padding);
  }
  ZARVO_TRY(expect_bias(bias, cout, "conv1d"));
  const std::size_t tout = (time + 2 * padding - kernel) / stride + 1;
  // im2col: one row per (input channel, tap), one column per output step, so
  // the convolution is one GEMM with the weight viewed as [cout, cin·kernel].
  Tensor columns({cin * kernel, tout});
  float* col = columns.mutable_data();
  const float* src = input.data();
  for (std::size_t c = 0; c < cin; ++c) {
    for (std::size_t t = 0; t < kernel; ++t) {
      float* row = col + (c * kernel + t) * tout;
      for (std::size_t o = 0; o < tout; ++o) {
        const std::size_t pos = o * stride + t;  // in padded coordinates
        row[o] = (pos < padding || pos - padding >= time) ? 0.0f : src[c * time + pos - padding];
      }
    }
  }
  Tensor out({cout, tout});
  float* dst = out.mutable_data();
  float beta = 0.0f;
  if (bias != nullptr) {
    for (std::size_t c = 0; c < cout; ++c) std::fill(dst + c * tout, dst + (c + 1) * tout, (*bias)[c]);
    beta = 1.0f;
  }
  sgemm(Transpose::kNo, Transpose::kNo, cout, tout, cin * kernel, 1.0f, weight.data(), cin * kernel,
        col, tout, beta, dst, tout);
  return out;
}

Result<Tensor> patch_embedding(const Tensor& image, const Tensor& weight, const Tensor* bias) {
  ZARVO_TRY(expect_rank(image, 3, "patch embedding image"));
  ZARVO_TRY(expect_rank(weight, 4, "patch embedding weight"));
  const std::size_t channels = image.dim(0), height = image.dim(1), width = image.dim(2);
  const std::size_t dout = weight.dim(0), patch = weight.dim(2);
  if (weight.dim(1) != channels || weight.dim(3) != patch || patch == 0 || height % patch != 0 ||
      width % patch != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "patch embedding of image {} with weight {}",
                       shape_text(image.shape()), shape_text(weight.shape()));
  }
  ZARVO_TRY(expect_bias(bias, dout, "patch embedding"));
  const std::size_t ph = height / patch, pw = width / patch, patches = ph * pw;
  const std::size_t row_len = channels * patch * patch;
  // One row per patch in the weight's (channel, y, x) order.
  Tensor rows({patches, row_len});
  float* dst = rows.mutable_data();
  const float* src = image.data();
  for (std::size_t py = 0; py < ph; ++py) {
    for (std::size_t px = 0; px < pw; ++px) {
      float* row = dst + (py * pw + px) * row_len;
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t y = 0; y < patch; ++y) {
          const float* line = src + (c * height + py * patch + y) * width + px * patch;
          std::memcpy(row + (c * patch + y) * patch, line, patch * sizeof(float));
        }
      }
    }
  }
  ZARVO_ASSIGN_OR_RETURN(Tensor flat, weight.reshaped({dout, row_len}));
  return linear(rows, flat, bias);
}

Tensor transpose2d(const Tensor& x) {
  const std::size_t r = x.rank() == 2 ? x.dim(0) : x.rows();
  const std::size_t c = x.cols();
  Tensor out({c, r});
  float* dst = out.mutable_data();
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) dst[j * r + i] = x[i * c + j];
  }
  return out;
}

}  // namespace zarvo::ai::tensor
