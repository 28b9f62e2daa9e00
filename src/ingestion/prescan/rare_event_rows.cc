/*
 * Light changes are told from real events by comparing coarse luma grids, and kept events are
 * turned into candidate rows. The light test picks one reference picture, fits every picture
 * inside the change to it by gain and offset, and gives up at the first that does not fit. Row
 * building sorts the events by time, borrows a screened row or scores a new one for each, then
 * stamps the event's own id, peak and times over it. The metadata written here is what the
 * rare-event verifier in scene_map later reads.
 */
#include "ingestion/prescan/rare_event_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/float_order.h"
#include "ingestion/scene_map/scene_map_routing.h"
#include "records/video_mode.h"

namespace zarvo::ingestion::prescan {
namespace {

using records::VideoRareEvent;
using records::VisualMomentCandidate;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// A grid's cell lumas, none when it holds no whole RGB cells.
std::optional<std::vector<double>> cell_lumas(const records::MomentAtlasFrameProxy& p) {
  // The product is formed in size_t, and the byte count must be exactly three per cell: a 4 by 3
  // grid has 12 cells and needs 36 values. An empty grid is refused, so callers never get an empty
  // vector to average.
  const std::size_t cells = static_cast<std::size_t>(p.grid_width) * p.grid_height;
  if (cells == 0 || p.grid_rgb.size() != cells * 3) return std::nullopt;
  std::vector<double> out(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    // The weights add up to 1, so a grey cell of (100, 100, 100) keeps the level 100.
    out[i] = 0.299 * p.grid_rgb[3 * i] + 0.587 * p.grid_rgb[3 * i + 1] + 0.114 * p.grid_rgb[3 * i + 2];
  }
  return out;
}

// The largest cell residual of `b` against `a` under the least-squares gain
// and offset that maps a's levels to b's (an offset alone on a flat `a`).
double relit_residual(const std::vector<double>& a, const std::vector<double>& b) {
  // Both vectors must have the same non-zero length, because b is indexed by a's size and the
  // means divide by it. The caller compares the sizes first.
  const double n = static_cast<double>(a.size());
  double sa = 0, sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sa += a[i];
    sb += b[i];
  }
  const double ma = sa / n, mb = sb / n;
  double saa = 0, sab = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    saa += (a[i] - ma) * (a[i] - ma);
    sab += (a[i] - ma) * (b[i] - mb);
  }
  // With a = {10, 20, 30} and b = {5, 10, 15}, saa is 200 and sab is 100, so the gain is 0.5 and
  // the residual 0. With b = {5, 10, 45} the gain is 2, the fit is {0, 20, 40} and the residual is
  // 10. The small bound avoids dividing by a zero spread on a flat reference.
  const double gain = saa > 1e-9 ? sab / saa : 0.0;
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::fmax(worst, std::fabs(b[i] - (mb + gain * (a[i] - ma))));
  return worst;
}

// The screened row that holds the event's peak, the shortest first: the one
// that says most about this event rather than about the take around it.
const VisualMomentCandidate* lender_of(const std::vector<VisualMomentCandidate>& screened, const VideoRareEvent& e) {
  const VisualMomentCandidate* best = nullptr;
  for (const auto& c : screened) {
    if (c.candidate_kind != "rare_event" || e.peak_time < c.start_time || e.peak_time > c.end_time) continue;
    // The strict comparison keeps the earlier row when two are equally short. The result points
    // into `screened` and is valid only while that vector is unchanged.
    if (best == nullptr || c.end_time - c.start_time < best->end_time - best->start_time) best = &c;
  }
  return best;
}

// A row scored by the scan alone. It carries no text: the event's reason is
// the scan's own label, not a description of what crossed the view.
VisualMomentCandidate row_of_its_own(std::string_view video_id, const VideoRareEvent& e,
                                     const records::SceneMapRouteDiagnostics& route) {
  // Start and end times are left unset here; rare_event_rows_for_events fills them in for lent and
  // new rows alike.
  VisualMomentCandidate row;
  row.id = "rare:" + e.id;
  row.video_id = std::string(video_id);
  row.candidate_kind = "rare_event";
  row.keeper_score = clamp01(e.event_score);
  row.novelty_score = clamp01(std::fmax(e.novelty_score, e.event_score));
  row.stability_score = clamp01(1.0 - e.stability_penalty);
  row.residual_motion_score = clamp01(e.motion_score);
  row.provisional = true;
  // Motion counts as turbulence only as far as the view was unstable: a penalty of 0.3 with motion
  // 0.5 gives 0.3 * 0.5 = 0.15.
  const double turbulence = clamp01((1.0 - row.stability_score) * row.residual_motion_score);
  // verify_rare_event_candidates looks up "rareEventScore", "turbulenceScore" and
  // "lightingShiftPenalty" by these names and falls back to the row's own fields when they are
  // absent, so a renamed key would silently change its inputs. It also replaces the pending
  // verdict.
  nlohmann::json meta = {
      {"kind", "rare_event"},
      {"scoreBreakdown",
       {{"rareEventScore", row.keeper_score},
        {"cameraStability", route.camera_stability},
        {"cutDensity", route.cut_density}}},
      {"boundingBox", nullptr},
      {"turbulenceScore", turbulence},
      {"lightingShiftPenalty", 0.0},
      {"verifier", {{"state", "pending"}, {"verified", false}, {"reason", "adaptive_scene_map_v1"}}},
      {"route",
       {{"videoMode", records::json_text(route.video_mode)},
        {"routeKind", "rare_event_finder"},
        {"routeConfidence", route.route_confidence}}},
  };
  row.metadata_json = scene_map::candidate_metadata_dump(meta);
  return row;
}

}  // namespace

