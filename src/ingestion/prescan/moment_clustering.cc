#include "ingestion/prescan/moment_clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/float_order.h"
#include "base/json/float_format.h"
#include "base/uuid.h"
#include "ingestion/scene_map/scene_map_routing.h"

namespace zarvo::ingestion::prescan {
namespace {

constexpr float kKeeperFloor = 0.52f;

// A sample time and a cut time are the same value when the sample was taken
// at the cut; the slack only absorbs rounding on the way.
constexpr double kCutTimeSlack = 1e-6;

// How long a shot row of a cut without a sample of its own lasts: the
// neighbourhood a sample away from every cut stands for.
constexpr double kLoneShotSeconds = 0.85;

// The most a candidate whose pictures all show nothing (black, white, a flat
// colour, a view whose lights went out) may score: below the least a row the
// user is shown needs (the "needs_review" bucket starts at 0.45), so that
// however long and steady it holds, the dark is never a highlight, and every
// lit picture of the video that is a candidate at all ranks above it.
constexpr double kNothingShownScore = 0.3;

CandidateScores of_nothing_shown(CandidateScores scores) {
  scores.boundary = std::fmin(scores.boundary, kNothingShownScore);
  scores.keeper = std::fmin(scores.keeper, kNothingShownScore);
  scores.novelty = std::fmin(scores.novelty, kNothingShownScore);
  return scores;
}

struct GroupMember {
  const PrescanScoredSample* sample;
  std::size_t position;  // in the input list, the atlas index
};

// Where a group may lie: between the cut before it and the cut after it. A
// group opened by the cut before it owns that cut.
struct GroupBounds {
  const CompressedDomainCut* opening = nullptr;
  double floor = 0;  // the cut before the group, or the video's start
  std::optional<double> ceiling;  // the cut after the group
};

// The cuts that can bound a group, in time order. A cut at the video's
// start separates nothing from anything.
std::vector<const CompressedDomainCut*> bounding_cuts(std::span<const CompressedDomainCut> cuts) {
  std::vector<const CompressedDomainCut*> out;
  for (const auto& c : cuts) {
    if (std::isfinite(c.timestamp_seconds) && c.timestamp_seconds > kCutTimeSlack) out.push_back(&c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return a->timestamp_seconds < b->timestamp_seconds; });
  return out;
}

// How many of the cuts lie at or before `t`: the stretch between cuts that
// a sample at `t` belongs to.
std::size_t stretch_of(const std::vector<const CompressedDomainCut*>& cuts, double t) {
  const auto after = std::upper_bound(cuts.begin(), cuts.end(), t + kCutTimeSlack,
                                      [](double x, const auto* c) { return x < c->timestamp_seconds; });
  return static_cast<std::size_t>(after - cuts.begin());
}

// The value a JSON tree holds for a 32-bit score, so it prints its f32 digits.
double f32_json(float x) { return json::f32_to_json_double(x); }

float span_bonus(double span, const MomentPrescanKnobs& knobs) {
  if (!(span > 0)) return 0;
  const double x = std::clamp((span - knobs.cluster_span_min_seconds) /
                                  (knobs.cluster_span_full_seconds - knobs.cluster_span_min_seconds),
                              0.0, 1.0);
  return static_cast<float>((3.0 - 2.0 * x) * x * x * 0.38);
}

std::string reason_text(const std::vector<GroupMember>& group) {
  std::vector<std::pair<std::uint8_t, std::size_t>> counts;
  for (const auto& m : group) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == m.sample->reason_kind; });
    if (it == counts.end()) {
      counts.emplace_back(m.sample->reason_kind, 1);
    } else {
      ++it->second;
    }
  }
  std::string out;
  for (const auto& [kind, count] : counts) {
    if (!out.empty()) out += " + ";
    out += prescan_reason_label(kind);
    if (count > 1) out += " x " + std::to_string(count);
  }
  return out;
}

