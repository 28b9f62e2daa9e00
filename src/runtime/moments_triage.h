// Moment-triage bookkeeping: when a video's analysis results change, its row
// in video_moment_triage_settings is created or marked dirty (whole video or
// a widened time range) so the triage scoring looks at it again.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/pool.h"

namespace zarvo::runtime {

// Inserts the row (enabled, "dirty", whole video dirty) unless it exists.
Status ensure_settings_row(const db::DbPool& pool, std::string_view video_id);

// Widens the stored dirty range to include [from, to] (either order). A NaN
// time only makes sure the row exists; a fully dirty video is left as it is.
// Runs in one write transaction so concurrent marks never lose a widening.
Status mark_video_moments_dirty_if_enabled(const db::DbPool& pool, std::string_view video_id,
                                           double from_time, double to_time);

// Marks the whole video dirty and clears the range.
Status mark_video_moments_dirty_full_if_enabled(const db::DbPool& pool,
                                                std::string_view video_id);

}  // namespace zarvo::runtime
