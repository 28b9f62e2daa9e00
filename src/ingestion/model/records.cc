#include "ingestion/model/records.h"

#include <array>

namespace zarvo::ingestion::model {
namespace {

constexpr std::array<std::string_view, 2> kTiers = {"canonical", "dense"};
constexpr std::array<std::string_view, 3> kAnchors = {"canonical_moment", "sparse_cadence",
                                                       "dense_refinement"};

template <typename E, std::size_t N>
Result<E> parse_exact(std::string_view text, const std::array<std::string_view, N>& names,
                      std::string_view enum_name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return make_errorf(ErrorKind::kParse, "invalid value \"{}\" for enum {}", text, enum_name);
}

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
