/*
 * Converts coverage tiers and anchor kinds to and from their stored texts by handing each call to
 * the records functions, with a failed parse turned into an empty optional.
 */
#include "vector/visual_metadata.h"

namespace zarvo::vector {

std::string_view coverage_tier_text(VisualSearchCoverageTier tier) {
  return records::text_of(tier);
}

std::string_view anchor_kind_text(VisualSearchAnchorKind kind) {
  return records::text_of(kind);
}

std::optional<VisualSearchCoverageTier> coverage_tier_from_text(std::string_view text) {
  auto tier = records::parse_coverage_tier(text);
  if (!tier) return std::nullopt;
  return *tier;
}

std::optional<VisualSearchAnchorKind> anchor_kind_from_text(std::string_view text) {
  auto kind = records::parse_anchor_kind(text);
  if (!kind) return std::nullopt;
  return *kind;
}

}  // namespace zarvo::vector
