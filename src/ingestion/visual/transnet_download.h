// The shot-boundary model file: fetched from the model hub the first time a
// run needs it and kept under the application data folder. The file is only
// put in place once its SHA-256 matches the configured digest.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ai/model_catalog.h"
#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "ingestion/visual/scene_cut_detector.h"
#include "perception/transnet_engine.h"

namespace zarvo::ingestion::visual {

inline constexpr const char* kTransnetFileName = "transnetv2.onnx";

struct TransnetDownloadSettings {
  std::string repo_id;            // model repository on the hub; none: never downloaded
  std::string revision = "main";
  std::string sha256;             // lower-case hex digest of the model file
  std::string endpoint;           // hub address, "scheme://host[:port]"
  // The hub client's cache; "<app data>/models/.hub-cache" when empty.
  std::filesystem::path hub_cache_dir;
};

// The settings for the catalog's shot-boundary file on the catalog's hub
// (its digest as the override file left it); no repository when the
// catalog names no such file.
TransnetDownloadSettings transnet_download_settings(const zarvo::ai::ModelCatalog& catalog);

// `app_data_dir`/models/transnetv2.onnx, downloading it when it is missing
// or its content does not match the digest.
[[nodiscard]] Result<std::filesystem::path> download_transnet_v2(const std::filesystem::path& app_data_dir,
                                                                 const TransnetDownloadSettings& settings,
                                                                 const concurrency::CancelToken& cancel);

// The shot-boundary model of a run in `engine`, loaded once. Without a
// repository only a file already in the models folder is used ("No
// shot-boundary model source configured" otherwise). A failed download
// prints "[Ingestion] Failed to download TransNet V2: {}. Falling back." and
// the load then tries an empty path, so the error is the engine's own.
[[nodiscard]] Result<std::shared_ptr<ShotBoundaryModel>> load_transnet_shot_model(
    const std::shared_ptr<perception::TransNetEngine>& engine, const TransnetDownloadSettings& settings,
    const std::filesystem::path& app_data_dir, const concurrency::CancelToken& cancel);

}  // namespace zarvo::ingestion::visual
