// Turning a store distance into a calibrated score in [0, 1] per vector
// family, and sizing the candidate count each table of a search is asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vector/search_vector_kind.h"

namespace zarvo::vector {

// L2Linear maps a NaN distance to NaN; the dot kinds never give NaN.
float score_from_distance(SearchVectorKind kind, float distance);

inline constexpr std::size_t kMaxCandidatesPerTable = 256;

// min(256, max(min(256, F), 6 * max(1, ceil(1.5 * L / T)))) with L the wanted
// results, T the table count and F the allowed-id count (or L without a set).
std::size_t per_table_limit(std::size_t limit, std::size_t table_count,
                            const std::size_t* allowed_id_count);

}  // namespace zarvo::vector
