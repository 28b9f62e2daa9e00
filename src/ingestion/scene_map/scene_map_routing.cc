#include "ingestion/scene_map/scene_map_routing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/float_order.h"
#include "base/json/dump.h"
#include "base/unicode.h"
#include "ingestion/scene_map/prescan_scored_sample.h"

namespace zarvo::ingestion::scene_map {
namespace {

using records::SceneMapRouteKind;
using records::VideoMode;
using records::VisualMomentCandidate;

constexpr double kRareEventConfidence = 0.62;
constexpr std::size_t kMaxRareEvents = 8;
// A fixed camera may be knocked or re-aimed now and then; once a quarter of
// the intervals between samples show the picture shifted, it is carried or
// panned.
constexpr double kFixedCameraMovingShare = 0.25;
// A long take is most of the video in one piece: three quarters between two
// cuts. An edited video's longest shot is a small share of it.
constexpr double kLongTakeShare = 0.75;
// A slow zoom or roll starts, and may pause, below what two samples a
// second or two apart show: a still stretch of a few samples inside a
// moving shot is the move's edge, not a view held. A view held this long
// spans several samples' worth of stillness.
constexpr double kShortestFixedStretchSeconds = 5.0;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

struct ModeScore {
  VideoMode mode;
  double score;
};

struct RareSurvivor {
  const VisualMomentCandidate* source;
  double rare;
  double blob;
  double turbulence;
  double lighting;
};

VisualMomentCandidate make_rare_event_candidate(std::string_view video_id, const RareSurvivor& s,
                                                double distance, double st, double cd,
                                                VideoMode mode, double confidence) {
  const VisualMomentCandidate& src = *s.source;
  VisualMomentCandidate out = src;
  out.id = "rare:" + src.id;
  out.video_id = std::string(video_id);
  out.candidate_kind = "rare_event";
  out.start_time = std::fmax(src.start_time - 0.4, 0.0);
  out.end_time = std::fmax(out.start_time + 0.8, src.end_time + 0.4);
  out.boundary_score = std::fmax(src.boundary_score, s.blob);
  out.keeper_score = s.rare;
  out.novelty_score = std::fmax(src.novelty_score, s.rare);

  nlohmann::json meta =
      parse_candidate_metadata_object(src.metadata_json).value_or(nlohmann::json::object());
  // Without a text of its own the event has none: a placeholder would be
  // taken for a description of what the scene shows.
  const std::optional<std::string> text = candidate_metadata_text(src.metadata_json);
  meta["kind"] = "rare_event";
  meta["sourceCandidateId"] = src.id;
  if (text) {
    meta["summary"] = *text;
    meta["description"] = *text;
  }
  meta["scoreBreakdown"] = {
      {"blobScore", s.blob}, {"rareEventScore", s.rare}, {"cameraStability", st}, {"cutDensity", cd}};
  meta["boundingBox"] = nullptr;
  meta["turbulenceScore"] = s.turbulence;
  meta["localityDistanceSeconds"] = std::isinf(distance) ? 9999.0 : distance;
  meta["lightingShiftPenalty"] = s.lighting;
  meta["verifier"] = {{"state", "pending"}, {"verified", false}, {"reason", "adaptive_scene_map_v1"}};
  meta["route"] = {{"videoMode", records::json_text(mode)},
                   {"routeKind", "rare_event_finder"},
                   {"routeConfidence", confidence}};
  out.metadata_json = candidate_metadata_dump(meta);
  return out;
}

// An event lies inside one stretch of fixed camera: the one holding the
// centre of its source, to which it is cut back. None when no stretch holds
// it (the camera moved, or a cut lies there).
std::optional<VisualMomentCandidate> inside_fixed_stretch(VisualMomentCandidate event, double centre,
                                                          const CameraTakes& takes) {
  for (const auto& stretch : takes.fixed) {
    if (centre < stretch.start || centre > stretch.end) continue;
    event.start_time = std::fmax(event.start_time, stretch.start);
    event.end_time = std::fmin(event.end_time, stretch.end);
    if (!(event.end_time > event.start_time)) return std::nullopt;
    return event;
  }
  return std::nullopt;
}

std::vector<VisualMomentCandidate> screen_rare_events(std::string_view video_id,
                                                      const std::vector<VisualMomentCandidate>& candidates,
                                                      double st, double cd, VideoMode mode,
                                                      double confidence, const std::optional<CameraTakes>& takes) {
  std::vector<RareSurvivor> survivors;
  for (const auto& c : candidates) {
    if (c.candidate_kind == "rare_event") continue;
    const double turbulence = clamp01((1.0 - c.stability_score) * c.residual_motion_score);
    const double lighting = clamp01(0.35 * c.blur_penalty + 0.65 * c.exposure_penalty);
    if (turbulence > 0.38 || lighting > 0.58) continue;
    const double blob = clamp01(0.1 * c.stability_score + 0.14 * c.boundary_score +
                                0.08 * c.keeper_score + 0.24 * c.packet_surprise +
                                0.44 * c.novelty_score);
    const double rare = clamp01(0.74 * blob + 0.16 * st + 0.1 * (1.0 - cd) - 0.22 * lighting);
    if (rare < 0.45) continue;
    survivors.push_back({&c, rare, blob, turbulence, lighting});
  }
  std::stable_sort(survivors.begin(), survivors.end(), [](const auto& a, const auto& b) {
    return base::compare_descending_nan_last(a.rare, b.rare) < 0;
  });

  std::vector<VisualMomentCandidate> out;
  std::vector<double> centres;
  for (const auto& s : survivors) {
    const double centre = (s.source->start_time + s.source->end_time) / 2.0;
    double distance = std::numeric_limits<double>::infinity();
    for (double chosen : centres) distance = std::fmin(distance, std::fabs(centre - chosen));
    if (std::isfinite(distance) && distance < kRareEventLocalitySeconds) continue;
    VisualMomentCandidate event = make_rare_event_candidate(video_id, s, distance, st, cd, mode, confidence);
    if (takes) {
      auto kept = inside_fixed_stretch(std::move(event), centre, *takes);
      if (!kept) continue;
      event = std::move(*kept);
    }
    out.push_back(std::move(event));
    centres.push_back(centre);
    if (out.size() >= kMaxRareEvents) break;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return base::compare_ascending_nan_last(a.start_time, b.start_time) < 0;
  });
  return out;
}

}  // namespace

