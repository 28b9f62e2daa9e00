// The "rare_event" rows of a video routed to the rare-event finder, made
// from what the rare-event scan kept: one row per event, at the event's own
// time; and the test by which a change of the whole view's light is no
// event. The scan looks only inside the fixed stretches of the video, and a
// change of light is no event to it, as it is no cut; so a row stands only
// where something changed inside a fixed view. Pure functions.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "records/records.h"
#include "records/scene_map_records.h"

namespace zarvo::ingestion::prescan {

// Whether the fixed view `span` changed only in its light from `start` to
// `end`, as the prescan's pictures of it show (`proxies`, in time order):
// every picture inside is the picture before the change (the last one of
// the span before `start`, else the first after `end`) under one gain and
// offset of its levels, no cell off by more than kLightResidualLevels. A
// light switched, dimmed, turned to infrared or gone dark scales the levels
// of the whole view alike; something crossing it changes its own cells and
// no others. False when no picture lies inside or none to compare with: a
// change too short for the prescan to see is no change of light.
// A cell's mean is off by a few levels through noise and the encoder's
// ripple; something crossing the view moves its cells by tens.
inline constexpr double kLightResidualLevels = 12.0;
bool only_the_light_changed(const std::vector<records::MomentAtlasFrameProxy>& proxies,
                            std::pair<double, double> span, double start, double end);

// One row per event of `events` (any order), in time order. The routing's
// screened rows (`screened`: "rare_event" candidates copied from the
// provisional moments) lend a row their scores and metadata when one holds
// the event's peak, the shortest such first; the row's time is the
// event's all the same: a row copied from a whole take names no event. An
// event no screened row holds is scored by the scan, under the route's
// measures. Ids are unique: "rare:" and the event's id for a row of its
// own, the screened row's id for its first event and that id with the
// event's for a further one.
std::vector<records::VisualMomentCandidate> rare_event_rows_for_events(
    std::string_view video_id, const std::vector<records::VisualMomentCandidate>& screened,
    const std::vector<records::VideoRareEvent>& events, const records::SceneMapRouteDiagnostics& route);

}  // namespace zarvo::ingestion::prescan
