/*
 * Converts two enums to fixed names and back, with one table per enum serving both directions so
 * the spellings cannot drift apart.
 */
#include "ingestion/model/records.h"

#include <array>

#include "ingestion/model/enum_text.h"

namespace zarvo::ingestion::model {
namespace {

// Indexed by the enumerator's numeric value, so each entry's position must equal it; an enumerator
// without an entry would make text_of read past the end.
constexpr std::array<std::string_view, 2> kTiers = {"canonical", "dense"};
constexpr std::array<std::string_view, 3> kAnchors = {"canonical_moment", "sparse_cadence",
                                                       "dense_refinement"};

}  // namespace

std::string_view text_of(VisualSearchCoverageTier tier) {
  return kTiers[static_cast<std::size_t>(tier)];
}

std::string_view text_of(VisualSearchAnchorKind kind) {
  return kAnchors[static_cast<std::size_t>(kind)];
}

Result<VisualSearchCoverageTier> parse_coverage_tier(std::string_view text) {
  return parse_exact<VisualSearchCoverageTier>(text, kTiers, "VisualSearchCoverageTier");
}

Result<VisualSearchAnchorKind> parse_anchor_kind(std::string_view text) {
  return parse_exact<VisualSearchAnchorKind>(text, kAnchors, "VisualSearchAnchorKind");
}

}  // namespace zarvo::ingestion::model
