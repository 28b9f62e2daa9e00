// Six on/off switches for staged features, read from the environment afresh
// at every detect() call so a changed variable takes effect at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::ai {

struct FeatureFlags {
  bool profile_enabled = true;
  bool search_tuned_params_enabled = false;
  bool ingestion_budget_enforcement_enabled = true;
  bool search_quality_floor_enforced = false;
  bool task_model_selection_v1 = true;
  bool montage_workspace_v1 = true;

  // The value of a variable, or nothing when unset.
  using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

  // A switch is on exactly when its variable reads "true"; any other valid
  // UTF-8 value turns it off; unset or non-UTF-8 values keep the default.
  static FeatureFlags detect();
  static FeatureFlags detect(const EnvLookup& lookup);

  friend bool operator==(const FeatureFlags&, const FeatureFlags&) = default;
};

}  // namespace zarvo::ai
