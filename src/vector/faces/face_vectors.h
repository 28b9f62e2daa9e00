// The vector and quality arithmetic that face tracks and identity prototypes
// share: unit vectors, cosine similarity, the quality of one detected face,
// and the JSON text embeddings are kept in inside the library database.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::vector {

// The float32 machine epsilon: sums of squares at or below it count as zero.
inline constexpr float kFaceEpsilon = 1.1920929e-7f;

// None for an empty or all-but-zero vector.
std::optional<std::vector<float>> normalize_embedding(std::span<const float> embedding);

// None when the lengths differ, a vector is empty or near zero; else in [-1, 1].
std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b);

// Size, aspect and confidence of a detection in [0, 1]; without a usable
// box ([x, y, width, height]) the clamped confidence (0.5 when absent).
float quality_from_metadata(const std::optional<std::string>& bounding_box,
                            std::optional<double> confidence);

// "[0.25,-0.5,0.8]": the shortest float32 digits, no blanks. A value that is
// not finite has no JSON number and fails.
Result<std::string> embedding_text(std::span<const float> embedding);

// The unit vector of an embedding text; none for text that is not a JSON
// array of numbers, an empty array or an all-zero one.
std::optional<std::vector<float>> parse_prototype_embedding(std::string_view text);

}  // namespace zarvo::vector
