// One record of the model catalog: a model file set the system can provision,
// with its download addresses, digests and per-profile preference ranks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_type.h"
#include "ai/performance_profile.h"

namespace zarvo::ai {

// A file that must lie beside the main file: its path relative to the models
// directory ("whisper-tiny/vocab.json") and its complete download URL.
struct AdditionalFile {
  std::string path;
  std::string url;
  friend bool operator==(const AdditionalFile&, const AdditionalFile&) = default;
};

struct ModelConfig {
  std::optional<std::string> id;
  std::string name;
  ModelType model_type = ModelType::kChat;
  std::string filename;  // relative to the models directory, "/"-separated
  std::string url;
  std::vector<AdditionalFile> additional_files;
  double size_mb = 0;
  // Indexed by PerformanceProfile: Efficient, Balanced, Maximum. Lower wins.
  std::array<std::uint32_t, 3> profile_ranks = {0, 0, 0};
  std::optional<std::string> tier;
  std::optional<std::string> quantization;
  std::optional<std::string> sha256;  // of the main file

  std::uint32_t rank_for(PerformanceProfile profile) const {
    return profile_ranks[profile_index(profile)];
  }

  // The built-in catalog, a fresh copy in catalog order.
  static std::vector<ModelConfig> default_models();
  // The built-in catalog's digest of an auxiliary file of `record`.
  static std::optional<std::string> additional_file_sha256(const ModelConfig& record,
                                                           std::string_view relative_path);

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

}  // namespace zarvo::ai