namespace {

// The samples that show something of the view, or all of them when none
// does. A picture of black, white or one flat colour (the lights out, a
// held fade) has no motion, no detail and no score of its own: counted,
// a long dark stretch would make a carried camera read as still and an
// edited video as even.
std::vector<const PrescanScoredSample*> samples_showing_the_view(const std::vector<PrescanScoredSample>& samples) {
  std::vector<const PrescanScoredSample*> lit;
  for (const auto& s : samples) {
    if (!s.shows_nothing) lit.push_back(&s);
  }
  if (lit.empty()) {
    for (const auto& s : samples) lit.push_back(&s);
  }
  return lit;
}

}  // namespace

SceneMapRoutingMetrics build_scene_map_routing_metrics(const std::vector<PrescanScoredSample>& all_samples,
                                                       std::uint64_t cut_count,
                                                       std::uint64_t candidate_count,
                                                       double duration_seconds) {
  const std::vector<const PrescanScoredSample*> samples = samples_showing_the_view(all_samples);
  const double c = static_cast<double>(std::max<std::size_t>(samples.size(), 1));
  double motion = 0;
  double stability = 0;
  double score_sum = 0;
  for (const PrescanScoredSample* s : samples) {
    motion += s->motion_strength;
    stability += 0.7 * clamp01(1.0 - s->motion_strength) + 0.3 * clamp01(s->packet_surprise);
    score_sum += s->score;
  }
  const double mean = score_sum / c;
  double variance = 0;
  if (samples.size() >= 2) {
    double squares = 0;
    for (const PrescanScoredSample* s : samples) squares += (s->score - mean) * (s->score - mean);
    variance = std::sqrt(squares / c);
  } else if (samples.size() == 1) {
    variance = std::fmax(mean, 0.0);
  }

  SceneMapRoutingMetrics m;
  m.duration_seconds = duration_seconds;
  m.cut_count = cut_count;
  m.motion_distribution = clamp01(motion / c);
  m.camera_stability = clamp01(stability / c);
  m.global_variance = std::fmin(variance, 1.0);
  if (duration_seconds > 0) {
    m.cut_density = std::fmin(
        1.0, static_cast<double>(cut_count) / std::fmax(duration_seconds / 30.0, 1.0) / 6.0);
    m.candidate_density = std::fmin(
        1.0, static_cast<double>(candidate_count) / std::fmax(duration_seconds / 60.0, 1.0) * 0.125);
  }
  return m;
}

