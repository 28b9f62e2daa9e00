/*
 * Maps AI tasks to catalog kinds and texts, reads the per-task preferences from JSON, and orders
 * the catalog records that can serve a task. Vision and Chat start from fixed id lists chosen by
 * profile, with the remaining records ranked behind them; other tasks are ranked throughout by
 * rank_less. build_resolution then packs a chosen record together with the other candidates' ids
 * as fallbacks. The functions keep no state between calls and return copies of catalog records, so
 * the caller's catalog is left unchanged.
 */
#include "model_store/task_selection.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json/reader.h"

namespace zarvo::model_store {
namespace {

struct TaskInfo {
  TaskType task;
  std::string_view text;
  ai::ModelType kind;
};

// Rows must stay in TaskType declaration order, because info() uses the enum value as the index. A
// row out of place would give a task another task's text and model kind without any error.
constexpr std::array<TaskInfo, 8> kTasks = {{
    {TaskType::kTranscription, "Transcription", ai::ModelType::kWhisper},
    {TaskType::kVision, "Vision", ai::ModelType::kVision},
    {TaskType::kChat, "Chat", ai::ModelType::kChat},
    {TaskType::kEmbedding, "Embedding", ai::ModelType::kEmbedding},
    {TaskType::kFaceDetection, "FaceDetection", ai::ModelType::kFaceDetection},
    {TaskType::kFaceRecognition, "FaceRecognition", ai::ModelType::kFaceRecognition},
    {TaskType::kSiglip, "Siglip", ai::ModelType::kSiglip},
    {TaskType::kAudioSearch, "AudioSearch", ai::ModelType::kClap},
}};

// The efficient and default lists of a task must have the same length: ranked_candidates_for_task
// picks between them with a conditional expression, which needs both arrays to be of one type.
constexpr std::array<std::string_view, 2> kVisionEfficient = {"qwen2-vl-2b-lowmem", "qwen2-vl-2b"};
constexpr std::array<std::string_view, 2> kVisionDefault = {"qwen2-vl-2b", "qwen2-vl-2b-lowmem"};
constexpr std::array<std::string_view, 4> kChatEfficient = {
    "qwen3.5-2b-instruct", "qwen3.5-4b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"};
constexpr std::array<std::string_view, 4> kChatDefault = {
    "qwen3.5-4b-instruct", "qwen3.5-2b-instruct", "qwen3-4b-instruct", "qwen2.5-3b-instruct"};

const TaskInfo& info(TaskType task) { return kTasks[static_cast<std::size_t>(task)]; }

// The names repeat the texts in kTasks and in the error message of parse_task_model_preferences; a
// new task has to be added in all three places.
constexpr json::Variant<TaskType> kTaskVariants[] = {
    {"Transcription", TaskType::kTranscription},
    {"Vision", TaskType::kVision},
    {"Chat", TaskType::kChat},
    {"Embedding", TaskType::kEmbedding},
    {"FaceDetection", TaskType::kFaceDetection},
    {"FaceRecognition", TaskType::kFaceRecognition},
    {"Siglip", TaskType::kSiglip},
    {"AudioSearch", TaskType::kAudioSearch},
};

std::optional<TaskType> task_from_text(std::string_view text) {
  for (const auto& variant : kTaskVariants) {
    if (variant.name == text) return variant.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view text_of(TaskType task) { return info(task).text; }
ai::ModelType model_type_for(TaskType task) { return info(task).kind; }

json::ReadStatus read_json(json::ValueReader& v, TaskType& out) {
  return v.read_variant(out, std::span<const json::Variant<TaskType>>(kTaskVariants));
}

std::string_view json_text(ModelSelectionReason reason) {
  switch (reason) {
    case ModelSelectionReason::kRamCap:
      return "ram_cap";
    case ModelSelectionReason::kProfile:
      return "profile";
    case ModelSelectionReason::kUserOverride:
      return "user_override";
  }
  // Reached only for a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new reason has no case.
  return "profile";
}

Result<TaskModelPreferences> parse_task_model_preferences(std::string_view text) {
  using Map = std::unordered_map<TaskType, std::string>;
  return json::read_record<TaskModelPreferences>(
      text, "TaskModelPreferences", [](json::ObjectReader& r, TaskModelPreferences& p) {
        r.field("preferences", p.preferences, [](json::ValueReader& v, Map& map) {
          map.clear();
          return v.read_map("a map", [&](std::string&& key, json::ValueReader& value) {
            // Map keys arrive as plain strings, so they are matched here by exact, case-sensitive
            // text: "chat" is an unknown variant. The model id itself is not compared with the
            // catalog at this point.
            auto task = task_from_text(key);
            if (!task) {
              return json::ReadStatus(std::unexpected(value.custom_error(fmt::format(
                  "unknown variant `{}`, expected one of `Transcription`, `Vision`, `Chat`, "
                  "`Embedding`, `FaceDetection`, `FaceRecognition`, `Siglip`, `AudioSearch`",
                  key))));
            }
            std::string id;
            if (auto read = value.read(id); !read) return read;
            map[*task] = std::move(id);
            return json::ReadStatus();
          });
        });
      });
}

bool rank_less(const ai::ModelConfig& a, const ai::ModelConfig& b, PerformanceProfile profile) {
  const auto ra = a.rank_for(profile);
  const auto rb = b.rank_for(profile);
  if (ra != rb) return ra < rb;
  // Two records without ids give false in both directions and so count as equal, which the strict
  // weak ordering required by std::stable_sort depends on.
  if (!a.id || !b.id) return !a.id && b.id;
  return *a.id < *b.id;  // bytewise; a proper prefix first
}

std::optional<ai::ModelConfig> find_model_for_task(TaskType task, std::string_view id,
                                                   std::span<const ai::ModelConfig> catalog) {
  for (const ai::ModelConfig& record : catalog) {
    // The kind is checked along with the id, so the id of a chat model finds nothing when asked
    // for as a transcription model.
    if (record.id && *record.id == id && record.model_type == model_type_for(task)) return record;
  }
  return std::nullopt;
}

std::vector<ai::ModelConfig> ranked_candidates_from_model_ids(
    TaskType task, std::span<const std::string_view> ids, PerformanceProfile profile,
    std::span<const ai::ModelConfig> catalog) {
  std::vector<ai::ModelConfig> rest;
  for (const ai::ModelConfig& record : catalog) {
    // Records without an id are dropped here, which is what allows the lookup below to dereference
    // record.id unchecked.
    if (record.id && record.model_type == model_type_for(task)) rest.push_back(record);
  }
  std::vector<ai::ModelConfig> out;
  for (std::string_view id : ids) {
    auto it = std::find_if(rest.begin(), rest.end(),
                           [&](const ai::ModelConfig& record) { return *record.id == id; });
    if (it == rest.end()) continue;
    out.push_back(std::move(*it));
    // Erasing the moved-from record keeps it out of the ranked tail and makes a repeated id in the
    // list find nothing more. With the default Chat list and a catalog of "qwen2.5-3b-instruct",
    // "x" and "qwen3.5-2b-instruct", the result is "qwen3.5-2b-instruct", "qwen2.5-3b-instruct",
    // "x".
    rest.erase(it);
  }
  std::stable_sort(rest.begin(), rest.end(), [profile](const auto& a, const auto& b) {
    return rank_less(a, b, profile);
  });
  for (ai::ModelConfig& record : rest) out.push_back(std::move(record));
  return out;
}

std::vector<ai::ModelConfig> ranked_candidates_for_task(TaskType task, PerformanceProfile profile,
                                                        std::span<const ai::ModelConfig> catalog) {
  // Every profile other than kEfficient uses the default lists; the profile still decides the
  // order of records the lists do not name.
  const bool efficient = profile == PerformanceProfile::kEfficient;
  if (task == TaskType::kVision) {
    const auto& ids = efficient ? kVisionEfficient : kVisionDefault;
    return ranked_candidates_from_model_ids(task, ids, profile, catalog);
  }
  if (task == TaskType::kChat) {
    const auto& ids = efficient ? kChatEfficient : kChatDefault;
    return ranked_candidates_from_model_ids(task, ids, profile, catalog);
  }
  std::vector<ai::ModelConfig> out;
  for (const ai::ModelConfig& record : catalog) {
    // Unlike the list-based path, this one keeps records without an id, so callers must check id
    // before reading it.
    if (record.model_type == model_type_for(task)) out.push_back(record);
  }
  std::stable_sort(out.begin(), out.end(), [profile](const auto& a, const auto& b) {
    return rank_less(a, b, profile);
  });
  return out;
}

ModelResolution build_resolution(const ai::ModelConfig& chosen, ModelSelectionReason reason,
                                 std::span<const ai::ModelConfig> candidates) {
  ModelResolution resolution;
  resolution.chosen_model = chosen;
  resolution.chosen_model_id = chosen.id;
  resolution.selection_reason = reason;
  for (const ai::ModelConfig& candidate : candidates) {
    // Fallbacks keep the candidates' order and may include models ranked ahead of the chosen one:
    // choosing b from a, b, c leaves a, c.
    if (!candidate.id || (chosen.id && *candidate.id == *chosen.id)) continue;
    resolution.fallback_model_ids.push_back(*candidate.id);
  }
  return resolution;
}

}  // namespace zarvo::model_store
