#include "ai/siglip_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ai/onnx/errors.h"
#include "ai/onnx/ort_session.h"
#include "ai/onnx/session_builder.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/console.h"
#include "base/log.h"
#include "concurrency/thread.h"
#include "image/tensor.h"
#include "storage/file_io.h"

namespace zarvo::ai {

namespace fs = std::filesystem;

struct SiglipEngine::State {
  // Lock orders: text session, tokenizer, settings; vision session, settings,
  // resizer; loaded directory, vision session. Unload and install take one
  // lock at a time.
  mutable std::mutex vision_mutex;
  std::unique_ptr<onnx::OnnxSession> vision;  // guarded by vision_mutex
  mutable std::mutex text_mutex;
  std::unique_ptr<onnx::OnnxSession> text;  // guarded by text_mutex
  mutable std::mutex tokenizer_mutex;
  std::optional<tokenizer::Tokenizer> tokenizer;  // guarded by tokenizer_mutex
  mutable std::mutex settings_mutex;
  SiglipSettings settings;  // guarded by settings_mutex
  mutable std::mutex loaded_mutex;
  std::optional<std::string> loaded_directory;  // guarded by loaded_mutex
  mutable std::mutex resizer_mutex;
  SiglipResizer resizer;  // guarded by resizer_mutex

  SiglipEngineOptions options;

  // Lines for the console writer when no stream is given.
  mutable base::ConsoleOstream console_out{base::ConsoleStream::kOut};

  std::ostream& out() const { return options.out != nullptr ? *options.out : console_out; }
};

namespace {

constexpr std::uint32_t kDefaultImageSize = 224;
constexpr std::size_t kMaxPreprocessThreads = 8;
// 2/255 rounded to single precision: maps 0..255 onto -1..1.
constexpr float kPixelScale = 0.007843138f;

Result<std::unique_ptr<onnx::OnnxSession>> open_ort_session(const fs::path& path,
                                                           std::string_view label) {
  ZARVO_ASSIGN_OR_RETURN(onnx::SessionBuilder builder, onnx::SessionBuilder::create());
  ZARVO_TRY(builder.set_optimization_level(onnx::GraphOptimization::kLevel3));
  ZARVO_TRY(builder.set_intra_op_threads(0));
  return onnx::create_onnx_session_with_error_handling(std::move(builder), path, label);
}

// The first of `preferred` among the session's outputs, else its first
// output; none when it declares no output. Only the chosen output is fetched:
// the exports also return the whole last hidden state, which nobody reads.
std::optional<std::string> choose_output(const onnx::OnnxSession& session,
                                         std::initializer_list<std::string_view> preferred) {
  const std::vector<onnx::TensorInfo>& outputs = session.outputs();
  for (std::string_view name : preferred) {
    for (const onnx::TensorInfo& output : outputs) {
      if (output.name == name) return output.name;
    }
  }
  if (outputs.empty()) return std::nullopt;
  return outputs.front().name;
}

// The declared width (last dimension) of the output `choose_output` picks,
// when the graph fixes it; none for a symbolic or missing one.
std::optional<std::int64_t> declared_output_width(const onnx::OnnxSession& session,
                                                  std::initializer_list<std::string_view> preferred) {
  const std::optional<std::string> name = choose_output(session, preferred);
  if (!name) return std::nullopt;
  for (const onnx::TensorInfo& output : session.outputs()) {
    if (output.name == *name && !output.shape.empty() && output.shape.back() > 0) return output.shape.back();
  }
  return std::nullopt;
}

// Runs `session` on one input and returns the output called `name`, or none.
Result<std::optional<onnx::FloatTensor>> run_for_output(const onnx::OnnxSession& session,
                                                        const onnx::InputTensor& input,
                                                        const std::string& name) {
  ZARVO_ASSIGN_OR_RETURN(std::vector<onnx::FloatTensor> values,
                         session.run(std::span(&input, 1), std::span(&name, 1)));
  if (values.empty()) return std::optional<onnx::FloatTensor>();
  return std::optional<onnx::FloatTensor>(std::move(values.front()));
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<float>> first_embedding(std::vector<std::vector<float>> embeddings) {
  if (embeddings.empty()) return make_error("No embedding returned", ErrorKind::kInvalidInput);
  return std::move(embeddings.front());
}

void normalize_embedding(std::span<float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : values) v /= norm;
  }
}

Result<std::uint32_t> siglip_image_size_from_config(std::string_view json, std::string& line) {
  line.clear();
  const nlohmann::json config = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) return kDefaultImageSize;
  const auto size = config.find("size");
  if (size == config.end() || !size->is_object()) return kDefaultImageSize;
  std::optional<std::uint64_t> value;
  std::string_view member;
  for (std::string_view key : {"shortest_edge", "height"}) {
    const auto found = size->find(std::string(key));
    if (found == size->end()) continue;
    value = non_negative_integer(*found);
    if (value) {
      member = key;
      break;
    }
  }
  if (!value) return kDefaultImageSize;
  // Checked before narrowing, so a value past 32 bits cannot wrap into range.
  if (*value == 0 || *value > kMaxSiglipImageSize) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "SigLIP image size {} ({}) in preprocessor_config.json is out of range "
                       "(1 to {})",
                       *value, member, kMaxSiglipImageSize);
  }
  line = fmt::format("[SigLIP] Read image_size ({}) from config: {}", member, *value);
  return static_cast<std::uint32_t>(*value);
}

