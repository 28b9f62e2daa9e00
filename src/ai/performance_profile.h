// The user's speed-versus-quality mode. One type for the whole system: the
// ingestion options read it below this layer, so it is defined there and the
// AI runtime names it here.
#pragma once

#include <optional>

#include "base/json/value_reader.h"
#include "records/performance_profile.h"

namespace zarvo::ai {

using records::PerformanceProfile;
using records::debug_name;
using records::read_json;

// Index of `profile` into a catalog record's per-profile ranks.
constexpr std::size_t profile_index(PerformanceProfile profile) {
  return static_cast<std::size_t>(profile);
}

}  // namespace zarvo::ai
