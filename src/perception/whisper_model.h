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

#include "ai/tensor/ops.h"
#include "ai/tensor/parallel.h"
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
  // Tells encodings apart (a decoder state kept for one must not serve
  // another); 0 for audio no model encoded.
  std::uint64_t serial = 0;
};

// What a network keeps of one token sequence between decoding steps so the
// next step only runs the tokens it has not seen. Each sequence (each beam)
// needs its own; a state is used by one thread at a time.
class DecoderState {
 public:
  virtual ~DecoderState() = default;
  virtual std::unique_ptr<DecoderState> clone() const = 0;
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

  // An empty state for next_logits; null when the network keeps none.
  virtual std::unique_ptr<DecoderState> new_decoder_state() const { return nullptr; }
  // The same logits as last_logits, reusing what `state` holds of the
  // longest prefix it shares with `tokens` (a state made by this network for
  // the same audio), and leaving it holding `tokens`. A null state runs
  // last_logits.
  virtual Result<std::vector<float>> next_logits(const EncodedAudio& audio, std::span<const std::uint32_t> tokens,
                                                 DecoderState* state) const {
    (void)state;
    return last_logits(audio, tokens);
  }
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
  std::unique_ptr<DecoderState> new_decoder_state() const override;
  Result<std::vector<float>> next_logits(const EncodedAudio& audio, std::span<const std::uint32_t> tokens,
                                         DecoderState* state) const override;

  // The threads the next one-token step will run on; for benchmarks.
  std::size_t step_threads() const { return step_threads_.threads(); }

  // Decoder hidden states [tokens, d_model] after the final norm; for tests.
  Result<ai::tensor::Tensor> decode_hidden(const EncodedAudio& audio,
                                           std::span<const std::uint32_t> tokens) const;

  // Every projection's weight is packed once here, for the tensor layer's
  // own GEMM kernels; the checkpoint's layout is not kept.
  struct Attention {
    ai::tensor::PackedWeight q_weight, k_weight, v_weight, out_weight;
    ai::tensor::Tensor q_bias, v_bias, out_bias;
    // Self-attention only: query, key and value stacked for one GEMM, the
    // key's bias (which the checkpoints leave out) zero.
    ai::tensor::PackedWeight qkv_weight;
    ai::tensor::Tensor qkv_bias;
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
    ai::tensor::PackedWeight fc1_weight, fc2_weight;
    ai::tensor::Tensor fc1_bias, fc2_bias;
  };

 private:
  class Cache;
  // Runs the decoder over tokens[cache's length …] on top of what the cache
  // holds; returns the hidden states of those tokens after the final norm.
  Result<ai::tensor::Tensor> decode_on(const EncodedAudio& audio, std::span<const std::uint32_t> tokens,
                                       Cache& cache) const;

  WhisperConfig config_;
  // The convolutions' weights rearranged for time-major input, then packed.
  ai::tensor::PackedWeight conv1_weight_, conv2_weight_;
  ai::tensor::Tensor conv1_bias_, conv2_bias_;
  ai::tensor::Tensor encoder_positions_;  // the rows one window uses
  std::vector<Layer> encoder_layers_;
  Norm encoder_norm_;
  ai::tensor::Tensor token_embedding_, decoder_positions_;
  std::vector<Layer> decoder_layers_;
  Norm decoder_norm_;
  ai::tensor::PackedWeight output_projection_;  // [vocab, d_model]
  // The threads of a one-token step: it reads every decoder weight and the
  // whole output projection once, bound by memory, not arithmetic.
  mutable ai::tensor::ThreadCountTuner step_threads_;
};

}  // namespace zarvo::perception
