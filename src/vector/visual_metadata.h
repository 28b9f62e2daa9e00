// The visual metadata of an image-text embedding row: its coverage tier and
// anchor kind (the ingestion records' types), and the texts they are stored
// as in the vector tables.
#pragma once

#include <optional>
#include <string_view>

#include "records/records.h"

namespace zarvo::vector {

using records::VisualSearchAnchorKind;
using records::VisualSearchCoverageTier;

// "canonical", "dense"; "canonical_moment", "sparse_cadence", "dense_refinement".
std::string_view coverage_tier_text(VisualSearchCoverageTier tier);
std::string_view anchor_kind_text(VisualSearchAnchorKind kind);
// Exact, case-sensitive; any other text is nothing.
std::optional<VisualSearchCoverageTier> coverage_tier_from_text(std::string_view text);
std::optional<VisualSearchAnchorKind> anchor_kind_from_text(std::string_view text);

}  // namespace zarvo::vector
