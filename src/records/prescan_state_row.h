// Reading a row of video_visual_moment_prescans into the prescan state the
// moment prescan writes; older queries without the routing columns still read.
#pragma once

#include <string_view>

#include "base/result.h"
#include "db/sqlite/row.h"
#include "records/records.h"

namespace zarvo::records {

// All eighteen columns, in table order.
inline constexpr std::string_view kPrescanStateColumns =
    "video_id, status, score_version, packet_count, cut_count, candidate_count, input_hash, "
    "packet_summary_json, last_error, created_at, updated_at, video_mode, route_kind, "
    "route_confidence, motion_distribution, cut_density, global_variance, camera_stability";

// Columns read by name. The seven routing columns (video_mode through
// camera_stability) may be missing from the result and then read as absent;
// any other missing column, wrong type or unknown mode/route text fails with
// that column's error. NULL reads as absent in every optional field.
Result<VisualMomentPrescanState> read_prescan_state_row(const db::sqlite::Row& row);

}  // namespace zarvo::records
