// A BERT encoder read from a safetensors checkpoint in the published layout
// (names with or without the "bert." prefix, LayerNorm weight/bias or
// gamma/beta), run on the tensor layer one sequence at a time. Its output is
// the last hidden states, one row per token.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tensor/ops.h"
#include "ai/tensor/safetensors.h"
#include "ai/tensor/tensor.h"
#include "base/result.h"

namespace zarvo::ai {

struct BertConfig {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  std::size_t max_position_embeddings = 0;
  std::size_t type_vocab_size = 2;
  std::string hidden_act = "gelu";
  double layer_norm_eps = 1e-12;

  // The sizes are required; hidden_act, type_vocab_size and layer_norm_eps
  // default as above. Only absolute position embeddings are supported.
  static Result<BertConfig> from_json(const nlohmann::json& config);
  static Result<BertConfig> read_file(const std::string& path);
};

class BertEncoder {
 public:
  // Takes every tensor the configuration needs, checking each shape.
  static Result<BertEncoder> load(const tensor::SafetensorsFile& weights, const BertConfig& config);

  const BertConfig& config() const { return config_; }

  // Hidden states [tokens, hidden_size] for one sequence, every token seeing
  // every other. Fails, naming the counts, on more tokens than there are
  // positions or an id outside its table.
  Result<tensor::Tensor> forward(std::span<const std::uint32_t> token_ids,
                                 std::span<const std::uint32_t> type_ids) const;

 private:
  struct Layer {
    // The projections' weights are packed once here rather than rearranged
    // by every product.
    tensor::PackedWeight qkv_weight;  // query, key and value stacked: [3·H, H]
    tensor::Tensor qkv_bias;
    tensor::PackedWeight attention_out_weight;
    tensor::Tensor attention_out_bias;
    tensor::Tensor attention_norm_gamma, attention_norm_beta;
    tensor::PackedWeight intermediate_weight;
    tensor::Tensor intermediate_bias;
    tensor::PackedWeight output_weight;
    tensor::Tensor output_bias;
    tensor::Tensor output_norm_gamma, output_norm_beta;
  };

  BertConfig config_;
  tensor::Activation activation_ = tensor::Activation::kGelu;
  tensor::Tensor word_embeddings_, position_embeddings_, token_type_embeddings_;
  tensor::Tensor embedding_norm_gamma_, embedding_norm_beta_;
  std::vector<Layer> layers_;
};

}  // namespace zarvo::ai