// Where in [start, end] a group's keeper may lie: all of it, unless some of
// its samples show nothing (the lights out for minutes of one take), then
// the longest run of its samples that show the view, so that the part kept
// is a picture and not the dark between two. A group that shows nothing
// anywhere keeps all of it (its scores say it is no highlight).
std::pair<double, double> shown_stretch(const std::vector<GroupMember>& group, double start, double end) {
  std::optional<std::pair<double, double>> longest;
  std::optional<std::pair<double, double>> run;
  bool any_dark = false;
  for (const auto& m : group) {
    const PrescanScoredSample& s = *m.sample;
    if (s.shows_nothing) {
      any_dark = true;
      run.reset();
      continue;
    }
    const double from = std::fmax(start, s.timestamp_seconds - s.window_seconds);
    const double to = std::fmin(end, s.timestamp_seconds + s.window_seconds);
    if (!run) {
      run = std::pair{from, to};
    } else {
      run->second = std::fmax(run->second, to);
    }
    if (!longest || run->second - run->first > longest->second - longest->first) longest = run;
  }
  if (!any_dark || !longest || !(longest->second > longest->first)) return {start, end};
  return *longest;
}

void emit_group(const std::vector<GroupMember>& group, const GroupBounds& bounds, const MomentPrescanKnobs& knobs,
                double duration, std::vector<records::VisualMomentCandidate>& out) {
  const PrescanScoredSample& first = *group.front().sample;
  const PrescanScoredSample& last = *group.back().sample;
  const float n = static_cast<float>(group.size());

  // A sample's neighbourhood stops at the cuts around its group: what lies
  // across a cut is another shot.
  const double start = bounds.opening != nullptr
                           ? bounds.opening->timestamp_seconds
                           : std::fmax(first.timestamp_seconds - first.window_seconds, bounds.floor);
  double end = std::fmin(last.timestamp_seconds + last.window_seconds,
                         std::fmax(last.timestamp_seconds + 0.5, duration));
  // The last sample may sit at the video's end; its neighbourhood does not
  // reach past it.
  if (duration > 0) end = std::fmin(end, duration);
  if (bounds.ceiling) end = std::fmin(end, *bounds.ceiling);
  float peak_boundary = 0;
  float packet_surprise = 0;
  float score_sum = 0;
  float motion_sum = 0;
  float stillness_sum = 0;
  bool low_variance = false;
  bool black = false;
  bool nothing_shown = true;
  float reason_penalty = 0;
  // The candidates of a group name the cut they start at, not one that
  // merely lies near a sample (the next cut lies near the group's last).
  std::optional<std::uint64_t> cut_index;
  if (bounds.opening != nullptr) cut_index = bounds.opening->packet_index;
  const PrescanScoredSample* representative = nullptr;
  nlohmann::json timestamps = nlohmann::json::array();
  nlohmann::json indices = nlohmann::json::array();
  for (const auto& m : group) {
    const PrescanScoredSample& s = *m.sample;
    peak_boundary = std::fmax(peak_boundary, s.boundary_strength);
    packet_surprise = std::fmax(packet_surprise, s.packet_surprise);
    score_sum += s.score;
    motion_sum += s.motion_strength;
    stillness_sum += 1.0f - s.motion_strength;
    low_variance |= s.reason_kind == static_cast<std::uint8_t>(PrescanReasonKind::kLowVariance);
    black |= s.reason_kind == static_cast<std::uint8_t>(PrescanReasonKind::kBlackFrame);
    nothing_shown = nothing_shown && s.shows_nothing;
    reason_penalty = std::fmax(reason_penalty, prescan_reason_penalty(s.reason_kind));
    if (representative == nullptr || !(s.score < representative->score)) representative = &s;
    timestamps.push_back(s.timestamp_seconds);
    indices.push_back(m.position);
  }
  const float keeper = std::clamp(0.62f * (score_sum / n) + span_bonus(last.timestamp_seconds -
                                                                           first.timestamp_seconds,
                                                                       knobs),
                                  0.0f, 1.0f);
  const float residual_motion = motion_sum / n;
  const float stability = stillness_sum / n;
  const float blur_penalty = low_variance ? 0.18f : 0.0f;
  const float exposure_penalty = black ? 0.24f : 0.0f;
  const float raw = 0.48f * keeper + 0.22f * peak_boundary + 0.2f * stability +
                    0.1f * packet_surprise - blur_penalty - exposure_penalty - reason_penalty;
  const float confidence = std::clamp(raw, 0.0f, 1.0f);
  // Confidence rewards a group whose pictures hold for seconds. A shot at a
  // detected cut rests on the cut itself: a short shot ends at the next cut
  // before its group could earn that (a lone sample at a cut scores 0.45).
  const bool convincing = !(knobs.cluster_confidence_threshold > confidence);
  if (!convincing && bounds.opening == nullptr) return;

  const std::string reason = reason_text(group);
  auto metadata = [&](std::string_view kind, bool with_peak) {
    nlohmann::json meta = {{"kind", kind},
                           {"boundaryScore", f32_json(peak_boundary)},
                           {"keeperScore", f32_json(keeper)},
                           {"sourceTimestamps", timestamps},
                           {"atlasIndices", indices},
                           {"reason", reason}};
    if (with_peak) meta["peakScore"] = f32_json(representative->score);
    return scene_map::candidate_metadata_dump(meta);
  };
  auto scored = [&](const CandidateScores& scores) { return nothing_shown ? of_nothing_shown(scores) : scores; };
  CandidateScores base;
  base.keeper = keeper;
  base.stability = stability;
  base.residual_motion = residual_motion;
  base.blur_penalty = blur_penalty;
  base.exposure_penalty = exposure_penalty;
  base.packet_surprise = packet_surprise;

  // A shot begins at a cut, and only there: the cuts are the one judge of
  // where a shot starts (a group's own boundary strength without a cut is a
  // pan, a flash or shake seen between two samples).
  if (bounds.opening != nullptr) {
    CandidateScores shot = base;
    shot.boundary = std::fmax(representative->boundary_strength, peak_boundary);
    shot.novelty = std::fmax(representative->score, raw);
    push_candidate(out, "shot", cut_index, group.size(), start,
                   std::fmin(start + representative->window_seconds, end), scored(shot), metadata("shot", true));
  }
  if (!convincing) return;
  const double span = std::fmax(end - start, 0.0);
  if (span >= 0.5) {
    CandidateScores moment = base;
    moment.boundary = peak_boundary;
    moment.novelty = raw;
    push_candidate(out, "moment", cut_index, group.size(), start, end, scored(moment),
                   metadata("moment", false));
  }
  if (keeper >= kKeeperFloor) {
    CandidateScores kept = base;
    kept.boundary = 0.6f * peak_boundary;
    kept.stability = std::fmax(keeper, stability);
    kept.novelty = std::fmax(keeper, raw);
    const auto [kept_from, kept_to] = shown_stretch(group, start, end);
    const double kept_span = kept_to - kept_from;
    const double keeper_start = std::fmin(kept_to, kept_from + 0.15 * kept_span);
    const double keeper_end = std::fmax(keeper_start + 0.1, kept_to - 0.15 * kept_span);
    push_candidate(out, "keeper", cut_index, group.size(), keeper_start, keeper_end, scored(kept),
                   metadata("keeper", false));
  }
}

