/*
 * Turns one query row into a VisualMomentPrescanState, field by field, and stops at the first
 * column that fails. Base columns go straight through row.get, so leaving one out of the query is
 * an error, while the routing columns go through two helpers that turn a missing column into an
 * empty optional. get_routing_enum builds on get_routing and adds the step from text to enum.
 */
#include "records/prescan_state_row.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/sqlite/errors.h"
#include "records/video_mode.h"

namespace zarvo::records {
namespace {

// A routing column came with a later schema version; a query that does not
// select it reads as if the prescan had no routing decision.
template <typename T>
Result<std::optional<T>> get_routing(const db::sqlite::Row& row, std::string_view column) {
  auto value = row.get<std::optional<T>>(column);
  // Column-not-found is the one error swallowed here; a wrong type still goes back to the caller
  // as an error. Callers cannot tell a missing column from a NULL one, since both give an empty
  // optional.
  if (!value && db::sqlite::is_column_not_found(value.error())) return std::optional<T>();
  return value;
}

template <typename T, typename Parse>
Result<std::optional<T>> get_routing_enum(const db::sqlite::Row& row, std::string_view column,
                                          Parse parse) {
  ZARVO_ASSIGN_OR_RETURN(auto text, get_routing<std::string>(row, column));
  if (!text) return std::optional<T>();
  auto value = parse(*text);
  // Unknown text is a failure, not an absent value. The column name is added here because parse
  // sees just the text and cannot say where it came from.
  if (!value) {
    return std::unexpected(value.error().with_context(fmt::format("column `{}`", column)));
  }
  return std::optional<T>(*value);
}

}  // namespace

Result<VisualMomentPrescanState> read_prescan_state_row(const db::sqlite::Row& row) {
  using OptText = std::optional<std::string>;
  VisualMomentPrescanState out;
  ZARVO_ASSIGN_OR_RETURN(out.video_id, row.get<std::string>("video_id"));
  ZARVO_ASSIGN_OR_RETURN(out.status, row.get<std::string>("status"));
  ZARVO_ASSIGN_OR_RETURN(out.score_version, row.get<std::int64_t>("score_version"));
  ZARVO_ASSIGN_OR_RETURN(out.packet_count, row.get<std::int64_t>("packet_count"));
  ZARVO_ASSIGN_OR_RETURN(out.cut_count, row.get<std::int64_t>("cut_count"));
  ZARVO_ASSIGN_OR_RETURN(out.candidate_count, row.get<std::int64_t>("candidate_count"));
  ZARVO_ASSIGN_OR_RETURN(out.input_hash, row.get<OptText>("input_hash"));
  ZARVO_ASSIGN_OR_RETURN(out.packet_summary_json, row.get<OptText>("packet_summary_json"));
  ZARVO_ASSIGN_OR_RETURN(out.video_mode,
                         get_routing_enum<VideoMode>(row, "video_mode", parse_video_mode));
  ZARVO_ASSIGN_OR_RETURN(out.route_kind, get_routing_enum<SceneMapRouteKind>(
                                             row, "route_kind", parse_scene_map_route_kind));
  ZARVO_ASSIGN_OR_RETURN(out.route_confidence, get_routing<double>(row, "route_confidence"));
  ZARVO_ASSIGN_OR_RETURN(out.motion_distribution, get_routing<double>(row, "motion_distribution"));
  ZARVO_ASSIGN_OR_RETURN(out.cut_density, get_routing<double>(row, "cut_density"));
  ZARVO_ASSIGN_OR_RETURN(out.global_variance, get_routing<double>(row, "global_variance"));
  ZARVO_ASSIGN_OR_RETURN(out.camera_stability, get_routing<double>(row, "camera_stability"));
  // These three may be NULL but must be selected: they use row.get directly, so a query without
  // them fails even though the routing columns above may be missing.
  ZARVO_ASSIGN_OR_RETURN(out.last_error, row.get<OptText>("last_error"));
  ZARVO_ASSIGN_OR_RETURN(out.created_at, row.get<OptText>("created_at"));
  ZARVO_ASSIGN_OR_RETURN(out.updated_at, row.get<OptText>("updated_at"));
  return out;
}

}  // namespace zarvo::records
