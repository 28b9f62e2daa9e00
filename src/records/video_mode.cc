/*
 * Pairs each enumerator with its stored text through one table per enumeration, used for both
 * writing and parsing.
 */
#include "records/video_mode.h"

#include <array>

#include "base/enum_text.h"

namespace zarvo::records {
namespace {

// Texts stand in enumerator order: kLowCut has value 1 and "low_cut" is entry 1. Reordering either
// side alone would change what stored rows mean.
constexpr std::array<std::string_view, 5> kVideoModes = {"edited", "low_cut", "static_long_take",
                                                         "handheld", "repetitive"};
constexpr std::array<std::string_view, 2> kRouteKinds = {"scene_map", "rare_event_finder"};

}  // namespace

std::string_view json_text(VideoMode mode) { return base::text_of_enum(mode, kVideoModes); }

std::string_view json_text(SceneMapRouteKind kind) {
  return base::text_of_enum(kind, kRouteKinds);
}

Result<VideoMode> parse_video_mode(std::string_view text) {
  return base::parse_exact<VideoMode>(text, kVideoModes, "VideoMode");
}

Result<SceneMapRouteKind> parse_scene_map_route_kind(std::string_view text) {
  return base::parse_exact<SceneMapRouteKind>(text, kRouteKinds, "SceneMapRouteKind");
}

}  // namespace zarvo::records