// A cut whose own samples were all passed over (a short shot of black, a
// dedupe run) still starts a shot: every cut gets its "shot", scored by the
// first sample taken after it in its stretch.
void add_missing_shots(const std::vector<PrescanScoredSample>& samples,
                       const std::vector<const CompressedDomainCut*>& bounding, double duration,
                       std::vector<records::VisualMomentCandidate>& out) {
  for (std::size_t k = 0; k < bounding.size(); ++k) {
    const CompressedDomainCut& cut = *bounding[k];
    const auto index = static_cast<std::int64_t>(cut.packet_index);
    const bool has_shot = std::any_of(out.begin(), out.end(), [&](const auto& c) {
      return c.candidate_kind == "shot" && c.source_cut_frame_index == index;
    });
    if (has_shot) continue;
    const double next = k + 1 < bounding.size() ? bounding[k + 1]->timestamp_seconds
                                                 : std::numeric_limits<double>::infinity();
    const PrescanScoredSample* first = nullptr;
    std::size_t position = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double t = samples[i].timestamp_seconds;
      if (t + kCutTimeSlack >= cut.timestamp_seconds && t + kCutTimeSlack < next) {
        first = &samples[i];
        position = i;
        break;
      }
    }
    CandidateScores scores;
    double window = kLoneShotSeconds;
    // Without a sample there is no reason a frame was taken: the row says
    // only what it is. A placeholder reason would be read as a description.
    nlohmann::json meta = {{"kind", "shot"}};
    if (first != nullptr) {
      scores.boundary = first->boundary_strength;
      scores.keeper = first->score;
      scores.stability = 1.0 - first->motion_strength;
      scores.residual_motion = first->motion_strength;
      scores.packet_surprise = first->packet_surprise;
      scores.novelty = first->score;
      window = first->window_seconds;
      meta = {{"kind", "shot"},
              {"boundaryScore", f32_json(first->boundary_strength)},
              {"keeperScore", f32_json(first->score)},
              {"sourceTimestamps", {first->timestamp_seconds}},
              {"atlasIndices", {position}},
              {"reason", std::string(prescan_reason_label(first->reason_kind))},
              {"peakScore", f32_json(first->score)}};
    }
    double end = std::fmin(cut.timestamp_seconds + std::fmax(window, kCutTimeSlack), next);
    if (duration > 0) end = std::fmin(end, std::fmax(duration, cut.timestamp_seconds));
    push_candidate(out, "shot", cut.packet_index, first != nullptr ? 1 : 0, cut.timestamp_seconds, end,
                   first != nullptr && first->shows_nothing ? of_nothing_shown(scores) : scores,
                   scene_map::candidate_metadata_dump(meta));
  }
}

