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

// Signature similarity, 1 - mean(((a - b) / 255)^2) over the RGB bytes of
// two frames, at and above which the prefilter treats a frame as a duplicate
// of the last kept one. Measured on ffmpeg-made frames as the pipeline
// samples them (384 pixels wide, JPEG): one shot under heavy sensor noise
// 1 s apart 0.9985, a slowly changing counter 1/3 s apart 0.9962, noisy
// colour bars with a small moving box 1/3 s apart 0.9972; different shots
// 0.41 to 0.94 (test card vs colour bars 0.62, sparse cells on dark vs a
// dark fractal 0.92, a grey wall with a panel vs sparse cells on dark 0.94).
// The former 0.65 took four of those six pairs of shots for duplicates.
// Fast motion within a shot scores below 0.9 and is kept; two nearly
// featureless shots (flat grey vs grey with a panel, 0.998) cannot be told
// apart by this measure at any threshold.
inline constexpr float kDedupeSimilarity = 0.97f;

struct IndexingProfileSettings {
  IndexingProfile profile = IndexingProfile::kCompact;
  // Also the moment prescan's sampling interval.
  std::uint32_t prefilter_chunk_seconds = 2;
  float dedupe_similarity = kDedupeSimilarity;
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
