#include "perception/whisper_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ai/tensor/packed_attention.h"
#include "ai/tensor/packed_conv.h"
#include "ai/tensor/packed_gemv.h"
#include "ai/tensor/step_attention.h"
#include "ai/tensor/parallel.h"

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

  ts::PackedWeight packed(const std::string& name, const ts::Shape& shape) {
    const ts::Tensor weight = get(name, shape);
    return pack(weight);
  }

  ts::PackedWeight pack(const ts::Tensor& weight) {
    if (!status) return {};
    auto packed = ts::PackedWeight::pack(weight);
    if (!packed) {
      status = std::unexpected(packed.error());
      return {};
    }
    return std::move(*packed);
  }
};

WhisperModel::Norm fetch_norm(Fetcher& f, const std::string& prefix, std::size_t d) {
  return {f.get(prefix + ".weight", {d}), f.get(prefix + ".bias", {d})};
}

// Self-attention stacks its query, key and value for one GEMM (the key has
// no bias in the checkpoints: zero); cross-attention keeps them apart, as its
// key and value read the encoder's output and its query the decoder's.
WhisperModel::Attention fetch_attention(Fetcher& f, const std::string& prefix, std::size_t d, bool self) {
  WhisperModel::Attention a;
  const ts::Tensor q = f.get(prefix + ".q_proj.weight", {d, d});
  a.q_bias = f.get(prefix + ".q_proj.bias", {d});
  const ts::Tensor k = f.get(prefix + ".k_proj.weight", {d, d});
  const ts::Tensor v = f.get(prefix + ".v_proj.weight", {d, d});
  a.v_bias = f.get(prefix + ".v_proj.bias", {d});
  a.out_weight = f.packed(prefix + ".out_proj.weight", {d, d});
  a.out_bias = f.get(prefix + ".out_proj.bias", {d});
  if (!f.status) return a;
  if (!self) {
    a.q_weight = f.pack(q);
    a.k_weight = f.pack(k);
    a.v_weight = f.pack(v);
    return a;
  }
  ts::Tensor stacked = ts::Tensor::uninitialized({3 * d, d});
  float* w = stacked.mutable_data();
  std::memcpy(w, q.data(), d * d * sizeof(float));
  std::memcpy(w + d * d, k.data(), d * d * sizeof(float));
  std::memcpy(w + 2 * d * d, v.data(), d * d * sizeof(float));
  a.qkv_weight = f.pack(stacked);
  a.qkv_bias = ts::Tensor({3 * d});
  float* b = a.qkv_bias.mutable_data();
  std::memcpy(b, a.q_bias.data(), d * sizeof(float));
  std::memcpy(b + 2 * d, a.v_bias.data(), d * sizeof(float));
  return a;
}

WhisperModel::Layer fetch_layer(Fetcher& f, const std::string& prefix, std::size_t d,
                                std::size_t ffn, bool decoder) {
  WhisperModel::Layer layer;
  layer.self_norm = fetch_norm(f, prefix + ".self_attn_layer_norm", d);
  layer.self_attention = fetch_attention(f, prefix + ".self_attn", d, true);
  if (decoder) {
    layer.cross_norm = fetch_norm(f, prefix + ".encoder_attn_layer_norm", d);
    layer.cross_attention = fetch_attention(f, prefix + ".encoder_attn", d, false);
  }
  layer.ffn_norm = fetch_norm(f, prefix + ".final_layer_norm", d);
  layer.fc1_weight = f.packed(prefix + ".fc1.weight", {ffn, d});
  layer.fc1_bias = f.get(prefix + ".fc1.bias", {ffn});
  layer.fc2_weight = f.packed(prefix + ".fc2.weight", {d, ffn});
  layer.fc2_bias = f.get(prefix + ".fc2.bias", {d});
  return layer;
}

// The blocks shared by the encoder and the decoder take linear_few_rows: a
// decoding step's one or few rows are split over the workers by output
// features, the encoder's 1500 rows go to linear().

// x + out_proj(context): the attention block's residual step.
Result<ts::Tensor> project_out(const ts::Tensor& context, const WhisperModel::Attention& a, const ts::Tensor& x) {
  ts::LinearEpilogue e;
  e.bias = &a.out_bias;
  e.residual = &x;
  return ts::linear_few_rows(context, a.out_weight, e);
}

