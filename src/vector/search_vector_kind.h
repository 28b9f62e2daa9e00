// The calibration family of a vector table; it picks the distance of queries
// and indexes: squared Euclidean for L2Linear, dot product for the others.
#pragma once

#include <cstdint>

#include "vector/store/index_params.h"

namespace zarvo::vector {

enum class SearchVectorKind : std::uint8_t { L2Linear, DotNarrow, DotWide };

inline store::DistanceType distance_type_for(SearchVectorKind kind) {
  return kind == SearchVectorKind::L2Linear ? store::DistanceType::kL2 : store::DistanceType::kDot;
}

}  // namespace zarvo::vector