// The row cap bounds what a user is shown as highlights, so it keeps the
// best-scored moments and keepers wherever they lie; shots are the cuts
// themselves and are never capped (an hour of footage has more cuts than
// the cap, and keeping the earliest rows left its second half without one).
void keep_best_moments(std::vector<records::VisualMomentCandidate>& out) {
  std::vector<records::VisualMomentCandidate> shots;
  std::vector<records::VisualMomentCandidate> others;
  for (auto& c : out) (c.candidate_kind == "shot" ? shots : others).push_back(std::move(c));
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
    return base::compare_descending_nan_last(a.novelty_score, b.novelty_score) < 0;
  });
  if (others.size() > kMaxPrescanCandidates) others.resize(kMaxPrescanCandidates);
  out = std::move(shots);
  for (auto& c : others) out.push_back(std::move(c));
}

}  // namespace

MomentPrescanKnobs resolve_moment_prescan_knobs(
    const std::optional<records::VisualSearchBenchOverrides>& overrides) {
  MomentPrescanKnobs knobs;
  if (!overrides) return knobs;
  const auto& o = *overrides;
  if (o.prescan_cluster_max_gap_seconds) {
    knobs.cluster_max_gap_seconds = std::fmax(*o.prescan_cluster_max_gap_seconds, 0.1);
  }
  if (o.prescan_cluster_span_min_seconds) {
    knobs.cluster_span_min_seconds = std::fmax(*o.prescan_cluster_span_min_seconds, 0.1);
  }
  if (o.prescan_cluster_span_full_seconds) {
    // fmax turns a NaN override into the floor itself.
    knobs.cluster_span_full_seconds =
        std::fmax(*o.prescan_cluster_span_full_seconds, knobs.cluster_span_min_seconds + 0.1);
  }
  if (o.prescan_sample_score_threshold) {
    knobs.sample_score_threshold = std::clamp(*o.prescan_sample_score_threshold, 0.0f, 1.0f);
  }
  if (o.prescan_cluster_score_floor) {
    knobs.cluster_score_floor = std::clamp(*o.prescan_cluster_score_floor, 0.0f, 1.0f);
  }
  if (o.prescan_cluster_confidence_threshold) {
    knobs.cluster_confidence_threshold =
        std::clamp(*o.prescan_cluster_confidence_threshold, 0.0f, 1.0f);
  }
  return knobs;
}

