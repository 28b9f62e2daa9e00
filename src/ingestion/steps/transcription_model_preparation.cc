/*
 * Chooses, provisions and records the transcription model in a fixed order: resolve, make the
 * files available, then configure the engine. Each stage stops the chain on failure and puts its
 * own prefix before the error text while keeping the error kind. That prefix matters later,
 * because wrap_transcription_model_error tells a configuration failure from the others by it. The
 * database hints only steer the resolution, so failing to read them does not stop the preparation.
 */
#include "ingestion/steps/transcription_model_preparation.h"

#include <utility>

#include <fmt/format.h>

#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/steps/input_messages.h"

namespace zarvo::ingestion::steps {
namespace {

std::optional<std::string> read_hint(const std::optional<db::DbPool>& pool, std::string_view sql,
                                     std::string_view video_id) {
  if (!pool) return std::nullopt;
  // The pool arrives const, so the query runs on a non-const copy.
  db::DbPool copy = *pool;
  auto row = copy.fetch_optional(sql, video_id);
  // The outer test catches a failed query, the inner one a query that found no row.
  if (!row || !*row) return std::nullopt;
  auto value = (*row)->get<std::optional<std::string>>(std::size_t{0});
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

TranscriptionModelResolver transcription_resolver_from(std::shared_ptr<const model_store::ModelResolver> resolver) {
  // The lambda shares ownership of the resolver, so it can outlive the caller's pointer. The task
  // type is fixed here; only the preferred model and the language vary.
  return [resolver = std::move(resolver)](std::optional<std::string_view> preferred,
                                          std::optional<std::string_view> language) {
    return resolver->resolve_model(model_store::TaskType::kTranscription, std::nullopt, preferred, language);
  };
}

TranscriptionModelHints read_transcription_model_hints(const std::optional<db::DbPool>& pool,
                                                       std::string_view video_id) {
  TranscriptionModelHints hints;
  // Each column is read by its own query, so losing one hint does not lose the other.
  hints.preferred_model_id = read_hint(pool, "SELECT preferred_model FROM videos WHERE id = ?", video_id);
  hints.language = read_hint(pool, "SELECT language FROM videos WHERE id = ?", video_id);
  return hints;
}

Result<model_store::ModelResolution> resolve_transcription_selection(const TranscriptionModelServices& services,
                                                                const TranscriptionModelHints& hints) {
  // The views borrow from `hints` and are valid only while it lives, so a resolver must not keep
  // them after the call.
  auto as_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  auto resolution = services.resolve(as_view(hints.preferred_model_id), as_view(hints.language));
  if (!resolution) {
    return make_errorf(resolution.error().kind(), "Failed to resolve transcription model: {}",
                       resolution.error().message());
  }
  return resolution;
}

Result<ProvisionedTranscriptionModel> ensure_transcription_model_with_local_fallback(
    const TranscriptionModelServices& services, const model_store::ModelResolution& resolution,
    const std::string& model_id) {
  auto available = services.store->ensure_model_available_by_id(model_id);
  if (available) return ProvisionedTranscriptionModel{*available, model_id, false, std::nullopt};
  // A model the user chose is never swapped for another; its store error is returned instead.
  if (resolution.selection_reason != model_store::ModelSelectionReason::kUserOverride) {
    // List order decides: the first fallback found on disk wins. The model that has just failed is
    // skipped if it is listed too.
    for (const std::string& fallback : resolution.fallback_model_ids) {
      if (fallback == model_id) continue;
      if (auto path = services.store->get_locally_available_model_path_by_id(fallback)) {
        return ProvisionedTranscriptionModel{*path, fallback, true, std::string(kTranscriptionLocalFallbackNote)};
      }
    }
  }
  // Reports why the resolved model failed, even when fallbacks were tried as well.
  return make_errorf(available.error().kind(), "Failed to provision Whisper model: {}",
                     available.error().message());
}

Result<PreparedTranscriptionModel> prepare_transcription_model(const TranscriptionModelServices& services,
                                                               const TranscriptionModelHints& hints) {
  ZARVO_ASSIGN_OR_RETURN(model_store::ModelResolution resolution, resolve_transcription_selection(services, hints));
  // A resolution can succeed without an id, but the store looks models up by id, so this ends
  // before provisioning.
  if (!resolution.chosen_model.id) {
    return make_error("Resolved transcription model is missing a model_id and cannot be provisioned",
                      ErrorKind::kNotFound);
  }
  const std::string model_id = *resolution.chosen_model.id;
  ZARVO_ASSIGN_OR_RETURN(ProvisionedTranscriptionModel provisioned,
                         ensure_transcription_model_with_local_fallback(services, resolution, model_id));
  const std::filesystem::path directory = ai::resolve_model_directory(provisioned.path);
  // Lossy text: the engine keeps the folder as text.
  const std::string directory_text = directory.string();
  // Passes the id of the model actually provisioned, which may be a fallback, with the reason of
  // the original resolution. The note is what marks the difference.
  Status configured = services.engine->load_model_with_runtime_policy(
      directory_text, provisioned.model_id, resolution.selection_reason, provisioned.selection_note);
  if (!configured) {
    return make_errorf(configured.error().kind(), "Failed to configure Whisper model '{}': {}", provisioned.model_id,
                       configured.error().message());
  }
  // Returns the provisioned id for the same reason, so callers see the model the engine will use.
  return PreparedTranscriptionModel{provisioned.model_id, directory_text, provisioned.used_alternate_source};
}

std::string wrap_transcription_model_error(std::string_view message) {
  constexpr std::string_view kConfigure = "Failed to configure Whisper model";
  // The prefix is 33 characters long and must match the wording in prepare_transcription_model; if
  // that text changes, configuration failures are worded as downloads. Everything else takes the
  // second form, resolution errors included: "Failed to provision Whisper model: disk full"
  // becomes "download failed: Failed to provision Whisper model: disk full".
  const std::string inner = message.size() >= 33 && message.starts_with(kConfigure)
                                ? fmt::format("load path failed: {}", message)
                                : fmt::format("download failed: {}", message);
  return format_whisper_provision_error(inner);
}

}  // namespace zarvo::ingestion::steps