Status self_attend(ts::Tensor& x, const WhisperModel::Layer& layer, std::size_t heads) {
  ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(x, layer.self_norm.gamma, layer.self_norm.beta, kLayerNormEps));
  ts::LinearEpilogue projection;
  projection.bias = &layer.self_attention.qkv_bias;
  ZARVO_ASSIGN_OR_RETURN(auto qkv, ts::linear(h, layer.self_attention.qkv_weight, projection));
  ZARVO_ASSIGN_OR_RETURN(auto context, ts::packed_self_attention(qkv, heads));
  ZARVO_ASSIGN_OR_RETURN(x, project_out(context, layer.self_attention, x));
  return ok();
}

Status cross_attend(ts::Tensor& x, const WhisperModel::Layer& layer, const ts::Tensor& keys,
                    const ts::Tensor& values, std::size_t heads) {
  const WhisperModel::Attention& a = layer.cross_attention;
  ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(x, layer.cross_norm.gamma, layer.cross_norm.beta, kLayerNormEps));
  ts::LinearEpilogue projection;
  projection.bias = &a.q_bias;
  ZARVO_ASSIGN_OR_RETURN(auto q, ts::linear_few_rows(h, a.q_weight, projection));
  ZARVO_ASSIGN_OR_RETURN(auto context, q.rows() == 1 ? ts::single_query_attention(q, keys, values, heads)
                                                      : ts::attention(q, keys, values, heads));
  ZARVO_ASSIGN_OR_RETURN(x, project_out(context, a, x));
  return ok();
}

// Rows of the encoder's feed-forward block run at a time: the inner
// activations of one block ([192, ffn], 1.5 MB at whisper-base's width) stay
// in the core's cache between the two products instead of making a trip
// through memory, and no buffer of all 1500 rows is allocated per layer. Each
// row's values do not depend on the blocks.
constexpr std::size_t kFeedForwardRows = 192;

Status feed_forward(ts::Tensor& x, const WhisperModel::Layer& layer) {
  const std::size_t rows = x.rows(), d = x.cols();
  float* out = x.mutable_data();
  for (std::size_t r0 = 0; r0 < rows; r0 += kFeedForwardRows) {
    const std::size_t n = std::min(kFeedForwardRows, rows - r0);
    // Reads rows [r0, r0 + n) of x before they are overwritten below.
    const ts::Tensor block = ts::Tensor::view({n, d}, out + r0 * d, nullptr);
    ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(block, layer.ffn_norm.gamma, layer.ffn_norm.beta, kLayerNormEps));
    ts::LinearEpilogue up;
    up.bias = &layer.fc1_bias;
    up.activation = ts::Activation::kGelu;
    ZARVO_ASSIGN_OR_RETURN(auto inner, ts::linear_few_rows(h, layer.fc1_weight, up));
    ts::LinearEpilogue down;
    down.bias = &layer.fc2_bias;
    down.residual = &block;
    ZARVO_ASSIGN_OR_RETURN(auto y, ts::linear_few_rows(inner, layer.fc2_weight, down));
    std::memcpy(out + r0 * d, y.data(), n * d * sizeof(float));
  }
  return ok();
}

std::uint64_t next_audio_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The decoder's self-attention keys and values of the tokens run so far, one
// [tokens, d_model] block per layer, grown as tokens come (a state per beam
// of a large model would take hundreds of megabytes at the full length).
// They depend on the audio too (each layer's input went through the
// cross-attention of the layers below), so a cache serves one encoding.
class WhisperModel::Cache final : public DecoderState {
 public:
  Cache(std::size_t layers, std::size_t width) : width_(width), keys_(layers), values_(layers) {}

  std::unique_ptr<DecoderState> clone() const override { return std::make_unique<Cache>(*this); }

  std::size_t length() const { return tokens_.size(); }

  // Keeps what serves `tokens` (the longest common prefix, always leaving
  // at least the last token to run) and forgets the rest.
  void reuse_for(std::uint64_t audio_serial, std::span<const std::uint32_t> tokens) {
    if (audio_serial != audio_serial_ || audio_serial == 0) {
      tokens_.clear();
      audio_serial_ = audio_serial;
    }
    std::size_t keep = 0;
    const std::size_t limit = std::min(tokens_.size(), tokens.size() - 1);
    while (keep < limit && tokens_[keep] == tokens[keep]) ++keep;
    tokens_.resize(keep);
  }

