/*
 * A source size and a chosen mode are turned into a profile with its prefilter interval, and
 * profiles and modes are converted to and from their names. A mode chosen by name fixes the
 * profile, while the automatic mode goes on to the size thresholds. Writing and parsing share one
 * name table per enum, so both directions change together.
 */
#include "ingestion/scene_map/scene_map_indexing_profile.h"

#include <array>

#include "base/enum_text.h"

namespace zarvo::ingestion::scene_map {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// "Auto" appears only in the mode table: it is a way of choosing and never a resulting profile.
constexpr std::array<std::string_view, 4> kProfileNames = {"Compact", "Balanced", "Efficient",
                                                           "Extreme"};
constexpr std::array<std::string_view, 5> kModeNames = {"Compact", "Balanced", "Efficient",
                                                        "Extreme", "Auto"};

// The Balanced profile widens its interval once sources pass 100 GiB, also
// when Balanced was chosen by name.
std::uint32_t balanced_chunk_seconds(std::uint64_t size) { return size <= 100 * kGiB ? 3 : 6; }

// Fields other than these two keep the defaults of IndexingProfileSettings.
IndexingProfileSettings settings(IndexingProfile profile, std::uint32_t chunk_seconds) {
  IndexingProfileSettings out;
  out.profile = profile;
  out.prefilter_chunk_seconds = chunk_seconds;
  return out;
}

}  // namespace

IndexingProfileSettings select_indexing_profile(std::uint64_t size, IndexingProfileMode mode) {
  switch (mode) {
    case IndexingProfileMode::kCompact: return settings(IndexingProfile::kCompact, 2);
    case IndexingProfileMode::kBalanced:
      return settings(IndexingProfile::kBalanced, balanced_chunk_seconds(size));
    case IndexingProfileMode::kEfficient: return settings(IndexingProfile::kEfficient, 10);
    case IndexingProfileMode::kExtreme: return settings(IndexingProfile::kExtreme, 16);
    // Leaving the switch leads to the size thresholds; the named modes have already returned.
    case IndexingProfileMode::kAuto: break;
  }
  // Upper bounds are inclusive and tested in ascending order. Exactly 10 GiB is Compact, 50 GiB is
  // Balanced at 3 s, 500 GiB is Balanced at 6 s, 2 TiB is Efficient and 20 TiB is Extreme.
  if (size <= 10 * kGiB) return settings(IndexingProfile::kCompact, 2);
  if (size <= kTiB) return settings(IndexingProfile::kBalanced, balanced_chunk_seconds(size));
  if (size <= 10 * kTiB) return settings(IndexingProfile::kEfficient, 10);
  return settings(IndexingProfile::kExtreme, 16);
}

std::string_view indexing_profile_name(IndexingProfile profile) {
  return base::text_of_enum(profile, kProfileNames);
}

std::string_view indexing_profile_mode_name(IndexingProfileMode mode) {
  return base::text_of_enum(mode, kModeNames);
}

Result<IndexingProfile> parse_indexing_profile(std::string_view text) {
  return base::parse_exact<IndexingProfile>(text, kProfileNames, "IndexingProfile");
}

Result<IndexingProfileMode> parse_indexing_profile_mode(std::string_view text) {
  return base::parse_exact<IndexingProfileMode>(text, kModeNames, "IndexingProfileMode");
}

}  // namespace zarvo::ingestion::scene_map
