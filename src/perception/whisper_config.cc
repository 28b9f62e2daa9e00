/*
 * Turns a checkpoint's JSON settings into a WhisperConfig, choosing between two key sets. The file
 * reader loads and parses the text, then hands the value to from_json, which looks for
 * "num_mel_bins" to pick the format. The current format is strict about its sizes, while the
 * legacy one overlays whatever usable values it finds on the struct's defaults. Both set the
 * feed-forward widths last, because these may be derived from the model width.
 */
#include "perception/whisper_config.h"

#include <limits>

#include <fmt/format.h>

#include "base/json/read_error.h"
#include "base/json/reader.h"
#include "storage/file_io.h"

namespace zarvo::perception {

namespace {

using nlohmann::json;

// The fallback covers only an absent key. A key that is present but null, negative, fractional or
// a string is an error, even when the field is optional.
Result<std::size_t> read_size(const json& object, const char* key, bool required,
                              std::size_t fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return make_error(::zarvo::json::messages::missing_field(key));
    return fallback;
  }
  if (it->is_number_unsigned()) {
    return static_cast<std::size_t>(it->get<std::uint64_t>());
  }
  return make_error(fmt::format("invalid value for `{}`: {}, expected usize", key, it->dump()));
}

}  // namespace

Result<WhisperConfig> WhisperConfig::from_json(const json& value) {
  WhisperConfig config;
  // The key's presence alone decides: a null "num_mel_bins" still selects this format and then
  // fails in read_size, without trying the legacy keys.
  if (value.is_object() && value.contains("num_mel_bins")) {
    struct Field {
      const char* key;
      std::size_t* slot;
    };
    const Field fields[] = {
        {"num_mel_bins", &config.num_mel_bins},
        {"max_source_positions", &config.max_source_positions},
        {"d_model", &config.d_model},
        {"encoder_attention_heads", &config.encoder_attention_heads},
        {"encoder_layers", &config.encoder_layers},
        {"vocab_size", &config.vocab_size},
        {"max_target_positions", &config.max_target_positions},
        {"decoder_attention_heads", &config.decoder_attention_heads},
        {"decoder_layers", &config.decoder_layers},
    };
    for (const Field& field : fields) {
      auto read = read_size(value, field.key, true, 0);
      if (!read) return std::unexpected(read.error());
      *field.slot = *read;
    }
    // Absent and null both leave the list empty. Order and duplicates are kept as given.
    if (auto it = value.find("suppress_tokens"); it != value.end() && !it->is_null()) {
      if (!it->is_array()) return make_error("invalid type for `suppress_tokens`, expected a sequence");
      for (const json& id : *it) {
        // The type test must come first so that get runs only on an unsigned number. 4294967295 is
        // the largest id accepted.
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          return make_error(fmt::format("invalid value in `suppress_tokens`: {}, expected u32", id.dump()));
        }
        config.suppress_tokens.push_back(static_cast<std::uint32_t>(id.get<std::uint64_t>()));
      }
    }
    // Must follow the loop above, which sets d_model: a width of 384 gives a fallback of 1536.
    auto enc_ffn = read_size(value, "encoder_ffn_dim", false, 4 * config.d_model);
    if (!enc_ffn) return std::unexpected(enc_ffn.error());
    auto dec_ffn = read_size(value, "decoder_ffn_dim", false, 4 * config.d_model);
    if (!dec_ffn) return std::unexpected(dec_ffn.error());
    config.encoder_ffn_dim = *enc_ffn;
    config.decoder_ffn_dim = *dec_ffn;
    return config;
  }

  // Legacy keys: only integers are taken; anything else means the default.
  // A negative integer is passed on and fails like any negative size.
  struct LegacyField {
    const char* key;
    std::size_t* slot;
  };
  const LegacyField legacy[] = {
      {"n_mels", &config.num_mel_bins},
      {"n_vocab", &config.vocab_size},
      {"n_audio_ctx", &config.max_source_positions},
      {"n_audio_state", &config.d_model},
      {"n_audio_head", &config.encoder_attention_heads},
      {"n_audio_layer", &config.encoder_layers},
      {"n_text_ctx", &config.max_target_positions},
      {"n_text_head", &config.decoder_attention_heads},
      {"n_text_layer", &config.decoder_layers},
  };
  // A value that isn't an object skips the loop and yields the defaults.
  if (value.is_object()) {
    for (const LegacyField& field : legacy) {
      auto it = value.find(field.key);
      if (it == value.end()) continue;
      // Must be tested before is_number_integer, which is also true for unsigned numbers.
      if (it->is_number_unsigned()) {
        const std::uint64_t v = it->get<std::uint64_t>();
        // Larger values don't count as integers here and leave the default in place.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          *field.slot = static_cast<std::size_t>(v);
        }
      } else if (it->is_number_integer()) {
        return make_error(fmt::format("invalid value: integer `{}`, expected usize", it->get<std::int64_t>()));
      }
    }
  }
  // Computed after the overlay, so a changed n_audio_state carries through; the default 1280 gives
  // 5120.
  config.encoder_ffn_dim = 4 * config.d_model;
  config.decoder_ffn_dim = 4 * config.d_model;
  return config;
}

Result<WhisperConfig> WhisperConfig::read_file(const std::string& path) {
  auto text = storage::read_regular_file_bounded(path, storage::kMaxModelTextFileBytes);
  // Read failures gain the path here, while parse errors are passed on unchanged.
  if (!text) return make_error(fmt::format("failed to read {}: {}", path, text.error().message()));
  auto value = ::zarvo::json::parse(*text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

}  // namespace zarvo::perception
