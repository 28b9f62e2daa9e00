#include "perception/whisper_model.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ai/tensor/ops.h"

namespace zarvo::perception {

namespace ts = ai::tensor;

namespace {

constexpr float kLayerNormEps = 1e-5f;
constexpr std::size_t kEncoderPositions = kEncoderWindowPositions;

struct Fetcher {
  const ts::SafetensorsFile& file;
  Status status = ok();

  ts::Tensor get(const std::string& name, const ts::Shape& shape) {
    if (!status) return {};
    auto tensor = file.fetch(name, shape);
    if (!tensor) {
      status = std::unexpected(tensor.error());
      return {};
    }
    return std::move(*tensor);
  }
};

WhisperModel::Norm fetch_norm(Fetcher& f, const std::string& prefix, std::size_t d) {
  return {f.get(prefix + ".weight", {d}), f.get(prefix + ".bias", {d})};
}

WhisperModel::Attention fetch_attention(Fetcher& f, const std::string& prefix, std::size_t d) {
  WhisperModel::Attention a;
  a.q_weight = f.get(prefix + ".q_proj.weight", {d, d});
  a.q_bias = f.get(prefix + ".q_proj.bias", {d});
  a.k_weight = f.get(prefix + ".k_proj.weight", {d, d});
  a.v_weight = f.get(prefix + ".v_proj.weight", {d, d});
  a.v_bias = f.get(prefix + ".v_proj.bias", {d});
  a.out_weight = f.get(prefix + ".out_proj.weight", {d, d});
  a.out_bias = f.get(prefix + ".out_proj.bias", {d});
  return a;
}

WhisperModel::Layer fetch_layer(Fetcher& f, const std::string& prefix, std::size_t d,
                                std::size_t ffn, bool decoder) {
  WhisperModel::Layer layer;
  layer.self_norm = fetch_norm(f, prefix + ".self_attn_layer_norm", d);
  layer.self_attention = fetch_attention(f, prefix + ".self_attn", d);
  if (decoder) {
    layer.cross_norm = fetch_norm(f, prefix + ".encoder_attn_layer_norm", d);
    layer.cross_attention = fetch_attention(f, prefix + ".encoder_attn", d);
  }
  layer.ffn_norm = fetch_norm(f, prefix + ".final_layer_norm", d);
  layer.fc1_weight = f.get(prefix + ".fc1.weight", {ffn, d});
  layer.fc1_bias = f.get(prefix + ".fc1.bias", {ffn});
  layer.fc2_weight = f.get(prefix + ".fc2.weight", {d, ffn});
  layer.fc2_bias = f.get(prefix + ".fc2.bias", {d});
  return layer;
}

// Stacks the self-attention projections for one GEMM; the key has no bias.
void fuse_self_attention(WhisperModel::Attention& a, std::size_t d) {
  a.qkv_weight = ts::Tensor::uninitialized({3 * d, d});
  float* w = a.qkv_weight.mutable_data();
  std::memcpy(w, a.q_weight.data(), d * d * sizeof(float));
  std::memcpy(w + d * d, a.k_weight.data(), d * d * sizeof(float));
  std::memcpy(w + 2 * d * d, a.v_weight.data(), d * d * sizeof(float));
  a.qkv_bias = ts::Tensor({3 * d});
  float* b = a.qkv_bias.mutable_data();
  std::memcpy(b, a.q_bias.data(), d * sizeof(float));
  std::memcpy(b + 2 * d, a.v_bias.data(), d * sizeof(float));
  // The separate tensors are not used again; drop them to halve the memory.
  a.q_weight = a.k_weight = a.v_weight = ts::Tensor();
}

// x + out_proj(context): the attention block's residual step.
Result<ts::Tensor> project_out(const ts::Tensor& context, const WhisperModel::Attention& a, const ts::Tensor& x) {
  ts::LinearEpilogue e;
  e.bias = &a.out_bias;
  e.residual = &x;
  return ts::linear(context, a.out_weight, e);
}

Status self_attend(ts::Tensor& x, const WhisperModel::Layer& layer, std::size_t heads, bool causal) {
  ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(x, layer.self_norm.gamma, layer.self_norm.beta, kLayerNormEps));
  ZARVO_ASSIGN_OR_RETURN(auto qkv, ts::linear(h, layer.self_attention.qkv_weight, &layer.self_attention.qkv_bias));
  ts::AttentionMask mask;
  mask.causal = causal;
  ZARVO_ASSIGN_OR_RETURN(auto context, ts::self_attention(qkv, heads, mask));
  ZARVO_ASSIGN_OR_RETURN(x, project_out(context, layer.self_attention, x));
  return ok();
}

Status cross_attend(ts::Tensor& x, const WhisperModel::Layer& layer, const ts::Tensor& keys,
                    const ts::Tensor& values, std::size_t heads) {
  const WhisperModel::Attention& a = layer.cross_attention;
  ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(x, layer.cross_norm.gamma, layer.cross_norm.beta, kLayerNormEps));
  ZARVO_ASSIGN_OR_RETURN(auto q, ts::linear(h, a.q_weight, &a.q_bias));
  ZARVO_ASSIGN_OR_RETURN(auto context, ts::attention(q, keys, values, heads));
  ZARVO_ASSIGN_OR_RETURN(x, project_out(context, a, x));
  return ok();
}

