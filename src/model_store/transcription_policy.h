// How the transcription model is chosen: the stored policy (the user's pin
// or the ranked candidates), the per-video model, the media language and a
// RAM limit with a configurable low-memory default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model_store/task_selection.h"

namespace zarvo::model_store {

enum class TranscriptionModelPolicy : std::uint8_t { kAuto, kManual };

inline constexpr std::string_view kDefaultLowMemoryTranscriptionModelId = "whisper-small";
// Machines with at most this much memory get the low-memory default.
inline constexpr std::uint64_t kLowMemoryRamGb = 8;

// "auto", "manual".
std::string_view stored_text(TranscriptionModelPolicy policy);

struct TranscriptionPolicyDecision {
  TranscriptionModelPolicy policy = TranscriptionModelPolicy::kAuto;
  bool write_back = false;  // the stored value must be (re)written
};

// From the stored value (none when the row is missing) and the preferences.
TranscriptionPolicyDecision resolve_transcription_model_policy(
    const std::optional<std::string>& stored, const TaskModelPreferences& preferences);

// Whether the tag names a language other than English ("en", "eng",
// "english", "auto", "en-*" and "en_*" do not; neither does an empty tag).
bool is_explicit_non_english(std::optional<std::string_view> language_tag);

struct TranscriptionChoiceInputs {
  std::optional<std::string_view> explicit_model_id;
  std::optional<std::string_view> preferred_model_id;
  std::optional<std::string_view> manual_model_id;
  std::optional<std::string_view> language_tag;
  std::string_view low_memory_default_id = kDefaultLowMemoryTranscriptionModelId;
  std::uint64_t ram_gb = 8;
  PerformanceProfile profile = PerformanceProfile::kBalanced;
  bool manual = false;
};

Result<ModelResolution> resolve_transcription_model(const TranscriptionChoiceInputs& inputs,
                                                    std::span<const ai::ModelConfig> catalog);

}  // namespace zarvo::model_store