  // Appends `count` rows to layer `layer` from the key and value columns of
  // a fused projection (row stride `stride`); views of the layer taken
  // before are invalid afterwards.
  void append(std::size_t layer, const float* keys, const float* values, std::size_t count, std::size_t stride) {
    const std::size_t used = length() * width_, need = used + count * width_;
    for (std::vector<float>* block : {&keys_[layer], &values_[layer]}) {
      if (block->size() < need) block->resize(std::max(need, 2 * block->size()));
    }
    for (std::size_t r = 0; r < count; ++r) {
      std::memcpy(keys_[layer].data() + used + r * width_, keys + r * stride, width_ * sizeof(float));
      std::memcpy(values_[layer].data() + used + r * width_, values + r * stride, width_ * sizeof(float));
    }
  }

  // The first `rows` rows of a layer's keys or values; valid until the
  // layer's next append.
  ts::Tensor keys(std::size_t layer, std::size_t rows) const {
    return ts::Tensor::view({rows, width_}, keys_[layer].data(), nullptr);
  }
  ts::Tensor values(std::size_t layer, std::size_t rows) const {
    return ts::Tensor::view({rows, width_}, values_[layer].data(), nullptr);
  }

  void extend(std::span<const std::uint32_t> tokens) { tokens_.insert(tokens_.end(), tokens.begin(), tokens.end()); }

 private:
  std::size_t width_;
  std::vector<std::uint32_t> tokens_;
  std::uint64_t audio_serial_ = 0;
  std::vector<std::vector<float>> keys_, values_;
};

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
                                  ? f.packed("proj_out.weight", {config.vocab_size, d})
                                  : f.pack(model->token_embedding_);
  if (!f.status) return std::unexpected(f.status.error());
  ZARVO_ASSIGN_OR_RETURN(model->conv1_weight_, ts::pack_conv1d_time_major_weight(conv1));
  ZARVO_ASSIGN_OR_RETURN(model->conv2_weight_, ts::pack_conv1d_time_major_weight(conv2));
  model->encoder_positions_ = ts::Tensor::uninitialized({kEncoderPositions, d});
  std::memcpy(model->encoder_positions_.mutable_data(), positions.data(), kEncoderPositions * d * sizeof(float));
  return std::shared_ptr<const WhisperModel>(std::move(model));
}

Result<EncodedAudio> WhisperModel::encode(const ts::Tensor& mel) const {
  const ts::Shape want{1, config_.num_mel_bins, kEncoderPositions * 2};
  if (mel.shape() != want) {
    return make_error(fmt::format("Whisper encoder: mel shape {} is not {}", ts::shape_text(mel.shape()),
                                  ts::shape_text(want)));
  }
  // One pass runs dozens of loops back to back: no worker sleeps between them.
  ts::KeepWorkersAwake awake;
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
    ZARVO_TRY(self_attend(x, layer, config_.encoder_attention_heads));
    ZARVO_TRY(feed_forward(x, layer));
  }
  ZARVO_TRY(ts::layer_norm_in_place(x, encoder_norm_.gamma, encoder_norm_.beta, kLayerNormEps));

  EncodedAudio audio;
  for (const Layer& layer : decoder_layers_) {
    ZARVO_ASSIGN_OR_RETURN(auto k, ts::linear(x, layer.cross_attention.k_weight, ts::LinearEpilogue{}));
    ts::LinearEpilogue value;
    value.bias = &layer.cross_attention.v_bias;
    ZARVO_ASSIGN_OR_RETURN(auto v, ts::linear(x, layer.cross_attention.v_weight, value));
    audio.cross_keys.push_back(std::move(k));
    audio.cross_values.push_back(std::move(v));
  }
  audio.hidden = std::move(x);
  audio.serial = next_audio_serial();
  return audio;
}