CameraTakes measure_camera_takes(const std::vector<PrescanScoredSample>& all_samples,
                                 const std::vector<double>& cut_times, double duration_seconds) {
  CameraTakes takes;
  std::size_t measured = 0;
  std::size_t moved = 0;
  std::vector<double> cuts = cut_times;
  std::sort(cuts.begin(), cuts.end());
  // The cut in (from, to], if any.
  auto cut_between = [&](double from, double to) -> std::optional<double> {
    const auto it = std::upper_bound(cuts.begin(), cuts.end(), from);
    if (it != cuts.end() && *it <= to) return *it;
    return std::nullopt;
  };
  // A picture that shows nothing (the lights out) shows no camera, held or
  // carried: the camera is followed over the samples that show the view,
  // and the dark between two of them neither measures it nor ends a
  // stretch it held still on both sides of (a dark between two views is a
  // cut, which does).
  const std::vector<const PrescanScoredSample*> samples = samples_showing_the_view(all_samples);
  const PrescanScoredSample* const first_sample = all_samples.empty() ? nullptr : &all_samples.front();
  auto follows_nothing = [&](const PrescanScoredSample* s) {
    return s != first_sample && (s - 1)->shows_nothing && !s->shows_nothing;
  };
  const bool known_end = duration_seconds > 0 && std::isfinite(duration_seconds);
  std::optional<FixedCameraStretch> open;
  // A stretch reaches from its first sample back to the cut (or the video's
  // start) before it when nothing lies between, and from its last sample on
  // to the cut (or the end) after it: the camera held still up to the cut.
  auto close = [&](std::size_t last) {
    const double t = samples[last]->timestamp_seconds;
    if (last + 1 < samples.size()) {
      if (auto cut = cut_between(t, samples[last + 1]->timestamp_seconds)) open->end = *cut;
    } else if (known_end) {
      open->end = std::fmax(t, duration_seconds);
    }
    if (open->end - open->start >= kShortestFixedStretchSeconds) takes.fixed.push_back(*open);
    open.reset();
  };
  // The sample the open stretch last reached.
  std::size_t reached = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const PrescanScoredSample& s = *samples[i];
    // Its motion was measured against the dark picture before it, which
    // tells nothing of the camera.
    if (follows_nothing(&s)) {
      if (open && cut_between(samples[reached]->timestamp_seconds, s.timestamp_seconds)) close(reached);
      continue;
    }
    if (s.camera_moved) {
      ++measured;
      if (*s.camera_moved) ++moved;
    }
    if (s.camera_moved == false) {
      if (!open) {
        const double first = samples[i - 1]->timestamp_seconds;
        open = FixedCameraStretch{first, s.timestamp_seconds};
        if (i == 1) {
          open->start = 0;
        } else if (auto cut = cut_between(samples[i - 2]->timestamp_seconds, first)) {
          open->start = *cut;
        }
      }
      open->end = s.timestamp_seconds;
      reached = i;
    } else if (open) {
      close(reached);
    }
  }
  if (open) close(samples.size() - 1);
  takes.measured = measured > 0;
  takes.moving_share = measured > 0 ? static_cast<double>(moved) / static_cast<double>(measured) : 0.0;
  if (duration_seconds > 0 && std::isfinite(duration_seconds)) {
    std::vector<double> edges = {0.0, duration_seconds};
    for (double c : cut_times) {
      if (c > 0 && c < duration_seconds) edges.push_back(c);
    }
    std::sort(edges.begin(), edges.end());
    double longest = 0;
    for (std::size_t i = 1; i < edges.size(); ++i) longest = std::fmax(longest, edges[i] - edges[i - 1]);
    takes.longest_take_share = longest / duration_seconds;
  }
  return takes;
}

bool adaptive_scene_map_enabled(const std::optional<std::string>& method) {
  if (!method) return true;
  const std::string_view trimmed = base::trim(*method);
  if (trimmed.empty()) return true;
  const std::string lower = base::to_lower(trimmed);
  return lower == "adaptive" || lower == "moment_prescan_v1";
}

