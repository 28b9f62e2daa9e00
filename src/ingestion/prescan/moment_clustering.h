// Prescan candidate clustering: nearby worthwhile scored samples between two
// cuts are grouped, each group is scored, and a group that is convincing
// enough yields up to three provisional candidates ("shot", "moment",
// "keeper"); a group that a cut opened yields its "shot" in any case. Also
// resolves the prescan's tuning knobs from the bench overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/prescan/compressed_cuts.h"
#include "ingestion/scene_map/prescan_scored_sample.h"
#include "records/records.h"
#include "records/run_records.h"

namespace zarvo::ingestion::prescan {

using scene_map::PrescanReasonKind;
using scene_map::PrescanScoredSample;

// The most "moment" and "keeper" rows one video keeps.
inline constexpr std::size_t kMaxPrescanCandidates = 12;

struct MomentPrescanKnobs {
  double cluster_max_gap_seconds = 2.5;
  double cluster_span_min_seconds = 1.0;
  double cluster_span_full_seconds = 7.5;
  float sample_score_threshold = 0.52f;
  float cluster_score_floor = 0.52f;
  float cluster_confidence_threshold = 0.56f;
  friend bool operator==(const MomentPrescanKnobs&, const MomentPrescanKnobs&) = default;
};

MomentPrescanKnobs resolve_moment_prescan_knobs(
    const std::optional<records::VisualSearchBenchOverrides>& overrides);

// "first-frame" ... "decode-recovery"; the penalty a cluster holding such a
// sample takes.
std::string_view prescan_reason_label(std::uint8_t reason_kind);
float prescan_reason_penalty(std::uint8_t reason_kind);

// Candidates ordered by start time (ties: higher novelty first); `video_id`
// is left empty for the caller. `cuts` are the shot cuts of the run's
// stream read: no group reaches across one, and every cut after the
// video's start has exactly one "shot", starting at it and naming it; no
// "shot" lies elsewhere. At most 12 moments and keepers are kept, the
// best-scored ones.
std::vector<records::VisualMomentCandidate> cluster_prescan_samples_with_knobs(
    const std::vector<PrescanScoredSample>& samples, std::span<const CompressedDomainCut> cuts,
    const MomentPrescanKnobs& knobs, double duration);

struct CandidateScores {
  double boundary = 0;
  double keeper = 0;
  double stability = 0;
  double residual_motion = 0;
  double blur_penalty = 0;
  double exposure_penalty = 0;
  double packet_surprise = 0;
  double novelty = 0;
};

// Appends one provisional candidate with a fresh id.
void push_candidate(std::vector<records::VisualMomentCandidate>& candidates, std::string_view kind,
                    std::optional<std::uint64_t> cut_frame_index, std::size_t sample_count,
                    double start, double end, const CandidateScores& scores, std::string metadata_json);

}  // namespace zarvo::ingestion::prescan
