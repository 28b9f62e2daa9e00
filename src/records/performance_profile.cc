/*
 * Gives performance profiles their log and JSON spellings and reads them back, accepting more
 * spellings than it writes.
 */
#include "records/performance_profile.h"

namespace zarvo::records {

std::string_view debug_name(PerformanceProfile profile) {
  switch (profile) {
    case PerformanceProfile::kEfficient: return "Efficient";
    case PerformanceProfile::kBalanced: return "Balanced";
    case PerformanceProfile::kMaximum: return "Maximum";
  }
  return "Balanced";
}

std::string_view json_text(PerformanceProfile profile) {
  switch (profile) {
    case PerformanceProfile::kEfficient: return "efficient";
    case PerformanceProfile::kBalanced: return "balanced";
    case PerformanceProfile::kMaximum: return "maximum";
  }
  // Reached only by a value outside the enumerators, which is then written as the middle profile.
  return "balanced";
}

json::ReadStatus read_json(json::ValueReader& v, PerformanceProfile& out) {
  // "eco" and "turbo" are accepted on input only. "turbo" reads as kMaximum and is written back as
  // "maximum", so a rewritten payload need not match its source text.
  return v.read_variant<PerformanceProfile>(out, {
                                                     {"eco", PerformanceProfile::kEfficient},
                                                     {"efficient", PerformanceProfile::kEfficient},
                                                     {"balanced", PerformanceProfile::kBalanced},
                                                     {"maximum", PerformanceProfile::kMaximum},
                                                     {"turbo", PerformanceProfile::kMaximum},
                                                 });
}

}  // namespace zarvo::records