Result<std::vector<float>> extract_embedding_value(const onnx::FloatTensor& output) {
  ZARVO_ASSIGN_OR_RETURN(std::vector<std::size_t> dims, onnx::tensor_sizes(output.shape));
  if (dims.empty()) {
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected SigLIP output shape: [{}]",
                       fmt::join(dims, ", "));
  }
  const bool leading_ones =
      dims.size() <= 3 && std::all_of(dims.begin(), dims.end() - 1, [](std::size_t d) { return d == 1; });
  if (!leading_ones) {
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected SigLIP batch size: {}", dims.front());
  }
  const std::size_t width = dims.back();
  if (output.data.size() < width) {
    return make_errorf(ErrorKind::kInvalidInput, "SigLIP output holds {} values, expected {}",
                       output.data.size(), width);
  }
  return std::vector<float>(output.data.begin(), output.data.begin() + width);
}

Status write_siglip_batch(const SiglipResizer& resizer, std::uint32_t size,
                          std::span<const image::Image> images, std::span<float> out) {
  const std::size_t per_image = std::size_t{3} * size * size;
  if (out.size() != per_image * images.size()) {
    return make_errorf(ErrorKind::kInternal, "SigLIP batch buffer holds {} values, expected {}",
                       out.size(), per_image * images.size());
  }
  image::TensorNormalization norm;
  norm.scale = kPixelScale;
  norm.mean = {1.0f, 1.0f, 1.0f};
  auto write_one = [&](std::size_t i) -> Status {
    const image::Image& picture = images[i];
    std::optional<image::Image> converted;
    if (picture.format() != image::PixelFormat::kRgb8) converted = image::to_rgb8(picture);
    ZARVO_ASSIGN_OR_RETURN(image::Image resized,
                           resizer.resize(converted ? *converted : picture, size));
    return image::write_float_tensor(resized, image::TensorLayout::kPlanar, norm,
                                     out.subspan(i * per_image, per_image));
  };

  // Images fill disjoint slots, so a batch is spread over a few threads:
  // resampling full-size frames one by one would otherwise be a visible
  // share of a batch's time next to the multi-threaded inference.
  const std::size_t workers =
      std::min({images.size(), std::size_t{kMaxPreprocessThreads},
                std::max<std::size_t>(1, std::thread::hardware_concurrency())});
  std::vector<Status> results(images.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < images.size(); i = next++) results[i] = write_one(i);
  };
  std::vector<concurrency::Thread> helpers;
  for (std::size_t w = 1; w < workers; ++w) {
    // A helper that cannot start only leaves more work to the others.
    auto helper = concurrency::start_thread({"siglip-preprocess", 0}, work);
    if (helper) helpers.push_back(std::move(*helper));
  }
  work();
  for (concurrency::Thread& helper : helpers) helper.join();
  for (Status& result : results) {
    if (!result) return result;
  }
  return ok();
}