SceneMapRoutingDecision route_visual_analysis(std::string_view video_id,
                                              const SceneMapRoutingMetrics& metrics,
                                              const std::vector<VisualMomentCandidate>& candidates,
                                              bool adaptive) {
  const double mo = clamp01(metrics.motion_distribution);
  const double cd = clamp01(metrics.cut_density);
  const double va = clamp01(metrics.global_variance);
  const double st = clamp01(metrics.camera_stability);
  const double ca = clamp01(metrics.candidate_density);

  std::array<ModeScore, 5> scores = {{
      {VideoMode::kEdited, clamp01(0.55 * cd + 0.25 * va + 0.2 * (1.0 - st))},
      {VideoMode::kLowCut, clamp01(0.42 * (1.0 - cd) + 0.23 * st + 0.15 * va + 0.2 * ca)},
      {VideoMode::kStaticLongTake, clamp01(0.3 * (1.0 - mo) + 0.45 * (1.0 - cd) + 0.25 * st)},
      {VideoMode::kHandheld, clamp01(0.45 * mo + 0.35 * (1.0 - st) + 0.2 * (1.0 - cd))},
      {VideoMode::kRepetitive,
       clamp01(0.15 * mo + 0.2 * st + 0.45 * (1.0 - va) + 0.2 * (1.0 - cd))},
  }};
  std::stable_sort(scores.begin(), scores.end(), [](const ModeScore& a, const ModeScore& b) {
    return base::compare_descending_nan_last(a.score, b.score) < 0;
  });
  // A static long take is a fixed camera held for most of the video; the
  // scores above cannot see either (their motion is the prescan's
  // boundary-likeness, which a steady pan or shake does not raise, and a cut
  // every 20 s leaves the cut density low), so without both the mode is not
  // a candidate.
  std::vector<ModeScore> ranked(scores.begin(), scores.end());
  // A camera never measured (no two decodable samples in one take) is not
  // known to be fixed.
  if (const auto& takes = metrics.takes;
      takes && (!takes->measured || takes->moving_share > kFixedCameraMovingShare ||
                takes->longest_take_share < kLongTakeShare)) {
    std::erase_if(ranked, [](const ModeScore& m) { return m.mode == VideoMode::kStaticLongTake; });
  }
  const ModeScore best = ranked[0];
  const ModeScore second = ranked[1];
  const double confidence = clamp01((best.score - second.score) * 0.7 + 0.48 +
                                    std::fmax(best.score - 0.5, 0.0) * 0.2);
  const bool rare_route =
      adaptive && best.mode == VideoMode::kStaticLongTake && confidence >= kRareEventConfidence;

  SceneMapRoutingDecision decision;
  auto& d = decision.diagnostics;
  d.video_mode = best.mode;
  d.route_kind = rare_route ? SceneMapRouteKind::kRareEventFinder : SceneMapRouteKind::kSceneMap;
  d.route_confidence = confidence;
  d.motion_distribution = mo;
  d.cut_density = cd;
  d.global_variance = va;
  d.camera_stability = st;
  d.verifier_state = "pending";
  if (metrics.takes) {
    d.fixed_camera_spans.emplace();
    for (const auto& f : metrics.takes->fixed) d.fixed_camera_spans->emplace_back(f.start, f.end);
  }
  if (rare_route) {
    decision.candidates = screen_rare_events(video_id, candidates, st, cd, best.mode, confidence, metrics.takes);
  }
  return decision;
}

records::SceneMapRouteDiagnostics diagnostics_from_runtime_prescan_state(
    const std::optional<records::VisualMomentPrescanState>& state) {
  records::SceneMapRouteDiagnostics d;
  d.video_mode = VideoMode::kEdited;
  d.route_kind = SceneMapRouteKind::kSceneMap;
  d.route_confidence = 0.5;
  d.verifier_state = "pending";
  if (!state) return d;
  d.video_mode = state->video_mode.value_or(VideoMode::kEdited);
  d.route_kind = state->route_kind.value_or(SceneMapRouteKind::kSceneMap);
  d.route_confidence = state->route_confidence.value_or(0.5);
  d.motion_distribution = state->motion_distribution.value_or(0.0);
  d.cut_density = state->cut_density.value_or(0.0);
  d.global_variance = state->global_variance.value_or(0.0);
  d.camera_stability = state->camera_stability.value_or(0.0);
  return d;
}

std::optional<nlohmann::json> parse_candidate_metadata_object(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> candidate_metadata_text(std::string_view metadata_json) {
  const auto object = parse_candidate_metadata_object(metadata_json);
  if (!object) return std::nullopt;
  // "reason" is not among the keys: the prescan writes there why it took
  // its frames ("selected x 3 + dedupe"), and nothing else writes it; it
  // never says what the moment shows.
  for (const char* key : {"summary", "description", "visionDescription", "vision_description", "text", "caption"}) {
    auto it = object->find(key);
    if (it == object->end() || !it->is_string()) continue;
    const std::string_view trimmed = base::trim(it->get_ref<const std::string&>());
    // A copied row may carry the same labels under another key.
    if (!trimmed.empty() && !is_frame_selection_reason_text(trimmed)) return std::string(trimmed);
  }
  return std::nullopt;
}

bool is_frame_selection_reason_text(std::string_view text) {
  bool any = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(" + ", from);
    const std::size_t to = at == std::string_view::npos ? text.size() : at;
    std::string_view piece = base::trim(text.substr(from, to - from));
    // "dedupe x 2": a label and how many samples carried it.
    if (const std::size_t times = piece.rfind(" x "); times != std::string_view::npos) {
      const std::string_view count = piece.substr(times + 3);
      if (!count.empty() && count.find_first_not_of("0123456789") == std::string_view::npos) {
        piece = piece.substr(0, times);
      }
    }
    if (!piece.empty()) {
      if (std::find(kPrescanReasonLabels.begin(), kPrescanReasonLabels.end(), piece) == kPrescanReasonLabels.end()) {
        return false;
      }
      any = true;
    }
    if (at == std::string_view::npos) break;
    from = at + 3;
  }
  return any;
}

std::string candidate_metadata_dump(const nlohmann::json& object) { return json::dump(object); }

}  // namespace zarvo::ingestion::scene_map
