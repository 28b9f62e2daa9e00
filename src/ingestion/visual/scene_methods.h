// How a run finds scene cuts (the method it asks for and the one the decode
// producer runs) and how the cut scenes are tidied at the end of a run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace zarvo::ingestion::visual {

struct SceneDetectionMethods {
  std::string selected_method;
  std::string seed_method;
  friend bool operator==(const SceneDetectionMethods&, const SceneDetectionMethods&) = default;
};

SceneDetectionMethods resolve_scene_detection_methods(std::optional<std::string_view> option);

// Drops scenes that start less than `min_len` seconds after the last kept one
// and makes the kept list contiguous; returns how many were dropped.
std::size_t merge_short_adjacent_scenes(std::vector<records::Scene>& scenes, double min_len,
                                        double duration);

}  // namespace zarvo::ingestion::visual
