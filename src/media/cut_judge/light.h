// Light: a change of light keeps a view's structure, and a camera that
// moves while the light changes (the exposure following a pan towards a
// window) is found on the levels freed of the light's gain and offset.
#pragma once

#include <optional>

#include "media/cut_judge/between.h"
#include "media/cut_judge/relation.h"

namespace zarvo::media::cut_judge {

// Whether a moving camera's shift explains b once the light is matched: a
// pan turning towards a window as the exposure follows changes every
// cell's level, so no shift explains the levels and the search for one is
// led astray by the light. The shift is searched on the lumas freed of
// gain and offset (light_free), and it explains b when a, relit to b's
// light there (relit_like), leaves no more than kShiftExplains unexplained
// and b keeps a's structure at it: a gain and an offset fitted to each
// plane alone let another picture between fast pans pass.
// A fixed camera's change of light is the structure's to judge (no shift),
// and pictures between bars (whose black the levels' spread would move)
// are left to it too.
std::optional<PictureRelation> moved_under_new_light(const Picture& a, const Picture& b, double threshold);

// Whether b keeps a's structure once the camera's travel between them is
// taken out: `travel` (measured, not searched for), or the best shift
// between cells within a cell of it on the levels freed of the light. The
// ends of a pan whose exposure follows it towards a window or away are one
// view, which the blend test cannot tell from a dissolve (a picture halfway
// through a change of exposure is a blend of the two exposures), and every
// cell's level changes; a change of light keeps the structure, on a moving
// camera as on a fixed one (relate), and another picture does not. The
// ends of a slow pan relit by a third keep 0.59 to 0.74 of it at the
// travel; those of a 1-s dissolve between pans keep 0.33 at most at any
// shift. Pictures between bars are left to the blend test, as
// moved_under_new_light leaves them.
bool keeps_structure_at_travel(const Picture& a, const Picture& b, const Shift& travel);

}  // namespace zarvo::media::cut_judge