Result<std::vector<std::vector<float>>> encode_image_batch_without_retry(
    const onnx::OnnxSession& session, const SiglipSettings& settings, const SiglipResizer& resizer,
    std::span<const image::Image> images) {
  const std::uint32_t s = settings.image_size;
  const std::size_t n = images.size();
  // One buffer per call, pre-filled, each image written into its slot.
  std::vector<float> batch(n * 3 * std::size_t{s} * s, -1.0f);
  ZARVO_TRY(write_siglip_batch(resizer, s, images, batch));
  const onnx::InputTensor input = onnx::InputTensor::floats(
      "pixel_values",
      {static_cast<std::int64_t>(n), 3, static_cast<std::int64_t>(s), static_cast<std::int64_t>(s)},
      batch);
  const std::optional<std::string> name =
      choose_output(session, {"image_embeds", "embeds", "pooler_output"});
  if (!name) return make_error("No output found in SigLIP results", ErrorKind::kInvalidInput);
  ZARVO_ASSIGN_OR_RETURN(std::optional<onnx::FloatTensor> fetched, run_for_output(session, input, *name));
  if (!fetched) {
    return make_errorf(ErrorKind::kInvalidInput, "Failed to get output tensor: {}", *name);
  }
  const onnx::FloatTensor& output = *fetched;
  ZARVO_ASSIGN_OR_RETURN(std::vector<std::size_t> dims, onnx::tensor_sizes(output.shape));
  const bool batch_shape = (dims.size() == 2 || (dims.size() == 3 && dims[1] == 1)) && dims[0] == n;
  // A width of 0 would cut the output into empty runs: refused like any other
  // shape that does not give one vector per image.
  if (!batch_shape || dims.back() == 0 || output.data.size() != n * dims.back()) {
    return make_errorf(ErrorKind::kInvalidInput, "Unexpected SigLIP batch output shape: [{}]",
                       fmt::join(dims, ", "));
  }
  const std::size_t width = dims.back();
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto first = output.data.begin() + static_cast<std::ptrdiff_t>(i * width);
    std::vector<float> row(first, first + static_cast<std::ptrdiff_t>(width));
    normalize_embedding(row);
    embeddings.push_back(std::move(row));
  }
  return embeddings;
}

SiglipEngine::SiglipEngine(SiglipEngineOptions options) : state_(std::make_shared<State>()) {
  if (!options.session_factory) options.session_factory = open_ort_session;
  state_->options = std::move(options);
}