std::string_view prescan_reason_label(std::uint8_t kind) {
  const auto& labels = scene_map::kPrescanReasonLabels;
  return kind < labels.size() ? labels[kind] : "selected";
}

float prescan_reason_penalty(std::uint8_t kind) {
  switch (static_cast<PrescanReasonKind>(kind)) {
    case PrescanReasonKind::kBlackFrame: return 0.24f;
    case PrescanReasonKind::kLowVariance: return 0.18f;
    case PrescanReasonKind::kDedupe: return 0.12f;
    case PrescanReasonKind::kDecodeRecovery: return 0.06f;
    default: return 0.0f;
  }
}

void push_candidate(std::vector<records::VisualMomentCandidate>& candidates, std::string_view kind,
                    std::optional<std::uint64_t> cut_frame_index, std::size_t sample_count,
                    double start, double end, const CandidateScores& scores, std::string metadata_json) {
  records::VisualMomentCandidate c;
  c.id = base::uuid_v4();
  c.candidate_kind = std::string(kind);
  c.start_time = start;
  c.end_time = end;
  c.boundary_score = scores.boundary;
  c.keeper_score = scores.keeper;
  c.stability_score = scores.stability;
  c.residual_motion_score = scores.residual_motion;
  c.blur_penalty = scores.blur_penalty;
  c.exposure_penalty = scores.exposure_penalty;
  c.packet_surprise = scores.packet_surprise;
  c.novelty_score = scores.novelty;
  if (cut_frame_index) c.source_cut_frame_index = static_cast<std::int64_t>(*cut_frame_index);
  c.source_frame_count = static_cast<std::int64_t>(sample_count);
  c.provisional = true;
  c.metadata_json = std::move(metadata_json);
  candidates.push_back(std::move(c));
}

std::vector<records::VisualMomentCandidate> cluster_prescan_samples_with_knobs(
    const std::vector<PrescanScoredSample>& samples, std::span<const CompressedDomainCut> cuts,
    const MomentPrescanKnobs& knobs, double duration) {
  const std::vector<const CompressedDomainCut*> bounding = bounding_cuts(cuts);
  std::vector<records::VisualMomentCandidate> out;
  std::vector<GroupMember> group;
  GroupBounds bounds;
  std::size_t group_stretch = 0;
  // The stretch of the last kept sample: a group is opened by a cut only
  // when nothing kept lies between that cut and the group.
  std::optional<std::size_t> previous_stretch;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const PrescanScoredSample& s = samples[i];
    if (!s.selected && s.score < knobs.cluster_score_floor) continue;
    const std::size_t stretch = stretch_of(bounding, s.timestamp_seconds);
    if (!group.empty() &&
        (stretch != group_stretch ||
         s.timestamp_seconds - group.back().sample->timestamp_seconds > knobs.cluster_max_gap_seconds)) {
      emit_group(group, bounds, knobs, duration, out);
      group.clear();
    }
    if (group.empty()) {
      group_stretch = stretch;
      bounds = GroupBounds{};
      if (stretch > 0) {
        const CompressedDomainCut* before = bounding[stretch - 1];
        bounds.floor = before->timestamp_seconds;
        // The cut's own samples may not have been kept; one within a
        // group's gap of it still starts at it.
        if ((!previous_stretch || *previous_stretch < stretch) &&
            s.timestamp_seconds - before->timestamp_seconds <= knobs.cluster_max_gap_seconds) {
          bounds.opening = before;
        }
      }
      if (stretch < bounding.size()) bounds.ceiling = bounding[stretch]->timestamp_seconds;
    }
    group.push_back({&s, i});
    previous_stretch = stretch;
  }
  if (!group.empty()) emit_group(group, bounds, knobs, duration, out);
  add_missing_shots(samples, bounding, duration, out);
  keep_best_moments(out);

  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const int by_start = base::compare_ascending_nan_last(a.start_time, b.start_time);
    if (by_start != 0) return by_start < 0;
    return base::compare_descending_nan_last(a.novelty_score, b.novelty_score) < 0;
  });
  return out;
}

}  // namespace zarvo::ingestion::prescan
