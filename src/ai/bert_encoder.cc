/*
 * Turns a BERT-style config and a safetensors checkpoint into an encoder that maps token ids to
 * one hidden vector per token. The config is parsed and checked first, since its sizes give the
 * shape requested for each tensor during loading. Loading resolves the checkpoint's naming
 * variants, joins the query, key and value projections of a layer into one matrix and packs the
 * weights for multiplication. The forward pass is const: it checks its ids against the config,
 * sums the embeddings, then carries a single activation tensor through the layers in order.
 * Failures of checks, fetches and tensor operations come back as errors through Result.
 */
#include "ai/bert_encoder.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "ai/tensor/parallel.h"
#include "base/json/reader.h"
#include "storage/file_io.h"

namespace zarvo::ai {

using tensor::Shape;
using tensor::Tensor;

namespace {

// Reads a mandatory size that must be at least 1. A float such as 12.0 is refused because it is
// not stored as an integer, and an unsigned value above the signed 64-bit maximum turns negative
// in the comparison and is refused too.
Result<std::size_t> required_size(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return make_errorf(ErrorKind::kParse, "missing field `{}`", key);
  if (!it->is_number_integer() || it->get<std::int64_t>() <= 0) {
    return make_errorf(ErrorKind::kParse, "config field `{}` must be a positive integer", key);
  }
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// Names in checkpoints saved from the bare encoder and from a model with
// heads ("bert." prefix); LayerNorm parameters under either of their names.
class WeightNames {
 public:
  WeightNames(const tensor::SafetensorsFile& file) : file_(file) {
    // One tensor decides the prefix for the whole file, so a checkpoint that mixes prefixed and
    // bare names does not load. The file is held by reference and must outlive this object.
    if (file.contains("bert.embeddings.word_embeddings.weight")) prefix_ = "bert.";
  }

  Result<Tensor> fetch(const std::string& name, const Shape& shape) const {
    return file_.fetch(prefix_ + name, shape);
  }

  // ".weight" or ".gamma", ".bias" or ".beta".
  Result<std::pair<Tensor, Tensor>> norm(const std::string& name, std::size_t width) const {
    const std::string base = prefix_ + name;
    // The old names are used only when the new one is absent and the old one present. With neither
    // there, the lookup goes on under ".weight", so an error speaks of the current name.
    const bool old_names = !file_.contains(base + ".weight") && file_.contains(base + ".gamma");
    ZARVO_ASSIGN_OR_RETURN(Tensor gamma, file_.fetch(base + (old_names ? ".gamma" : ".weight"), {width}));
    ZARVO_ASSIGN_OR_RETURN(Tensor beta, file_.fetch(base + (old_names ? ".beta" : ".bias"), {width}));
    return std::pair(std::move(gamma), std::move(beta));
  }

 private:
  const tensor::SafetensorsFile& file_;
  std::string prefix_;
};

// Concatenates the parts' floats in the order given. Nothing here checks the total: the shape must
// hold exactly as many floats as the parts together, or the copy overruns the output or leaves its
// tail unfilled. Three 384x384 parts, for example, need a 1152x384 shape, 442368 floats.
Tensor stack_rows(const std::vector<const Tensor*>& parts, Shape shape) {
  Tensor out(std::move(shape));
  float* dst = out.mutable_data();
  for (const Tensor* part : parts) {
    std::memcpy(dst, part->data(), part->size() * sizeof(float));
    dst += part->size();
  }
  return out;
}

}  // namespace

Result<BertConfig> BertConfig::from_json(const nlohmann::json& json) {
  if (!json.is_object()) return make_error("BERT config is not a JSON object", ErrorKind::kParse);
  BertConfig c;
  ZARVO_ASSIGN_OR_RETURN(c.vocab_size, required_size(json, "vocab_size"));
  ZARVO_ASSIGN_OR_RETURN(c.hidden_size, required_size(json, "hidden_size"));
  ZARVO_ASSIGN_OR_RETURN(c.num_hidden_layers, required_size(json, "num_hidden_layers"));
  ZARVO_ASSIGN_OR_RETURN(c.num_attention_heads, required_size(json, "num_attention_heads"));
  ZARVO_ASSIGN_OR_RETURN(c.intermediate_size, required_size(json, "intermediate_size"));
  ZARVO_ASSIGN_OR_RETURN(c.max_position_embeddings, required_size(json, "max_position_embeddings"));
  // Optional, and unlike the sizes above it may be 0, which means a model without token type
  // embeddings. When the key is missing, the struct's default stays.
  if (auto it = json.find("type_vocab_size"); it != json.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
      return make_error("config field `type_vocab_size` must be a non-negative integer", ErrorKind::kParse);
    }
    c.type_vocab_size = it->get<std::size_t>();
  }
  if (auto it = json.find("hidden_act"); it != json.end()) {
    if (!it->is_string()) return make_error("config field `hidden_act` must be a string", ErrorKind::kParse);
    c.hidden_act = it->get<std::string>();
  }
  if (auto it = json.find("layer_norm_eps"); it != json.end()) {
    if (!it->is_number() || it->get<double>() <= 0) {
      return make_error("config field `layer_norm_eps` must be a positive number", ErrorKind::kParse);
    }
    c.layer_norm_eps = it->get<double>();
  }
  // A null counts as absent. Other schemes are refused because the forward pass knows only one
  // table row per position, added to the token's embedding.
  if (auto it = json.find("position_embedding_type"); it != json.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>() != "absolute") {
      return make_errorf(ErrorKind::kInvalidInput, "unsupported position_embedding_type {}", it->dump());
    }
  }
  // Each head gets an equal slice of the hidden vector: 384 over 12 heads gives 32 each, while 384
  // over 10 is refused. The divisor cannot be zero, since required_size has already refused that.
  if (c.hidden_size % c.num_attention_heads != 0) {
    return make_errorf(ErrorKind::kInvalidInput, "hidden_size {} is not a multiple of num_attention_heads {}",
                       c.hidden_size, c.num_attention_heads);
  }
  return c;
}