Status SiglipEngine::load_model(const std::string& vision_model_path) const {
  const fs::path vision_path(vision_model_path);
  std::error_code ec;
  if (!fs::exists(vision_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "SigLIP vision model path does not exist: {}",
                       vision_model_path);
  }
  // Only a root (or empty) path has no parent; a bare file name has the
  // current folder, named by the empty path, as its directory.
  if (!vision_path.has_relative_path()) {
    return make_error("SigLIP model directory not found", ErrorKind::kNotFound);
  }
  const fs::path directory = vision_path.parent_path();
  const std::string model_key = directory.string();
  {
    std::lock_guard lock(state_->loaded_mutex);
    if (state_->loaded_directory == model_key && is_loaded()) return ok();
  }
  const fs::path text_path = directory / "text_model_fp16.onnx";
  const fs::path tokenizer_path = directory / "tokenizer.json";
  if (!fs::exists(tokenizer_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "SigLIP tokenizer not found: {}", tokenizer_path.string());
  }

  std::uint32_t image_size = kDefaultImageSize;
  const fs::path config_path = directory / "preprocessor_config.json";
  auto config = storage::read_regular_file_bounded(config_path.native(), storage::kMaxModelTextFileBytes);
  if (!config && (config.error().is(ErrorKind::kInvalidInput) || config.error().is(ErrorKind::kInternal))) {
    // Something is there but it is no settings file (a FIFO, a device, a
    // huge file): defaulting would hide it behind a "not found".
    return make_errorf(ErrorKind::kInvalidInput, "Failed to read {}: {}", config_path.string(),
                       config.error().message());
  }
  if (!config) {
    state_->out() << "[SigLIP] Preprocessor config not found, using default image_size: "
                  << kDefaultImageSize << std::endl;
  } else {
    std::string line;
    ZARVO_ASSIGN_OR_RETURN(image_size, siglip_image_size_from_config(*config, line));
    // Which member gave the size is a trace for whoever debugs a model's
    // files, not a line for the user.
    if (!line.empty()) ZARVO_DEBUG("zarvo::ai::siglip", "{}", line);
  }

  ZARVO_ASSIGN_OR_RETURN(auto vision, state_->options.session_factory(vision_path, "SigLIP Vision"));
  ZARVO_ASSIGN_OR_RETURN(auto text, state_->options.session_factory(text_path, "SigLIP Text"));
  // Pictures and phrases are compared in one space: a vision graph from
  // another model than the text graph would store vectors no query can match
  // (or that a search of another width rejects), so the pair is refused here,
  // before anything is embedded, when both graphs fix their widths.
  const std::optional<std::int64_t> vision_width =
      declared_output_width(*vision, {"image_embeds", "embeds", "pooler_output"});
  const std::optional<std::int64_t> text_width =
      declared_output_width(*text, {"text_embeds", "embeds", "pooler_output"});
  if (vision_width && text_width && *vision_width != *text_width) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "SigLIP vision vectors are {} wide but text vectors are {}: {} and {} are not one model",
                       *vision_width, *text_width, vision_path.string(), text_path.string());
  }
  ZARVO_ASSIGN_OR_RETURN(tokenizer::Tokenizer tok, tokenizer::Tokenizer::from_file(tokenizer_path));

  std::uint32_t pad_id = 0;
  if (std::optional<std::uint32_t> found = tok.token_to_id("<pad>")) {
    pad_id = *found;
    state_->out() << "[SigLIP] Found pad token ID: " << pad_id << std::endl;
  } else {
    state_->out() << "[SigLIP] Pad token not found in tokenizer, using default: " << pad_id
                  << std::endl;
  }

  {
    std::lock_guard lock(state_->vision_mutex);
    state_->vision = std::move(vision);
  }
  {
    std::lock_guard lock(state_->text_mutex);
    state_->text = std::move(text);
  }
  {
    std::lock_guard lock(state_->tokenizer_mutex);
    state_->tokenizer = std::move(tok);
  }
  {
    std::lock_guard lock(state_->settings_mutex);
    state_->settings = SiglipSettings{64, image_size, pad_id};
  }
  {
    std::lock_guard lock(state_->loaded_mutex);
    state_->loaded_directory = model_key;
  }
  return ok();
}

bool SiglipEngine::is_loaded() const {
  std::lock_guard lock(state_->vision_mutex);
  return state_->vision != nullptr;
}

Status SiglipEngine::unload_model() const {
  {
    std::lock_guard lock(state_->vision_mutex);
    state_->vision.reset();
  }
  {
    std::lock_guard lock(state_->text_mutex);
    state_->text.reset();
  }
  {
    std::lock_guard lock(state_->tokenizer_mutex);
    state_->tokenizer.reset();
  }
  {
    std::lock_guard lock(state_->loaded_mutex);
    state_->loaded_directory.reset();
  }
  return ok();
}

SiglipSettings SiglipEngine::settings() const {
  std::lock_guard lock(state_->settings_mutex);
  return state_->settings;
}

