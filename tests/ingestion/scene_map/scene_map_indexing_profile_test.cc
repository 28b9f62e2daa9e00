// Indexing profile selection: the size bounds of the automatic mode and the
// explicit modes.
#include <gtest/gtest.h>

#include "ingestion/scene_map/scene_map_indexing_profile.h"

namespace zarvo::ingestion::scene_map {
namespace {

// The one is widened to 64 bits before the shift; a plain int could not hold the 40-bit shift
// below.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// One row holds the input size in bytes and the mode, then the profile and chunk length expected
// for them.
struct ProfileCase {
  std::uint64_t size;
  IndexingProfileMode mode;
  IndexingProfile profile;
  std::uint32_t chunk_seconds;
};

TEST(IndexingProfileTest, SizeBoundsAreInclusive) {
  // Each limit appears twice, at the bound and one byte above, so a changed comparison fails a
  // row. Balanced spans two bands: 3 s chunks up to 100 GiB, then 6 s up to 1 TiB. An explicit
  // mode fixes the profile whatever the size, but Balanced still picks its chunk length by size: 3
  // at 2 GiB, 6 at 20 TiB.
  const ProfileCase cases[] = {
      {0, IndexingProfileMode::kAuto, IndexingProfile::kCompact, 2},
      {10 * kGiB, IndexingProfileMode::kAuto, IndexingProfile::kCompact, 2},
      {10 * kGiB + 1, IndexingProfileMode::kAuto, IndexingProfile::kBalanced, 3},
      {100 * kGiB, IndexingProfileMode::kAuto, IndexingProfile::kBalanced, 3},
      {100 * kGiB + 1, IndexingProfileMode::kAuto, IndexingProfile::kBalanced, 6},
      {kTiB, IndexingProfileMode::kAuto, IndexingProfile::kBalanced, 6},
      {kTiB + 1, IndexingProfileMode::kAuto, IndexingProfile::kEfficient, 10},
      {10 * kTiB, IndexingProfileMode::kAuto, IndexingProfile::kEfficient, 10},
      {10 * kTiB + 1, IndexingProfileMode::kAuto, IndexingProfile::kExtreme, 16},
      {UINT64_MAX, IndexingProfileMode::kAuto, IndexingProfile::kExtreme, 16},
      {1 << 20, IndexingProfileMode::kExtreme, IndexingProfile::kExtreme, 16},
      {20 * kTiB, IndexingProfileMode::kCompact, IndexingProfile::kCompact, 2},
      {1 << 20, IndexingProfileMode::kEfficient, IndexingProfile::kEfficient, 10},
      {2 * kGiB, IndexingProfileMode::kBalanced, IndexingProfile::kBalanced, 3},
      {20 * kTiB, IndexingProfileMode::kBalanced, IndexingProfile::kBalanced, 6},
  };
  for (const auto& c : cases) {
    // The rows have no names, so size and mode identify a failing one.
    SCOPED_TRACE(::testing::Message() << c.size << " " << indexing_profile_mode_name(c.mode));
    const IndexingProfileSettings s = select_indexing_profile(c.size, c.mode);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.prefilter_chunk_seconds, c.chunk_seconds);
    // These two settings are the same in every row, whatever the profile.
    EXPECT_FLOAT_EQ(s.dedupe_similarity, 0.97f);
    EXPECT_FALSE(s.skip_low_variance_scenes);
  }
}

TEST(IndexingProfileTest, ProfilesReadFromTheirNames) {
  EXPECT_EQ(*parse_indexing_profile("Efficient"), IndexingProfile::kEfficient);
  // Profiles and modes have separate parsers and enums, although they share names such as
  // "Extreme".
  EXPECT_EQ(*parse_indexing_profile_mode("Auto"), IndexingProfileMode::kAuto);
  EXPECT_EQ(*parse_indexing_profile_mode("Extreme"), IndexingProfileMode::kExtreme);
  EXPECT_EQ(indexing_profile_name(IndexingProfile::kBalanced), "Balanced");
  // Names match by exact case, so the lowercase form is refused, and the message quotes the input
  // as given.
  auto bad = parse_indexing_profile("balanced");
  // This must stop the test if parsing succeeded, since there would be no error to read below.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value \"balanced\" for enum IndexingProfile");
}

}  // namespace
}  // namespace zarvo::ingestion::scene_map
