// What a vector index is built with and how a vector query measures distance:
// squared Euclidean, or dot product reported as 1 - dot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::vector::store {

enum class DistanceType { kL2, kDot };
enum class IndexKind { kIvfPq, kIvfSq };

std::string_view distance_type_name(DistanceType type);  // "l2", "dot"
std::string_view index_kind_name(IndexKind kind);        // "IVF_PQ", "IVF_SQ"

struct IndexParams {
  IndexKind kind = IndexKind::kIvfPq;
  DistanceType distance = DistanceType::kL2;
  // Absent: the square root of the row count (at least 1).
  std::optional<std::uint32_t> num_partitions;
  // IVF_PQ only; must divide the vector length.
  std::uint32_t num_sub_vectors = 32;
  std::uint32_t num_bits = 8;
  // k-means trains on at most sample_rate points per centroid.
  std::uint32_t sample_rate = 256;
  std::uint32_t max_iterations = 50;
};

// What the catalogue knows of a built index.
struct IndexInfo {
  IndexKind kind = IndexKind::kIvfPq;
  DistanceType distance = DistanceType::kL2;
  std::uint32_t num_partitions = 0;
  std::uint32_t num_sub_vectors = 0;  // 0 for IVF_SQ
  std::uint64_t indexed_rows = 0;
};

}  // namespace zarvo::vector::store