bool only_the_light_changed(const std::vector<records::MomentAtlasFrameProxy>& proxies,
                            std::pair<double, double> span, double start, double end) {
  // Pictures passing this test have a luma grid, which is why the optionals further down are
  // dereferenced without a check.
  auto usable = [](const records::MomentAtlasFrameProxy& p) { return p.provenance == "decoded" && cell_lumas(p); };
  const records::MomentAtlasFrameProxy* before = nullptr;
  const records::MomentAtlasFrameProxy* after = nullptr;
  std::vector<const records::MomentAtlasFrameProxy*> inside;
  for (const auto& p : proxies) {
    // The proxies must be in time order, since `before` keeps the last match and `after` the
    // first. With span 0 to 60, a change from 20 to 25 and pictures at 10, 18, 22 and 30, the
    // picture at 22 is compared with the one at 18; without 10 and 18 it would be compared with
    // 30.
    if (p.timestamp < span.first || p.timestamp > span.second || !usable(p)) continue;
    if (p.timestamp < start) {
      before = &p;
    } else if (p.timestamp <= end) {
      inside.push_back(&p);
    } else if (after == nullptr) {
      after = &p;
    }
  }
  const records::MomentAtlasFrameProxy* reference = before != nullptr ? before : after;
  if (reference == nullptr || inside.empty()) return false;
  const std::vector<double> a = *cell_lumas(*reference);
  for (const auto* p : inside) {
    const std::vector<double> b = *cell_lumas(*p);
    // The size check has to come first, because relit_residual assumes equal lengths. Grids of
    // different cell counts cannot be compared and count as no mere light change; a residual
    // exactly at the limit still passes.
    if (b.size() != a.size() || relit_residual(a, b) > kLightResidualLevels) return false;
  }
  return true;
}

std::vector<VisualMomentCandidate> rare_event_rows_for_events(std::string_view video_id,
                                                              const std::vector<VisualMomentCandidate>& screened,
                                                              const std::vector<VideoRareEvent>& events,
                                                              const records::SceneMapRouteDiagnostics& route) {
  // Sorting pointers leaves the caller's events in their order. Events without a finite start or
  // end are dropped and get no row.
  std::vector<const VideoRareEvent*> in_time;
  for (const auto& e : events) {
    if (std::isfinite(e.start_time) && std::isfinite(e.end_time)) in_time.push_back(&e);
  }
  std::stable_sort(in_time.begin(), in_time.end(), [](const auto* a, const auto* b) {
    return base::compare_ascending_nan_last(a->start_time, b->start_time) < 0;
  });
  std::vector<VisualMomentCandidate> rows;
  std::unordered_set<std::string> lent;
  for (const VideoRareEvent* e : in_time) {
    VisualMomentCandidate row;
    if (const VisualMomentCandidate* lender = lender_of(screened, *e)) {
      row = *lender;
      // Because events are visited in time order, the earliest one keeps the lender's id. If row
      // "m1" is lent to events "e1" and then "e2", the ids are "m1" and "m1:e2".
      if (!lent.insert(lender->id).second) row.id = lender->id + ":" + e->id;
      row.video_id = std::string(video_id);
    } else {
      row = row_of_its_own(video_id, *e, route);
    }
    // A lent row keeps its other metadata keys. Metadata that does not parse to an object is
    // replaced by an empty one, so the event's id and peak can still be added.
    nlohmann::json meta =
        scene_map::parse_candidate_metadata_object(row.metadata_json).value_or(nlohmann::json::object());
    meta["sourceEventId"] = e->id;
    meta["peakTime"] = e->peak_time;
    row.metadata_json = scene_map::candidate_metadata_dump(meta);
    row.start_time = e->start_time;
    // An event whose end lies before its start becomes a row of zero length, never a negative one.
    row.end_time = std::fmax(e->end_time, e->start_time);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zarvo::ingestion::prescan