Result<std::vector<float>> SiglipEngine::encode_text(std::string_view text) const {
  std::lock_guard text_lock(state_->text_mutex);
  if (!state_->text) return make_error("SigLIP text model not loaded", ErrorKind::kUnavailable);
  std::lock_guard tokenizer_lock(state_->tokenizer_mutex);
  if (!state_->tokenizer) return make_error("SigLIP tokenizer not loaded", ErrorKind::kUnavailable);
  const SiglipSettings settings = this->settings();

  const std::size_t length = static_cast<std::size_t>(settings.max_text_tokens);
  // Only the first `length` tokens are used, so no more of the text is tokenized.
  ZARVO_ASSIGN_OR_RETURN(tokenizer::Tokenizer::Prefix prefix,
                         state_->tokenizer->encode_prefix(text, true, length));
  const tokenizer::Encoding& encoding = prefix.encoding;
  std::vector<std::int64_t> ids(length, static_cast<std::int64_t>(settings.pad_token_id));
  for (std::size_t i = 0; i < length && i < encoding.ids.size(); ++i) ids[i] = encoding.ids[i];

  const onnx::InputTensor input =
      onnx::InputTensor::int64s("input_ids", {1, static_cast<std::int64_t>(length)}, ids);
  const std::optional<std::string> name =
      choose_output(*state_->text, {"text_embeds", "embeds", "pooler_output"});
  if (!name) return make_error("SigLIP output missing", ErrorKind::kInvalidInput);
  ZARVO_ASSIGN_OR_RETURN(std::optional<onnx::FloatTensor> output,
                         run_for_output(*state_->text, input, *name));
  if (!output) return make_error("SigLIP output missing", ErrorKind::kInvalidInput);
  ZARVO_ASSIGN_OR_RETURN(std::vector<float> embedding, extract_embedding_value(*output));
  normalize_embedding(embedding);
  return embedding;
}

Result<std::vector<std::vector<float>>> SiglipEngine::encode_image_batch(
    std::span<const image::Image> images) const {
  if (images.empty()) return std::vector<std::vector<float>>{};
  std::lock_guard vision_lock(state_->vision_mutex);
  if (!state_->vision) return make_error("SigLIP vision model not loaded", ErrorKind::kUnavailable);
  const SiglipSettings settings = this->settings();
  std::lock_guard resizer_lock(state_->resizer_mutex);

  auto batch = encode_image_batch_without_retry(*state_->vision, settings, state_->resizer, images);
  if (batch || images.size() == 1) return batch;

  const std::string batch_error = batch.error().message();
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto single = encode_image_batch_without_retry(*state_->vision, settings, state_->resizer,
                                                   images.subspan(i, 1));
    if (!single) {
      return make_errorf(ErrorKind::kGeneric,
                         "Failed to encode SigLIP after batch retry failed at image {}: batch "
                         "error: {}; retry error: {}",
                         i, batch_error, single.error().message());
    }
    ZARVO_ASSIGN_OR_RETURN(std::vector<float> embedding, first_embedding(std::move(*single)));
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

Result<std::vector<float>> SiglipEngine::encode_image(const image::Image& picture) const {
  const std::vector<image::Image> batch{picture};
  ZARVO_ASSIGN_OR_RETURN(auto embeddings, encode_image_batch(batch));
  return first_embedding(std::move(embeddings));
}

Result<std::vector<float>> SiglipEngine::encode_text_safe_for_search(std::string text) const {
  // The worker's value wraps the encoder's result, so a failure of the worker
  // itself (the task's error) stays apart from an encoder error.
  struct Encoded {
    Result<std::vector<float>> value;
  };
  concurrency::BlockingPool& pool = state_->options.pool != nullptr
                                        ? *state_->options.pool
                                        : concurrency::default_blocking_pool();
  auto task = pool.submit([engine = *this, text = std::move(text)]() -> Encoded {
    std::optional<Result<std::vector<float>>> outcome;
    bool panicked = false;
    // A thread of its own with a known, generous stack: tokenisation of
    // arbitrary user text may recurse deeply in pattern matching.
    auto thread = concurrency::start_thread(
        concurrency::ThreadOptions{std::string(kSiglipSearchThreadName), kSiglipSearchThreadStack},
        [&] {
          try {
            outcome = engine.encode_text(text);
          } catch (...) {
            panicked = true;
          }
        });
    if (!thread) {
      return {make_errorf(ErrorKind::kUnavailable,
                          "Failed to spawn SigLIP search text encoder thread: {}",
                          thread.error().message())};
    }
    thread->join();
    if (panicked || !outcome) {
      return {make_error("SigLIP search text encoder thread panicked", ErrorKind::kInternal)};
    }
    return {std::move(*outcome)};
  });
  Result<Encoded> encoded = task.wait();
  if (!encoded) {
    return make_errorf(ErrorKind::kInternal, "SigLIP search text encoder task failed: {}",
                       encoded.error().message());
  }
  return std::move(encoded->value);
}

}  // namespace zarvo::ai
