// Two text-coded enumerations of the moment prescan that are stored in, and
// decoded from, SQLite text columns.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace zarvo::records {

enum class VideoMode : std::uint8_t { kEdited, kLowCut, kStaticLongTake, kHandheld, kRepetitive };
enum class SceneMapRouteKind : std::uint8_t { kSceneMap, kRareEventFinder };

std::string_view json_text(VideoMode mode);
std::string_view json_text(SceneMapRouteKind kind);

// Exact, case-sensitive; any other text fails with
// `invalid value "x" for enum VideoMode` (kind kParse).
Result<VideoMode> parse_video_mode(std::string_view text);
Result<SceneMapRouteKind> parse_scene_map_route_kind(std::string_view text);

}  // namespace zarvo::records
