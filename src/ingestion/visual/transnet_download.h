// The shot-boundary model file: fetched from the model hub the first time a
// run needs it and kept under the application data folder. The file is only
// put in place once its SHA-256 matches the configured digest.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "concurrency/cancel_token.h"

namespace zarvo::ingestion::visual {

inline constexpr const char* kTransnetFileName = "transnetv2.onnx";

struct TransnetDownloadSettings {
  std::string repo_id;            // model repository on the hub
  std::string revision = "main";
  std::string sha256;             // lower-case hex digest of the model file
  std::string endpoint;           // hub address, "scheme://host[:port]"
  std::filesystem::path hub_cache_dir;
};

// `app_data_dir`/models/transnetv2.onnx, downloading it when it is missing
// or its content does not match the digest.
[[nodiscard]] Result<std::filesystem::path> download_transnet_v2(const std::filesystem::path& app_data_dir,
                                                                 const TransnetDownloadSettings& settings,
                                                                 const concurrency::CancelToken& cancel);

}  // namespace zarvo::ingestion::visual
