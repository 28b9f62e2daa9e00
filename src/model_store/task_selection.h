// Which catalog record serves an AI task: the task types, why a model was
// chosen, the resolution handed to callers, the user's per-task preferences
// and the ranking of a task's candidates by the active performance profile.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/model_config.h"
#include "ai/performance_profile.h"
#include "base/json/value_reader.h"
#include "base/result.h"

namespace zarvo::model_store {

using ai::PerformanceProfile;

// Declaration order is part of the contract.
enum class TaskType : std::uint8_t {
  kTranscription,
  kVision,
  kChat,
  kEmbedding,
  kFaceDetection,
  kFaceRecognition,
  kSiglip,
  kAudioSearch,
};

inline constexpr TaskType kAllTaskTypes[] = {
    TaskType::kTranscription, TaskType::kVision,          TaskType::kChat,
    TaskType::kEmbedding,     TaskType::kFaceDetection,   TaskType::kFaceRecognition,
    TaskType::kSiglip,        TaskType::kAudioSearch};

// "Transcription", "Vision", ... (the same text for messages and JSON).
std::string_view text_of(TaskType task);
// The catalog kind a task draws from.
ai::ModelType model_type_for(TaskType task);
// The member's text exactly, or {"Text": null}.
json::ReadStatus read_json(json::ValueReader& v, TaskType& out);

enum class ModelSelectionReason : std::uint8_t { kRamCap, kProfile, kUserOverride };

// "ram_cap", "profile", "user_override".
std::string_view json_text(ModelSelectionReason reason);

struct ModelResolution {
  ai::ModelConfig chosen_model;
  // The ranked candidates' ids without the chosen one (and without records
  // that have no id).
  std::vector<std::string> fallback_model_ids;
  std::optional<std::string> chosen_model_id;
  ModelSelectionReason selection_reason = ModelSelectionReason::kProfile;
};

// The `task_model_preferences` setting: task -> model id.
struct TaskModelPreferences {
  std::unordered_map<TaskType, std::string> preferences;
};

// {"preferences": {"Chat": "qwen3-4b-instruct"}} or its array form; any bad
// key or value makes the whole text unreadable.
Result<TaskModelPreferences> parse_task_model_preferences(std::string_view text);

// The record with exactly this id whose kind is the task's.
std::optional<ai::ModelConfig> find_model_for_task(TaskType task, std::string_view id,
                                                   std::span<const ai::ModelConfig> catalog);

// The task's records in rank order for `profile` (fixed head orders for
// Vision and Chat).
std::vector<ai::ModelConfig> ranked_candidates_for_task(TaskType task, PerformanceProfile profile,
                                                        std::span<const ai::ModelConfig> catalog);

// The records of the task's kind named by `ids` first (in list order, each
// once, unknown ids skipped), then the rest in rank order.
std::vector<ai::ModelConfig> ranked_candidates_from_model_ids(
    TaskType task, std::span<const std::string_view> ids, PerformanceProfile profile,
    std::span<const ai::ModelConfig> catalog);

ModelResolution build_resolution(const ai::ModelConfig& chosen, ModelSelectionReason reason,
                                 std::span<const ai::ModelConfig> candidates);

// Rank order: the profile's rank, then the id (no id first, then bytewise).
bool rank_less(const ai::ModelConfig& a, const ai::ModelConfig& b, PerformanceProfile profile);

}  // namespace zarvo::model_store