Result<BertConfig> BertConfig::read_file(const std::string& path) {
  auto text = storage::read_regular_file_bounded(path, storage::kMaxModelTextFileBytes);
  if (!text) return make_errorf(ErrorKind::kIo, "Failed to read {}: {}", path, text.error().message());
  ZARVO_ASSIGN_OR_RETURN(nlohmann::json json, json::parse(*text));
  return from_json(json);
}

Result<BertEncoder> BertEncoder::load(const tensor::SafetensorsFile& file, const BertConfig& config) {
  BertEncoder e;
  e.config_ = config;
  // Resolved before any tensor is fetched, so an unsupported activation name fails early.
  ZARVO_ASSIGN_OR_RETURN(e.activation_, tensor::parse_activation(config.hidden_act));
  const std::size_t h = config.hidden_size;
  const std::size_t inter = config.intermediate_size;
  WeightNames w(file);
  ZARVO_ASSIGN_OR_RETURN(e.word_embeddings_, w.fetch("embeddings.word_embeddings.weight", {config.vocab_size, h}));
  ZARVO_ASSIGN_OR_RETURN(e.position_embeddings_,
                         w.fetch("embeddings.position_embeddings.weight", {config.max_position_embeddings, h}));
  // With no token types the table stays empty, and the forward pass takes that emptiness as the
  // sign to skip the addition.
  if (config.type_vocab_size > 0) {
    ZARVO_ASSIGN_OR_RETURN(e.token_type_embeddings_,
                           w.fetch("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h}));
  }
  ZARVO_ASSIGN_OR_RETURN(auto embedding_norm, w.norm("embeddings.LayerNorm", h));
  e.embedding_norm_gamma_ = std::move(embedding_norm.first);
  e.embedding_norm_beta_ = std::move(embedding_norm.second);
  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer layer;
    ZARVO_ASSIGN_OR_RETURN(Tensor qw, w.fetch(p + "attention.self.query.weight", {h, h}));
    ZARVO_ASSIGN_OR_RETURN(Tensor qb, w.fetch(p + "attention.self.query.bias", {h}));
    ZARVO_ASSIGN_OR_RETURN(Tensor kw, w.fetch(p + "attention.self.key.weight", {h, h}));
    ZARVO_ASSIGN_OR_RETURN(Tensor kb, w.fetch(p + "attention.self.key.bias", {h}));
    ZARVO_ASSIGN_OR_RETURN(Tensor vw, w.fetch(p + "attention.self.value.weight", {h, h}));
    ZARVO_ASSIGN_OR_RETURN(Tensor vb, w.fetch(p + "attention.self.value.bias", {h}));
    // One GEMM for the three projections instead of three narrow ones.
    ZARVO_ASSIGN_OR_RETURN(layer.qkv_weight, tensor::PackedWeight::pack(stack_rows({&qw, &kw, &vw}, {3 * h, h})));
    // The biases must be stacked in the same query, key, value order as the weight rows, since
    // each bias belongs to the output column its row produces.
    layer.qkv_bias = stack_rows({&qb, &kb, &vb}, {3 * h});
    ZARVO_ASSIGN_OR_RETURN(Tensor attention_out, w.fetch(p + "attention.output.dense.weight", {h, h}));
    ZARVO_ASSIGN_OR_RETURN(layer.attention_out_weight, tensor::PackedWeight::pack(attention_out));
    ZARVO_ASSIGN_OR_RETURN(layer.attention_out_bias, w.fetch(p + "attention.output.dense.bias", {h}));
    ZARVO_ASSIGN_OR_RETURN(auto attention_norm, w.norm(p + "attention.output.LayerNorm", h));
    layer.attention_norm_gamma = std::move(attention_norm.first);
    layer.attention_norm_beta = std::move(attention_norm.second);
    // The feed-forward pair widens each vector from h to inter and brings it back to h, so these
    // two weights have mirrored shapes.
    ZARVO_ASSIGN_OR_RETURN(Tensor intermediate, w.fetch(p + "intermediate.dense.weight", {inter, h}));
    ZARVO_ASSIGN_OR_RETURN(layer.intermediate_weight, tensor::PackedWeight::pack(intermediate));
    ZARVO_ASSIGN_OR_RETURN(layer.intermediate_bias, w.fetch(p + "intermediate.dense.bias", {inter}));
    ZARVO_ASSIGN_OR_RETURN(Tensor output, w.fetch(p + "output.dense.weight", {h, inter}));
    ZARVO_ASSIGN_OR_RETURN(layer.output_weight, tensor::PackedWeight::pack(output));
    ZARVO_ASSIGN_OR_RETURN(layer.output_bias, w.fetch(p + "output.dense.bias", {h}));
    ZARVO_ASSIGN_OR_RETURN(auto output_norm, w.norm(p + "output.LayerNorm", h));
    layer.output_norm_gamma = std::move(output_norm.first);
    layer.output_norm_beta = std::move(output_norm.second);
    e.layers_.push_back(std::move(layer));
  }
  return e;
}

// Returns the last layer's hidden states, one row of hidden_size floats per token, without
// pooling. No attention mask is taken, so padding tokens would be treated like text; pass one
// unpadded sequence.
Result<Tensor> BertEncoder::forward(std::span<const std::uint32_t> token_ids,
                                    std::span<const std::uint32_t> type_ids) const {
  const std::size_t n = token_ids.size();
  const std::size_t h = config_.hidden_size;
  const auto eps = static_cast<float>(config_.layer_norm_eps);
  if (type_ids.size() != n) {
    return make_errorf(ErrorKind::kInvalidInput, "{} token ids but {} token type ids", n, type_ids.size());
  }
  // Positions are row numbers in the position table, which is read below without a bounds check,
  // so this test is what keeps that read inside it.
  if (n > config_.max_position_embeddings) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "input of {} tokens is longer than max_position_embeddings {}", n,
                       config_.max_position_embeddings);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (token_ids[i] >= config_.vocab_size) {
      return make_errorf(ErrorKind::kInvalidInput, "token id {} at position {} is not below vocab_size {}",
                         token_ids[i], i, config_.vocab_size);
    }
    // Guards the unchecked row lookup in the type table. Without such a table the values are
    // ignored, though their count must still match the tokens.
    if (config_.type_vocab_size > 0 && type_ids[i] >= config_.type_vocab_size) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "token type id {} at position {} is not below type_vocab_size {}", type_ids[i], i,
                         config_.type_vocab_size);
    }
  }
  // Sleeping workers wake while the embeddings are summed, and none sleeps
  // between the layers' loops; a text too short for the projections to run
  // on the workers leaves them asleep.
  std::optional<tensor::KeepWorkersAwake> awake;
  // Cost of the joined projection: n rows times a 3h by h matrix, at two operations per
  // multiply-add, gives 6*n*h*h. Ten tokens at h = 384 come to 8847360. The product is taken in
  // double, so large sizes cannot wrap around.
  if (6.0 * static_cast<double>(n) * static_cast<double>(h) * static_cast<double>(h) >= tensor::kParallelFlops) {
    awake.emplace();
  }
  ZARVO_ASSIGN_OR_RETURN(Tensor x, tensor::embedding(word_embeddings_, token_ids, "token"));
  {
    float* dst = x.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
      // Row i of the table belongs to token i, counting from 0: with h = 384, token 2 starts at
      // float 768.
      const float* pos = position_embeddings_.data() + i * h;
      for (std::size_t c = 0; c < h; ++c) dst[i * h + c] += pos[c];
      if (token_type_embeddings_.empty()) continue;
      const float* type = token_type_embeddings_.data() + static_cast<std::size_t>(type_ids[i]) * h;
      for (std::size_t c = 0; c < h; ++c) dst[i * h + c] += type[c];
    }
  }
  ZARVO_TRY(tensor::layer_norm_in_place(x, embedding_norm_gamma_, embedding_norm_beta_, eps));

  // Each layer normalizes after adding the residual, not before, so the order of sum and norm has
  // to stay as it is for the checkpoint's weights to fit.
  for (const Layer& layer : layers_) {
    tensor::LinearEpilogue projection;
    projection.bias = &layer.qkv_bias;
    // One product yields n rows of 3h floats, with query, key and value side by side, which the
    // attention call then splits by head count.
    ZARVO_ASSIGN_OR_RETURN(Tensor qkv, tensor::linear(x, layer.qkv_weight, projection));
    ZARVO_ASSIGN_OR_RETURN(Tensor context, tensor::self_attention(qkv, config_.num_attention_heads));
    tensor::LinearEpilogue attention_out;
    attention_out.bias = &layer.attention_out_bias;
    // The residual is the layer's input, so x must stay unchanged until this product is done.
    attention_out.residual = &x;
    ZARVO_ASSIGN_OR_RETURN(Tensor attended, tensor::linear(context, layer.attention_out_weight, attention_out));
    ZARVO_TRY(tensor::layer_norm_in_place(attended, layer.attention_norm_gamma, layer.attention_norm_beta, eps));
    tensor::LinearEpilogue up;
    up.bias = &layer.intermediate_bias;
    // The activation applies only to the widened vectors; the other projections are purely linear.
    up.activation = activation_;
    ZARVO_ASSIGN_OR_RETURN(Tensor inner, tensor::linear(attended, layer.intermediate_weight, up));
    tensor::LinearEpilogue down;
    down.bias = &layer.output_bias;
    down.residual = &attended;
    // Overwriting x is possible here because this step reads only inner and attended; the result
    // becomes the next layer's input.
    ZARVO_ASSIGN_OR_RETURN(x, tensor::linear(inner, layer.output_weight, down));
    ZARVO_TRY(tensor::layer_norm_in_place(x, layer.output_norm_gamma, layer.output_norm_beta, eps));
  }
  return x;
}

}  // namespace zarvo::ai
