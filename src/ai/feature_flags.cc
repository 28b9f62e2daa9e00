/*
 * Builds the feature flags from environment variables through a lookup that the caller may
 * replace. A variable that is unset or not valid UTF-8 leaves its flag at the default.
 */
#include "ai/feature_flags.h"

#include <cstdlib>

#include "base/unicode.h"

namespace zarvo::ai {
namespace {

// Only the exact text "true" switches a flag on. Other valid text, such as "TRUE", "1" or an empty
// value, switches it off even if its default is on.
void read_switch(const FeatureFlags::EnvLookup& lookup, std::string_view name, bool& value) {
  std::optional<std::string> text = lookup(name);
  if (!text || !base::is_valid_utf8(*text)) return;  // keep the default
  value = (*text == "true");
}

}  // namespace

FeatureFlags FeatureFlags::detect() {
  return detect([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

FeatureFlags FeatureFlags::detect(const EnvLookup& lookup) {
  FeatureFlags flags;
  read_switch(lookup, "ZARVO_PROFILE_ENABLED", flags.profile_enabled);
  read_switch(lookup, "ZARVO_SEARCH_TUNED_PARAMS_ENABLED", flags.search_tuned_params_enabled);
  read_switch(lookup, "ZARVO_INGESTION_BUDGET_ENFORCEMENT_ENABLED",
              flags.ingestion_budget_enforcement_enabled);
  read_switch(lookup, "ZARVO_SEARCH_QUALITY_FLOOR_ENFORCED", flags.search_quality_floor_enforced);
  read_switch(lookup, "ZARVO_TASK_MODEL_SELECTION_V1", flags.task_model_selection_v1);
  read_switch(lookup, "ZARVO_MONTAGE_WORKSPACE_V1", flags.montage_workspace_v1);
  return flags;
}

}  // namespace zarvo::ai
