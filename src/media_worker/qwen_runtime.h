// The three frame-set artifact operations. No model runs here: encoding pins
// the exact frame bytes under a cache key, describing and reranking work from
// per-frame measurements and path words.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_worker/frame_set_manifest.h"
#include "media_worker/qwen_runtime_error.h"

namespace zarvo::media_worker {

inline constexpr std::string_view kQwenEncodeSchemaVersion = "qwen_encode_v1";

struct QwenEncoded {
  std::string cache_key;
  std::string artifact_path;
};

// SHA-256 hex over the schema version, the three labels and, per frame, its
// path, digest, byte length and (when known) its time in whole milliseconds.
std::string compute_cache_key(std::string_view frame_set_id, std::string_view model_id,
                              std::string_view processor_hash, const std::vector<ResolvedFrame>& frames);

// Writes "<frame_set_id>.qwen-encode.<key prefix>.json" beside the manifest,
// leaving an identical existing file untouched. The manifest's folder must
// lie below the output root, and a differing file there is replaced only
// when the worker made it (core/output_root.h).
std::expected<QwenEncoded, QwenRuntimeError> encode_qwen_input(std::string_view frame_set_id,
                                                               std::string_view manifest_path,
                                                               std::string_view model_id,
                                                               std::string_view processor_hash);

std::expected<std::string, QwenRuntimeError> describe_frame_set(std::string_view frame_set_id,
                                                                std::string_view manifest_path,
                                                                std::string_view prompt,
                                                                std::string_view model_id,
                                                                std::string_view processor_hash);

// Every frame's label, best match for `query` first. `model_id` and
// `processor_hash` do not enter the ranking.
std::expected<std::vector<std::string>, QwenRuntimeError> rerank_frame_set(std::string_view frame_set_id,
                                                                           std::string_view manifest_path,
                                                                           std::string_view query,
                                                                           std::string_view model_id,
                                                                           std::string_view processor_hash);

// Puts `bytes` at `artifact_path` through a fresh, synced temporary sibling.
std::expected<void, QwenRuntimeError> write_encode_artifact(const std::filesystem::path& artifact_path,
                                                            std::string_view bytes);

}  // namespace zarvo::media_worker
