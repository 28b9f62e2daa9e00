// Indexing profiles: how sparsely a video is looked at, chosen from the size
// of its source file (or named explicitly). The visual prefilter and the
// moment prescan take their sampling interval and duplicate threshold from it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace zarvo::ingestion::scene_map {

enum class IndexingProfile : std::uint8_t { kCompact, kBalanced, kEfficient, kExtreme };

// One of the profiles, or kAuto to choose by source size.
enum class IndexingProfileMode : std::uint8_t { kCompact, kBalanced, kEfficient, kExtreme, kAuto };

struct IndexingProfileSettings {
  IndexingProfile profile = IndexingProfile::kCompact;
  // Also the moment prescan's sampling interval.
  std::uint32_t prefilter_chunk_seconds = 2;
  float dedupe_similarity = 0.65f;
  bool skip_low_variance_scenes = false;
  friend bool operator==(const IndexingProfileSettings&, const IndexingProfileSettings&) = default;
};

// Pure; an unknown size is passed as 0. Every size bound is inclusive.
IndexingProfileSettings select_indexing_profile(std::uint64_t source_size_bytes,
                                                IndexingProfileMode mode);

// "Compact", "Balanced", "Efficient", "Extreme" (and "Auto" for the mode),
// exactly as written.
std::string_view indexing_profile_name(IndexingProfile profile);
std::string_view indexing_profile_mode_name(IndexingProfileMode mode);
Result<IndexingProfile> parse_indexing_profile(std::string_view text);
Result<IndexingProfileMode> parse_indexing_profile_mode(std::string_view text);

}  // namespace zarvo::ingestion::scene_map
