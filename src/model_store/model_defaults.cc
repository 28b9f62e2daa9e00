/*
 * Maps the two enums to and from their stored texts, decides which defaults a library starts with,
 * and picks a substitute chat model. The parse functions accept the texts stored_text writes, so a
 * spelling changed on one side alone stops stored values from being read back.
 * infer_bootstrap_generation rests wholly on should_treat_as_upgrade: an upgraded library gets the
 * legacy defaults, any other the newer ones.
 */
#include "model_store/model_defaults.h"

#include "base/ascii.h"
#include "base/unicode.h"
#include "model_store/semver.h"

namespace zarvo::model_store {
namespace {

constexpr std::string_view kQwen35Prefix = "qwen3.5-";

std::string normalized(std::string_view text) { return base::to_ascii_lower(base::trim(text)); }

}  // namespace

std::string_view stored_text(ModelDefaultsGeneration generation) {
  return generation == ModelDefaultsGeneration::kLegacyV1 ? "legacy_v1" : "qwen_small_v2";
}

std::string_view stored_text(ModelDefaultsMigrationChoice choice) {
  return choice == ModelDefaultsMigrationChoice::kKeepCurrent ? "keep_current"
                                                              : "switch_new_defaults";
}

ModelDefaultsGeneration generation_for(ModelDefaultsMigrationChoice choice) {
  return choice == ModelDefaultsMigrationChoice::kKeepCurrent
             ? ModelDefaultsGeneration::kLegacyV1
             : ModelDefaultsGeneration::kQwenSmallV2;
}

std::optional<ModelDefaultsGeneration> parse_model_defaults_generation(std::string_view text) {
  const std::string value = normalized(text);
  if (value == "legacy_v1") return ModelDefaultsGeneration::kLegacyV1;
  if (value == "qwen_small_v2") return ModelDefaultsGeneration::kQwenSmallV2;
  return std::nullopt;
}

std::optional<ModelDefaultsMigrationChoice> parse_model_defaults_migration_choice(
    std::string_view text) {
  const std::string value = normalized(text);
  if (value == "keep_current") return ModelDefaultsMigrationChoice::kKeepCurrent;
  if (value == "switch_new_defaults") return ModelDefaultsMigrationChoice::kSwitchNewDefaults;
  return std::nullopt;
}

bool should_treat_as_upgrade(const std::optional<std::string>& last_seen_version,
                             std::string_view current_version, bool has_activity) {
  if (!last_seen_version) return has_activity;
  auto last = SemVersion::parse(*last_seen_version);
  auto current = SemVersion::parse(current_version);
  // A recorded "1.9.0" against a running "1.10.0" is an upgrade, since versions compare by number
  // and not as text; an equal or newer recorded version is not.
  if (last && current) return *last < *current;
  // Without an order to go by, a mere difference counts as an upgrade, in either direction.
  return base::trim(*last_seen_version) != base::trim(current_version);
}

ModelDefaultsGeneration infer_bootstrap_generation(
    const std::optional<std::string>& last_seen_version, std::string_view current_version,
    bool has_activity) {
  return should_treat_as_upgrade(last_seen_version, current_version, has_activity)
             ? ModelDefaultsGeneration::kLegacyV1
             : ModelDefaultsGeneration::kQwenSmallV2;
}

std::optional<std::pair<std::string, std::string>> resolve_chat_compatibility_fallback(
    std::string_view preferred_chat_model_id, std::span<const std::string> candidate_model_ids) {
  if (!preferred_chat_model_id.starts_with(kQwen35Prefix)) return std::nullopt;
  auto pick = [&](const std::string& id) {
    return std::make_pair(id, std::string(kChatCompatibilityFallbackReason));
  };
  // For "qwen3.5-a" with candidates "qwen3.5-b" and "other", this pass skips the first and picks
  // "other", although it comes later.
  for (const std::string& id : candidate_model_ids) {
    if (id != preferred_chat_model_id && !id.starts_with(kQwen35Prefix)) return pick(id);
  }
  // Reached only when each candidate is the preferred id or shares its prefix; an empty list falls
  // through both loops to none.
  for (const std::string& id : candidate_model_ids) {
    if (id != preferred_chat_model_id) return pick(id);
  }
  return std::nullopt;
}

}  // namespace zarvo::model_store
