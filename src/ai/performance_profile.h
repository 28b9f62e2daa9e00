// The user's speed-versus-quality mode. One type for the whole system: the
// ingestion options read it below this layer, so it is defined there and the
// AI runtime names it here.
#pragma once

#include <optional>

#include "base/json/value_reader.h"
#include "ingestion/model/performance_profile.h"

namespace zarvo::ai {

using ingestion::model::PerformanceProfile;
using ingestion::model::debug_name;
using ingestion::model::read_json;

// Index of `profile` into a catalog record's per-profile ranks.
constexpr std::size_t profile_index(PerformanceProfile profile) {
  return static_cast<std::size_t>(profile);
}

}  // namespace zarvo::ai
