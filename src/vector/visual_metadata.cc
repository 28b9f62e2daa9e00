#include "vector/visual_metadata.h"

namespace zarvo::vector {

std::string_view coverage_tier_text(VisualSearchCoverageTier tier) {
  return tier == VisualSearchCoverageTier::kCanonical ? "canonical" : "dense";
}

std::string_view anchor_kind_text(VisualSearchAnchorKind kind) {
  switch (kind) {
    case VisualSearchAnchorKind::kCanonicalMoment: return "canonical_moment";
    case VisualSearchAnchorKind::kSparseCadence: return "sparse_cadence";
    case VisualSearchAnchorKind::kDenseRefinement: return "dense_refinement";
  }
  return "dense_refinement";
}

std::optional<VisualSearchCoverageTier> coverage_tier_from_text(std::string_view text) {
  if (text == "canonical") return VisualSearchCoverageTier::kCanonical;
  if (text == "dense") return VisualSearchCoverageTier::kDense;
  return std::nullopt;
}

std::optional<VisualSearchAnchorKind> anchor_kind_from_text(std::string_view text) {
  for (auto kind : {VisualSearchAnchorKind::kCanonicalMoment, VisualSearchAnchorKind::kSparseCadence,
                    VisualSearchAnchorKind::kDenseRefinement}) {
    if (anchor_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

}  // namespace zarvo::vector
