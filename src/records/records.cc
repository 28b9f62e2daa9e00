/*
 * Maps the search coverage and anchor enums to their stored texts and back, with one table per
 * enum serving both directions.
 */
#include "records/records.h"

#include <array>

#include "base/enum_text.h"

namespace zarvo::records {
namespace {

// Entries must follow the enumerator order, since the position links text and value: kDense is 1
// and pairs with "dense". A new enumerator needs its text at the same position.
constexpr std::array<std::string_view, 2> kTiers = {"canonical", "dense"};
constexpr std::array<std::string_view, 3> kAnchors = {"canonical_moment", "sparse_cadence",
                                                       "dense_refinement"};

}  // namespace

std::string_view text_of(VisualSearchCoverageTier tier) {
  return base::text_of_enum(tier, kTiers);
}

std::string_view text_of(VisualSearchAnchorKind kind) {
  return base::text_of_enum(kind, kAnchors);
}

Result<VisualSearchCoverageTier> parse_coverage_tier(std::string_view text) {
  return base::parse_exact<VisualSearchCoverageTier>(text, kTiers, "VisualSearchCoverageTier");
}

Result<VisualSearchAnchorKind> parse_anchor_kind(std::string_view text) {
  return base::parse_exact<VisualSearchAnchorKind>(text, kAnchors, "VisualSearchAnchorKind");
}

}  // namespace zarvo::records