Result<ts::Tensor> WhisperModel::decode_on(const EncodedAudio& audio, std::span<const std::uint32_t> tokens,
                                           Cache& cache) const {
  if (tokens.empty() || tokens.size() > config_.max_target_positions) {
    return make_error(fmt::format("Whisper decoder: {} tokens for {} positions", tokens.size(),
                                  config_.max_target_positions));
  }
  if (audio.cross_keys.size() != decoder_layers_.size()) {
    return make_error("Whisper decoder: audio was encoded by another model");
  }
  cache.reuse_for(audio.serial, tokens);
  const std::size_t past = cache.length();
  const std::span<const std::uint32_t> fresh = tokens.subspan(past);
  const std::size_t n = fresh.size(), d = config_.d_model, heads = config_.decoder_attention_heads;
  ZARVO_ASSIGN_OR_RETURN(auto x, ts::embedding(token_embedding_, fresh, "token"));
  {
    float* dst = x.mutable_data();
    const float* pos = decoder_positions_.data() + past * d;
    for (std::size_t i = 0; i < n * d; ++i) dst[i] += pos[i];
  }
  ts::AttentionMask causal;
  causal.causal = true;
  for (std::size_t i = 0; i < decoder_layers_.size(); ++i) {
    const Layer& layer = decoder_layers_[i];
    ZARVO_ASSIGN_OR_RETURN(auto h, ts::layer_norm(x, layer.self_norm.gamma, layer.self_norm.beta, kLayerNormEps));
    ts::LinearEpilogue projection;
    projection.bias = &layer.self_attention.qkv_bias;
    ZARVO_ASSIGN_OR_RETURN(auto qkv, ts::linear_few_rows(h, layer.self_attention.qkv_weight, projection));
    // The new tokens' keys and values join the cached ones; their queries
    // see those and each other up to themselves.
    cache.append(i, qkv.data() + d, qkv.data() + 2 * d, n, 3 * d);
    ts::Tensor q = ts::Tensor::uninitialized({n, d});
    for (std::size_t r = 0; r < n; ++r) std::memcpy(q.mutable_data() + r * d, qkv.data() + r * 3 * d, d * sizeof(float));
    // One new token sees every cached one: no mask to apply.
    ZARVO_ASSIGN_OR_RETURN(auto context,
                           n == 1 ? ts::single_query_attention(q, cache.keys(i, past + 1), cache.values(i, past + 1), heads)
                                  : ts::attention(q, cache.keys(i, past + n), cache.values(i, past + n), heads, causal));
    ZARVO_ASSIGN_OR_RETURN(x, project_out(context, layer.self_attention, x));
    ZARVO_TRY(cross_attend(x, layer, audio.cross_keys[i], audio.cross_values[i], heads));
    ZARVO_TRY(feed_forward(x, layer));
  }
  cache.extend(fresh);
  ZARVO_TRY(ts::layer_norm_in_place(x, decoder_norm_.gamma, decoder_norm_.beta, kLayerNormEps));
  return x;
}

Result<ts::Tensor> WhisperModel::decode_hidden(const EncodedAudio& audio,
                                               std::span<const std::uint32_t> tokens) const {
  Cache cache(decoder_layers_.size(), config_.d_model);
  return decode_on(audio, tokens, cache);
}

std::unique_ptr<DecoderState> WhisperModel::new_decoder_state() const {
  return std::make_unique<Cache>(decoder_layers_.size(), config_.d_model);
}

Result<std::vector<float>> WhisperModel::next_logits(const EncodedAudio& audio, std::span<const std::uint32_t> tokens,
                                                     DecoderState* state) const {
  auto* cache = dynamic_cast<Cache*>(state);
  std::optional<Cache> own;
  if (cache == nullptr) cache = &own.emplace(decoder_layers_.size(), config_.d_model);
  // A step of one new token runs on as many threads as the tuner finds
  // fastest; longer runs (a prompt, a beam that left the cached prefix) on
  // every thread, and are not timed.
  cache->reuse_for(audio.serial, tokens);
  const bool one_token = tokens.size() == cache->length() + 1;
  const std::size_t threads = one_token ? step_threads_.threads() : ts::parallel_threads();
  const auto start = std::chrono::steady_clock::now();
  std::vector<float> out;
  {
    ts::WorkerLimit limit(threads);
    // A step runs a few dozen small loops back to back.
    ts::KeepWorkersAwake awake;
    ZARVO_ASSIGN_OR_RETURN(auto hidden, decode_on(audio, tokens, *cache));
    const std::size_t d = config_.d_model;
    const ts::Tensor last = ts::Tensor::view({1, d}, hidden.data() + (hidden.rows() - 1) * d, nullptr);
    ZARVO_ASSIGN_OR_RETURN(auto logits, ts::linear_few_rows(last, output_projection_, ts::LinearEpilogue{}));
    out.assign(logits.values().begin(), logits.values().end());
  }
  if (one_token) step_threads_.record(threads, std::chrono::steady_clock::now() - start);
  return out;
}

Result<std::vector<float>> WhisperModel::last_logits(const EncodedAudio& audio,
                                                     std::span<const std::uint32_t> tokens) const {
  return next_logits(audio, tokens, nullptr);
}

}  // namespace zarvo::perception
