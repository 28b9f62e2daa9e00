// The single entry point that chooses a catalog model for an AI task: the
// feature switch, the caller's explicit id, the user's per-task preferences,
// the active performance profile and, for transcription, the policy, the
// media language and the machine's RAM. Reads settings afresh on every call;
// its only writes are the one-time bootstraps of two settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/feature_flags.h"
#include "ai/model_config.h"
#include "base/result.h"
#include "model_store/model_defaults.h"
#include "model_store/task_selection.h"
#include "model_store/transcription_policy.h"
#include "platform/shell/app_handle.h"

namespace zarvo::model_store {

// Bootstrap writes give the single writer this long.
inline constexpr std::chrono::seconds kBootstrapWriteLimit{15};

// What the resolver reads from the process; the defaults are the real ones.
struct ResolverInputs {
  std::function<ai::FeatureFlags()> feature_flags{};  // FeatureFlags::detect
  std::function<PerformanceProfile()> profile{};      // the process-wide profile
  std::function<std::uint64_t()> ram_gb{};            // the detected hardware profile
  // The catalog to choose from; the built-in one, rebuilt per call, when null.
  std::function<std::vector<ai::ModelConfig>()> catalog{};
};

class ModelResolver {
 public:
  // Without a handle nothing is read or written: no preferences, generation
  // "qwen_small_v2", policy from the (empty) preferences, low-memory default
  // "whisper-small".
  explicit ModelResolver(std::optional<platform::shell::AppHandle> app,
                         ResolverInputs inputs = {});

  // `preferred_model_id` and `language_tag` only matter for transcription.
  Result<ModelResolution> resolve_model(TaskType task,
                                        std::optional<std::string_view> explicit_model_id,
                                        std::optional<std::string_view> preferred_model_id,
                                        std::optional<std::string_view> language_tag) const;

  TaskModelPreferences load_task_model_preferences() const;
  TranscriptionModelPolicy get_transcription_model_policy(
      const TaskModelPreferences& preferences) const;
  std::string low_memory_default_model_id() const;
  ModelDefaultsGeneration get_model_defaults_generation() const;
  bool detect_existing_workspace_activity() const;

 private:
  std::optional<std::string> read_setting(std::string_view sql) const;
  void write_setting(std::string_view label, std::string_view sql, std::string_view value) const;
  std::vector<ai::ModelConfig> catalog() const;

  std::optional<platform::shell::AppHandle> app_;
  ResolverInputs inputs_;
};

}  // namespace zarvo::model_store
