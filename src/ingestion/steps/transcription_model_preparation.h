// Before any audio is read the transcription step picks the Whisper model for
// the video (its preferred model and language from the `videos` row), makes
// its files available (or, unless the user chose the model, falls back to a
// ranked alternative already on disk) and records it in the engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "ingestion/ai/ai_ports.h"
#include "ingestion/steps/transcription_engine_api.h"
#include "model_store/model_resolver.h"
#include "model_store/task_selection.h"

namespace zarvo::ingestion::steps {

inline constexpr const char* kTranscriptionLocalFallbackNote = "transcription_local_fallback";

// The transcription resolution from the video's preferred model id and
// language tag.
using TranscriptionModelResolver = std::function<Result<model_store::ModelResolution>(
    std::optional<std::string_view> preferred_model_id, std::optional<std::string_view> language_tag)>;

// A resolver over the model store's real one.
TranscriptionModelResolver transcription_resolver_from(std::shared_ptr<const model_store::ModelResolver> resolver);

struct TranscriptionModelServices {
  TranscriptionModelResolver resolve;
  std::shared_ptr<const ai::ModelStore> store;
  std::shared_ptr<TranscriptionEngineApi> engine;
};

struct TranscriptionModelHints {
  std::optional<std::string> preferred_model_id;
  std::optional<std::string> language;
};

// Both columns of the video's row; an error, no row or NULL gives no hint.
TranscriptionModelHints read_transcription_model_hints(const std::optional<db::DbPool>& pool,
                                                       std::string_view video_id);

struct PreparedTranscriptionModel {
  std::string model_id;
  std::string model_directory;
  bool used_alternate_source = false;
};

// Errors: "Failed to resolve transcription model: {}".
Result<model_store::ModelResolution> resolve_transcription_selection(const TranscriptionModelServices& services,
                                                                const TranscriptionModelHints& hints);

struct ProvisionedTranscriptionModel {
  std::filesystem::path path;
  std::string model_id;
  bool used_alternate_source = false;
  std::optional<std::string> selection_note;
};

// The resolved model's files, or the first fallback already on disk (never
// downloaded, never for a user override). Errors:
// "Failed to provision Whisper model: {store error}".
Result<ProvisionedTranscriptionModel> ensure_transcription_model_with_local_fallback(
    const TranscriptionModelServices& services, const model_store::ModelResolution& resolution,
    const std::string& model_id);

// Resolution, provisioning and engine configuration (no warm-up). Errors as
// above plus "Resolved transcription model is missing a model_id and cannot be
// provisioned" and "Failed to configure Whisper model '{}': {}".
Result<PreparedTranscriptionModel> prepare_transcription_model(const TranscriptionModelServices& services,
                                                               const TranscriptionModelHints& hints);

// The step's wording of a preparation failure: "load path failed: {}" for a
// configuration failure, "download failed: {}" otherwise, inside
// "Whisper model unavailable after provisioning attempt: {}".
std::string wrap_transcription_model_error(std::string_view message);

}  // namespace zarvo::ingestion::steps