Status feed_forward(ts::Tensor& x, const WhisperModel::Layer& layer) {
  ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(x, layer.ffn_norm.gamma, layer.ffn_norm.beta, kLayerNormEps));
  ts::LinearEpilogue up;
  up.bias = &layer.fc1_bias;
  up.activation = ts::Activation::kGelu;
  ZARVO_ASSIGN_OR_RETURN(auto inner, ts::linear(h, layer.fc1_weight, up));
  ts::LinearEpilogue down;
  down.bias = &layer.fc2_bias;
  down.residual = &x;
  ZARVO_ASSIGN_OR_RETURN(x, ts::linear(inner, layer.fc2_weight, down));
  return ok();
}

}  // namespace

Result<std::shared_ptr<const WhisperModel>> WhisperModel::load(const ts::SafetensorsFile& weights,
                                                               const WhisperConfig& config) {
  const std::size_t d = config.d_model;
  if (d == 0 || config.encoder_attention_heads == 0 || d % config.encoder_attention_heads != 0 ||
      config.decoder_attention_heads == 0 || d % config.decoder_attention_heads != 0) {
    return make_error(fmt::format("Whisper config: d_model {} is not divisible into {} and {} heads", d,
                                  config.encoder_attention_heads, config.decoder_attention_heads));
  }
  // A 30 s window is 1500 encoder positions; fewer would read past the table.
  if (config.max_source_positions < kEncoderPositions) {
    return make_error(fmt::format("Whisper config: max_source_positions {} is below the {} a window needs",
                                  config.max_source_positions, kEncoderPositions));
  }
  auto model = std::make_shared<WhisperModel>();
  model->config_ = config;
  Fetcher f{weights};
  const ts::Tensor conv1 = f.get("model.encoder.conv1.weight", {d, config.num_mel_bins, 3});
  model->conv1_bias_ = f.get("model.encoder.conv1.bias", {d});
  const ts::Tensor conv2 = f.get("model.encoder.conv2.weight", {d, d, 3});
  model->conv2_bias_ = f.get("model.encoder.conv2.bias", {d});
  const ts::Tensor positions = f.get("model.encoder.embed_positions.weight", {config.max_source_positions, d});
  for (std::size_t i = 0; i < config.encoder_layers; ++i) {
    model->encoder_layers_.push_back(
        fetch_layer(f, fmt::format("model.encoder.layers.{}", i), d, config.encoder_ffn_dim, false));
  }
  model->encoder_norm_ = fetch_norm(f, "model.encoder.layer_norm", d);
  model->token_embedding_ = f.get("model.decoder.embed_tokens.weight", {config.vocab_size, d});
  model->decoder_positions_ = f.get("model.decoder.embed_positions.weight", {config.max_target_positions, d});
  for (std::size_t i = 0; i < config.decoder_layers; ++i) {
    model->decoder_layers_.push_back(
        fetch_layer(f, fmt::format("model.decoder.layers.{}", i), d, config.decoder_ffn_dim, true));
  }
  model->decoder_norm_ = fetch_norm(f, "model.decoder.layer_norm", d);
  model->output_projection_ = weights.contains("proj_out.weight")
                                  ? f.get("proj_out.weight", {config.vocab_size, d})
                                  : model->token_embedding_;
  if (!f.status) return std::unexpected(f.status.error());
  ZARVO_ASSIGN_OR_RETURN(model->conv1_weight_, ts::conv1d_time_major_weight(conv1));
  ZARVO_ASSIGN_OR_RETURN(model->conv2_weight_, ts::conv1d_time_major_weight(conv2));
  model->encoder_positions_ = ts::Tensor::uninitialized({kEncoderPositions, d});
  std::memcpy(model->encoder_positions_.mutable_data(), positions.data(), kEncoderPositions * d * sizeof(float));
  for (Layer& layer : model->encoder_layers_) fuse_self_attention(layer.self_attention, d);
  for (Layer& layer : model->decoder_layers_) fuse_self_attention(layer.self_attention, d);
  return std::shared_ptr<const WhisperModel>(std::move(model));
}

