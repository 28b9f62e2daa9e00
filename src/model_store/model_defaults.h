// The library's model defaults generation (which set of default model
// choices it follows) with its one-time bootstrap rules, and the chat
// compatibility fallback after the chat runtime refused a model.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zarvo::model_store {

enum class ModelDefaultsGeneration : std::uint8_t { kLegacyV1, kQwenSmallV2 };
enum class ModelDefaultsMigrationChoice : std::uint8_t { kKeepCurrent, kSwitchNewDefaults };

inline constexpr std::string_view kChatCompatibilityFallbackReason = "chat_compatibility_fallback";

// "legacy_v1", "qwen_small_v2".
std::string_view stored_text(ModelDefaultsGeneration generation);
// "keep_current", "switch_new_defaults".
std::string_view stored_text(ModelDefaultsMigrationChoice choice);
ModelDefaultsGeneration generation_for(ModelDefaultsMigrationChoice choice);

// Trimmed and ASCII lower-cased, then exactly one of the stored texts.
std::optional<ModelDefaultsGeneration> parse_model_defaults_generation(std::string_view text);
std::optional<ModelDefaultsMigrationChoice> parse_model_defaults_migration_choice(
    std::string_view text);

// Whether the library predates the running version: by semantic-version
// precedence when both texts parse, by trimmed text otherwise, and by the
// library's activity when no version was ever recorded.
bool should_treat_as_upgrade(const std::optional<std::string>& last_seen_version,
                             std::string_view current_version, bool has_activity);
ModelDefaultsGeneration infer_bootstrap_generation(
    const std::optional<std::string>& last_seen_version, std::string_view current_version,
    bool has_activity);

// For a preferred id beginning "qwen3.5-": the first candidate that differs
// from it and is not a "qwen3.5-" model, else the first that merely differs;
// with the reason "chat_compatibility_fallback". None otherwise.
std::optional<std::pair<std::string, std::string>> resolve_chat_compatibility_fallback(
    std::string_view preferred_chat_model_id, std::span<const std::string> candidate_model_ids);

}  // namespace zarvo::model_store
