// The Whisper model configuration read from a checkpoint's config.json, in
// the current key set or (without "num_mel_bins") the older n_* key set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zarvo::perception {

struct WhisperConfig {
  std::size_t num_mel_bins = 80;
  std::size_t max_source_positions = 1500;
  std::size_t d_model = 1280;
  std::size_t encoder_attention_heads = 20;
  std::size_t encoder_layers = 32;
  std::size_t vocab_size = 51865;
  std::size_t max_target_positions = 448;
  std::size_t decoder_attention_heads = 20;
  std::size_t decoder_layers = 32;
  std::vector<std::uint32_t> suppress_tokens;
  // Feed-forward widths; published files carry them, older ones mean 4·d_model.
  std::size_t encoder_ffn_dim = 0;
  std::size_t decoder_ffn_dim = 0;

  // Any JSON value: an object with "num_mel_bins" is read in the current
  // format (the nine sizes required), everything else in the legacy one.
  static Result<WhisperConfig> from_json(const nlohmann::json& value);
  static Result<WhisperConfig> read_file(const std::string& path);
};

}  // namespace zarvo::perception
