/*
 * Settles whether transcription follows a pinned model or the automatic choice, and then which
 * catalog record to use. A usable explicit or preferred id wins over the policy; after that a
 * manual pin either resolves or fails, and only the automatic path looks at memory. The media
 * language shapes the candidate list beforehand, so it also affects the fallbacks returned with a
 * user's own choice.
 */
#include "model_store/transcription_policy.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/unicode.h"

namespace zarvo::model_store {
namespace {

constexpr std::array<std::string_view, 4> kNonEnglishCandidates = {
    "whisper-large-v3-turbo", "whisper-large-v3", "whisper-small", "whisper-base"};

std::string lowered_trimmed(std::string_view text) { return base::to_ascii_lower(base::trim(text)); }

}  // namespace

std::string_view stored_text(TranscriptionModelPolicy policy) {
  return policy == TranscriptionModelPolicy::kManual ? "manual" : "auto";
}

TranscriptionPolicyDecision resolve_transcription_model_policy(
    const std::optional<std::string>& stored, const TaskModelPreferences& preferences) {
  const bool has_preference = preferences.preferences.contains(TaskType::kTranscription);
  const auto derived = has_preference ? TranscriptionModelPolicy::kManual
                                      : TranscriptionModelPolicy::kAuto;
  // A missing row is written back only when a preference makes the policy manual; a derived auto
  // stays unstored. Unrecognised text further down is always replaced.
  if (!stored) return {derived, has_preference};
  const std::string value = lowered_trimmed(*stored);
  if (value == "manual") return {TranscriptionModelPolicy::kManual, false};
  if (value == "auto") return {TranscriptionModelPolicy::kAuto, false};
  return {derived, true};
}

bool is_explicit_non_english(std::optional<std::string_view> language_tag) {
  if (!language_tag) return false;
  const std::string tag = lowered_trimmed(*language_tag);
  if (tag.empty() || tag == "en" || tag == "eng" || tag == "english" || tag == "auto") {
    return false;
  }
  // The separator is part of the prefix, so "EN-us" counts as English while "enm" counts as
  // another language.
  return !tag.starts_with("en-") && !tag.starts_with("en_");
}

Result<ModelResolution> resolve_transcription_model(const TranscriptionChoiceInputs& in,
                                                    std::span<const ai::ModelConfig> catalog) {
  constexpr TaskType kTask = TaskType::kTranscription;
  const bool non_english = is_explicit_non_english(in.language_tag);
  std::vector<ai::ModelConfig> candidates;
  if (non_english) {
    candidates = ranked_candidates_from_model_ids(kTask, kNonEnglishCandidates, in.profile, catalog);
    // The id list only sets the head of the order, so whisper-tiny could still arrive through the
    // ranked tail and has to be removed afterwards.
    std::erase_if(candidates, [](const ai::ModelConfig& m) { return m.id == "whisper-tiny"; });
  } else {
    candidates = ranked_candidates_for_task(kTask, in.profile, catalog);
  }
  for (const auto& id : {in.explicit_model_id, in.preferred_model_id}) {
    if (!id) continue;
    // An id that is not in the catalog as a transcription model is passed over without an error,
    // and the next choice is tried.
    if (auto record = find_model_for_task(kTask, *id, catalog)) {
      return build_resolution(*record, ModelSelectionReason::kUserOverride, candidates);
    }
  }
  // A manual policy never falls back to the ranked candidates: a missing or unavailable pin is
  // reported as an error.
  if (in.manual) {
    if (!in.manual_model_id) {
      return make_error("manual_transcription_policy_missing_preference", ErrorKind::kNotFound);
    }
    auto record = find_model_for_task(kTask, *in.manual_model_id, catalog);
    if (!record) {
      return make_errorf(ErrorKind::kNotFound, "manual_transcription_model_unavailable:{}",
                         *in.manual_model_id);
    }
    return build_resolution(*record, ModelSelectionReason::kUserOverride, candidates);
  }
  // Matters when the non-English filter removed everything: if whisper-tiny is the only model
  // configured, it is brought back here.
  if (candidates.empty()) candidates = ranked_candidates_for_task(kTask, in.profile, catalog);
  if (candidates.empty()) {
    return make_error("No transcription models are configured", ErrorKind::kNotFound);
  }
  // Exactly 8 GB still takes the low-memory path, 9 GB does not. Non-English media skips that path
  // whatever the memory.
  if (in.ram_gb > kLowMemoryRamGb || non_english) {
    return build_resolution(candidates.front(), ModelSelectionReason::kProfile, candidates);
  }
  auto with_id = [&](std::string_view id) {
    return std::find_if(candidates.begin(), candidates.end(),
                        [&](const ai::ModelConfig& m) { return m.id && *m.id == id; });
  };
  auto chosen = with_id(in.low_memory_default_id);
  if (chosen == candidates.end()) chosen = with_id(kDefaultLowMemoryTranscriptionModelId);
  // The list is known to be non-empty here, so begin() can be dereferenced. The reason stays
  // kRamCap even when neither default id was found.
  if (chosen == candidates.end()) chosen = candidates.begin();
  return build_resolution(*chosen, ModelSelectionReason::kRamCap, candidates);
}

}  // namespace zarvo::model_store
