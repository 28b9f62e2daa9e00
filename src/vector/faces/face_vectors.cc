/*
 * Scales embeddings to unit length, compares them, scores single detections and turns embeddings
 * into JSON text and back. Vectors too short in length to give a direction yield no value instead
 * of a division by almost zero. Text that is read back passes through the same normalization, so a
 * parsed prototype has unit length whatever scale was written.
 */
#include "vector/faces/face_vectors.h"

#include <algorithm>
#include <cmath>

#include "base/json/float_format.h"
#include "base/json/reader.h"

namespace zarvo::vector {
namespace {

float clamp(float x, float lo, float hi) { return std::min(hi, std::max(lo, x)); }

float sum_of_squares(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

}  // namespace

std::optional<std::vector<float>> normalize_embedding(std::span<const float> embedding) {
  if (embedding.empty()) return std::nullopt;
  const float s = sum_of_squares(embedding);
  // Written as a negated "greater than" so that a NaN sum is refused too. [3, 4] has the sum 25
  // and becomes [0.6, 0.8].
  if (!(s > kFaceEpsilon)) return std::nullopt;
  const float norm = std::sqrt(s);
  std::vector<float> out(embedding.begin(), embedding.end());
  for (float& x : out) x /= norm;
  return out;
}

std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return std::nullopt;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na <= kFaceEpsilon || nb <= kFaceEpsilon) return std::nullopt;
  // Rounding can push the quotient just past 1 or -1; the clamp keeps the promised range.
  return clamp(dot / (std::sqrt(na) * std::sqrt(nb)), -1.0f, 1.0f);
}

float quality_from_metadata(const std::optional<std::string>& bounding_box,
                            std::optional<double> confidence) {
  const float c = confidence ? static_cast<float>(*confidence) : 0.5f;
  std::optional<std::vector<float>> box;
  if (bounding_box) {
    if (auto parsed = json::from_str<std::vector<float>>(*bounding_box); parsed && parsed->size() >= 4) {
      box = std::move(*parsed);
    }
  }
  if (!box) return clamp(c, 0.0f, 1.0f);
  const float w = (*box)[2];
  const float h = (*box)[3];
  // A box without height counts as square, which avoids dividing by zero.
  const float r = h > 0.0f ? w / h : 1.0f;
  const float a = r > 1.0f ? 1.0f / std::min(r, 2.0f) : std::max(r, 0.5f);
  const float z = std::min(w * h / 0.15f, 1.0f);
  // Box [0, 0, 0.3, 0.4] with confidence 0.9: r and a are 0.75, z is 0.12 / 0.15 = 0.8, and q is
  // 0.24 + 0.36 + 0.2 + 0.075 = 0.875.
  const float q = 0.3f * z + 0.4f * clamp(c, 0.0f, 1.0f) + 0.2f + 0.1f * a;
  return clamp(q, 0.0f, 1.0f);
}

Result<std::string> embedding_text(std::span<const float> embedding) {
  std::string out = "[";
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    if (!std::isfinite(embedding[i])) {
      return make_error("embedding value is not a finite number", ErrorKind::kInvalidInput);
    }
    if (i > 0) out += ',';
    out += json::format_f32(embedding[i]);
  }
  out += ']';
  return out;
}

std::optional<std::vector<float>> parse_prototype_embedding(std::string_view text) {
  auto values = json::from_str<std::vector<float>>(text);
  if (!values) return std::nullopt;
  return normalize_embedding(*values);
}

}  // namespace zarvo::vector
