// The user's speed-versus-quality mode as a job may request it in its options.
// Kept here because options are read below the AI runtime in the layer order.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json/value_reader.h"

namespace zarvo::records {

enum class PerformanceProfile : std::uint8_t { kEfficient = 0, kBalanced = 1, kMaximum = 2 };

// "Efficient", "Balanced", "Maximum".
std::string_view debug_name(PerformanceProfile profile);
// The canonical lower-case text ("efficient", "balanced", "maximum").
std::string_view json_text(PerformanceProfile profile);

// Accepts "eco", "efficient", "balanced", "maximum", "turbo" (exact case).
json::ReadStatus read_json(json::ValueReader& v, PerformanceProfile& out);

}  // namespace zarvo::records
