// The Whisper encoder-decoder on the tensor layer, built from a safetensors
// checkpoint in the published layout ("model.encoder." / "model.decoder."
// names, bias-free key projections, the output projection tied to the token
// embedding unless "proj_out.weight" is present). Every tensor's shape is
// checked against the configuration when the model is built.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ai/tensor/safetensors.h"
#include "ai/tensor/tensor.h"
#include "base/result.h"
#include "perception/whisper_config.h"

namespace zarvo::perception {
// Encoder positions of one 30 s window (3000 mel frames after the stride-2 convolution).
inline constexpr std::size_t kEncoderWindowPositions = 1500;
}  // namespace zarvo::perception

namespace zarvo::perception {

// The encoder's output for one window, with each decoder layer's
// cross-attention keys and values computed once from it (they depend on the
// audio only, so every decoding step of the window reuses them).
struct EncodedAudio {
  ai::tensor::Tensor hidden;  // [positions, d_model]
  std::vector<ai::tensor::Tensor> cross_keys, cross_values;
};

// What the decoder needs of a network; tests script one.
class WhisperNetwork {
 public:
  virtual ~WhisperNetwork() = default;
  // mel: shape (1, n_mels, 3000).
  virtual Result<EncodedAudio> encode(const ai::tensor::Tensor& mel) const = 0;
  // Vocabulary logits of the last position after running the decoder over
  // the whole token sequence.
  virtual Result<std::vector<float>> last_logits(const EncodedAudio& audio,
                                                 std::span<const std::uint32_t> tokens) const = 0;
  virtual std::size_t max_target_positions() const = 0;
};

class WhisperModel final : public WhisperNetwork {
 public:
  static Result<std::shared_ptr<const WhisperModel>> load(const ai::tensor::SafetensorsFile& weights,
                                                          const WhisperConfig& config);

  const WhisperConfig& config() const { return config_; }

  Result<EncodedAudio> encode(const ai::tensor::Tensor& mel) const override;
  Result<std::vector<float>> last_logits(const EncodedAudio& audio,
                                         std::span<const std::uint32_t> tokens) const override;
  std::size_t max_target_positions() const override { return config_.max_target_positions; }

  // Decoder hidden states [tokens, d_model] after the final norm; for tests.
  Result<ai::tensor::Tensor> decode_hidden(const EncodedAudio& audio,
                                           std::span<const std::uint32_t> tokens) const;

  struct Attention {
    ai::tensor::Tensor q_weight, q_bias, k_weight, v_weight, v_bias, out_weight, out_bias;
    // Self-attention only: query, key and value stacked for one GEMM, the
    // key's bias (which the checkpoints leave out) zero.
    ai::tensor::Tensor qkv_weight, qkv_bias;
  };
  struct Norm {
    ai::tensor::Tensor gamma, beta;
  };
  struct Layer {
    Norm self_norm;
    Attention self_attention;
    Norm cross_norm;  // decoder only
    Attention cross_attention;
    Norm ffn_norm;
    ai::tensor::Tensor fc1_weight, fc1_bias, fc2_weight, fc2_bias;
  };

 private:
  WhisperConfig config_;
  // The convolutions' weights rearranged for time-major input.
  ai::tensor::Tensor conv1_weight_, conv1_bias_, conv2_weight_, conv2_bias_;
  ai::tensor::Tensor encoder_positions_;  // the rows one window uses
  std::vector<Layer> encoder_layers_;
  Norm encoder_norm_;
  ai::tensor::Tensor token_embedding_, decoder_positions_;
  std::vector<Layer> decoder_layers_;
  Norm decoder_norm_;
  ai::tensor::Tensor output_projection_;  // [vocab, d_model]
};

}  // namespace zarvo::perception