Result<EncodedAudio> WhisperModel::encode(const ts::Tensor& mel) const {
  const ts::Shape want{1, config_.num_mel_bins, kEncoderPositions * 2};
  if (mel.shape() != want) {
    return make_error(fmt::format("Whisper encoder: mel shape {} is not {}", ts::shape_text(mel.shape()),
                                  ts::shape_text(want)));
  }
  ZARVO_ASSIGN_OR_RETURN(auto input, mel.reshaped({config_.num_mel_bins, kEncoderPositions * 2}));
  // The convolutions run time-major, the layout of the layers after them.
  const ts::Tensor frames = ts::transpose2d(input);
  ts::LinearEpilogue first;
  first.bias = &conv1_bias_;
  first.activation = ts::Activation::kGelu;
  ZARVO_ASSIGN_OR_RETURN(auto c1, ts::conv1d_time_major(frames, conv1_weight_, 3, 1, 1, first));
  ts::LinearEpilogue second;
  second.bias = &conv2_bias_;
  second.activation = ts::Activation::kGelu;
  second.residual = &encoder_positions_;
  ZARVO_ASSIGN_OR_RETURN(auto x, ts::conv1d_time_major(c1, conv2_weight_, 3, 2, 1, second));  // [positions, d]
  for (const Layer& layer : encoder_layers_) {
    ZARVO_TRY(self_attend(x, layer, config_.encoder_attention_heads, false));
    ZARVO_TRY(feed_forward(x, layer));
  }
  ZARVO_TRY(ts::layer_norm_in_place(x, encoder_norm_.gamma, encoder_norm_.beta, kLayerNormEps));

  EncodedAudio audio;
  for (const Layer& layer : decoder_layers_) {
    ZARVO_ASSIGN_OR_RETURN(auto k, ts::linear(x, layer.cross_attention.k_weight, nullptr));
    ZARVO_ASSIGN_OR_RETURN(auto v, ts::linear(x, layer.cross_attention.v_weight, &layer.cross_attention.v_bias));
    audio.cross_keys.push_back(std::move(k));
    audio.cross_values.push_back(std::move(v));
  }
  audio.hidden = std::move(x);
  return audio;
}

Result<ts::Tensor> WhisperModel::decode_hidden(const EncodedAudio& audio,
                                               std::span<const std::uint32_t> tokens) const {
  if (tokens.empty() || tokens.size() > config_.max_target_positions) {
    return make_error(fmt::format("Whisper decoder: {} tokens for {} positions", tokens.size(),
                                  config_.max_target_positions));
  }
  if (audio.cross_keys.size() != decoder_layers_.size()) {
    return make_error("Whisper decoder: audio was encoded by another model");
  }
  ZARVO_ASSIGN_OR_RETURN(auto x, ts::embedding(token_embedding_, tokens, "token"));
  const std::size_t d = config_.d_model;
  ZARVO_ASSIGN_OR_RETURN(auto positions, ts::Tensor::from_values(
                           {tokens.size(), d},
                           std::vector<float>(decoder_positions_.data(),
                                              decoder_positions_.data() + tokens.size() * d)));
  ZARVO_TRY(ts::add_in_place(x, positions));
  for (std::size_t i = 0; i < decoder_layers_.size(); ++i) {
    const Layer& layer = decoder_layers_[i];
    ZARVO_TRY(self_attend(x, layer, config_.decoder_attention_heads, true));
    ZARVO_TRY(cross_attend(x, layer, audio.cross_keys[i], audio.cross_values[i], config_.decoder_attention_heads));
    ZARVO_TRY(feed_forward(x, layer));
  }
  ZARVO_TRY(ts::layer_norm_in_place(x, decoder_norm_.gamma, decoder_norm_.beta, kLayerNormEps));
  return x;
}

Result<std::vector<float>> WhisperModel::last_logits(const EncodedAudio& audio,
                                                     std::span<const std::uint32_t> tokens) const {
  ZARVO_ASSIGN_OR_RETURN(auto hidden, decode_hidden(audio, tokens));
  const std::size_t d = config_.d_model;
  ZARVO_ASSIGN_OR_RETURN(auto last, ts::Tensor::from_values(
                      {1, d}, std::vector<float>(hidden.data() + (tokens.size() - 1) * d,
                                                 hidden.data() + tokens.size() * d)));
  ZARVO_ASSIGN_OR_RETURN(auto logits, ts::linear(last, output_projection_, nullptr));
  return std::vector<float>(logits.values().begin(), logits.values().end());
}

}  // namespace zarvo::perception
