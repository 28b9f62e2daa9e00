/*
 * Loads a BERT encoder and its tokenizer from one folder and turns a text into the normalized mean
 * of the encoder's token rows. load_model fills three cells of the shared State (model, tokenizer
 * and path) and unload_model clears them together. generate_embedding takes the model lock, hands
 * embed to a pool worker and waits for the result. A successful load has to come first, otherwise
 * embed reports the model as unavailable.
 */
#include "ai/embedding_engine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "ai/bert_encoder.h"
#include "ai/tensor/safetensors.h"
#include "ai/tokenizer/tokenizer.h"
#include "base/console.h"
#include "base/debug_text.h"
#include "base/log.h"

namespace zarvo::ai {

namespace {
constexpr const char* kLogTarget = "zarvo_ai_runtime::embeddings";
}  // namespace

// Owned jointly by the copies of an engine and by its submitted jobs, so it lasts until the last
// of them lets go. device, model_lock and options are assigned only in the constructor, which is
// why no mutex is named for them.
struct EmbeddingEngine::State {
  hardware::ComputeDevice device;
  // Lock order: model, then tokenizer, then path.
  mutable std::mutex model_mutex;
  std::shared_ptr<const BertEncoder> model;  // guarded by model_mutex
  mutable std::mutex tokenizer_mutex;
  std::optional<tokenizer::Tokenizer> tokenizer;  // guarded by tokenizer_mutex
  mutable std::mutex path_mutex;
  // Written after the other two cells on a load and cleared along with them on an unload.
  // is_loaded() looks at this cell alone.
  std::optional<std::string> model_path;  // guarded by path_mutex
  ModelLock model_lock;
  // Atomic because generated_count() reads it without taking a mutex.
  std::atomic<std::uint64_t> generated{0};
  EmbeddingEngineOptions options;
};

namespace {

// The worker body: holds the model and tokenizer cells for the whole run so
// an unload waits for it.
Result<std::vector<float>> embed(EmbeddingEngine::State& s, const std::string& text) {
  std::lock_guard model_lock(s.model_mutex);
  std::lock_guard tokenizer_lock(s.tokenizer_mutex);
  // Checked here, under the locks, because an unload may happen between the submission of the job
  // and its start.
  if (!s.model) return make_error("Embedding model not loaded", ErrorKind::kUnavailable);
  if (!s.tokenizer) return make_error("Tokenizer not loaded", ErrorKind::kUnavailable);
  // No more of a long text is tokenized than the position table can take,
  // plus one token that tells it is too long.
  const std::size_t positions = s.model->config().max_position_embeddings;
  // With 512 positions the cap is 513 tokens. A text cut off at the cap is refused just below,
  // while one that fits the cap but has more than 512 tokens is refused by forward.
  ZARVO_ASSIGN_OR_RETURN(tokenizer::Tokenizer::Prefix prefix,
                         s.tokenizer->encode_prefix(text, true, positions + 1));
  if (!prefix.complete) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "input of more than {} tokens is longer than max_position_embeddings {}", positions + 1,
                       positions);
  }
  const tokenizer::Encoding& encoding = prefix.encoding;
  ZARVO_ASSIGN_OR_RETURN(tensor::Tensor hidden, s.model->forward(encoding.ids, encoding.type_ids));
  const std::size_t n = hidden.rows();
  const std::size_t width = hidden.cols();
  // Without this check the mean would divide by zero.
  if (n == 0) return make_error("the tokenizer produced no tokens to embed", ErrorKind::kInvalidInput);
  std::vector<float> vector(width, 0.0f);
  // Sums each column over all tokens; row i starts at i * width. Rows {1, 2} and {3, 6} give {4,
  // 8}, then the mean {2, 4}, and after division by the norm, about 4.47, roughly {0.45, 0.89}.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < width; ++c) vector[c] += hidden[i * width + c];
  }
  for (float& v : vector) v = static_cast<float>(v / static_cast<double>(n));
  float squares = 0.0f;
  for (float v : vector) squares += v * v;
  const float norm = std::sqrt(squares);
  // A zero or non-finite norm would turn the whole vector into NaN; such a
  // vector is kept as it is.
  if (norm > 0.0f && std::isfinite(norm)) {
    for (float& v : vector) v /= norm;
  }
  // fetch_add returns the old value, so adding one gives this vector its own number. Failures
  // return earlier and are not counted.
  const std::uint64_t count = s.generated.fetch_add(1) + 1;
  ZARVO_DEBUG(kLogTarget, "[Embeddings] Generated embedding dim={} text_len={} count={}", vector.size(),
              text.size(), count);
  if (count % 50 == 0) {
    ZARVO_INFO(kLogTarget, "[Embeddings] Generated {} embeddings in current session (last_dim={})", count,
               vector.size());
  }
  return vector;
}

}  // namespace

EmbeddingEngine::EmbeddingEngine(ModelLock model_lock, EmbeddingEngineOptions options)
    : state_(std::make_shared<State>()) {
  // Has to read options.device before options is moved into the state below.
  state_->device = options.device ? *options.device : hardware::select_best_device();
  state_->model_lock = std::move(model_lock);
  state_->options = std::move(options);
}

// Reads and parses everything into locals before touching the model cells, so a failed load leaves
// the previous model in use and embeddings can go on during the slow file work.
Status EmbeddingEngine::load_model(const std::string& model_path) const {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return base::debug_duration(std::chrono::steady_clock::now() - start);
  };
  {
    std::lock_guard lock(state_->path_mutex);
    // Compares the text of the path only. Another spelling of the same file loads again, while a
    // file changed on disk under the same path is not read again until an unload.
    if (state_->model_path == model_path) {
      ZARVO_DEBUG(kLogTarget, "[Embeddings] load_model skipped for {} (already loaded, took: {})", model_path,
                  elapsed());
      return ok();
    }
  }
  ZARVO_DEBUG(kLogTarget, "[Embeddings] Loading model from {}", model_path);
  const std::filesystem::path model_file(model_path);
  // A bare file name has no parent path, so its companion files are looked for in the working
  // directory.
  const std::filesystem::path folder = model_file.has_parent_path() ? model_file.parent_path() : ".";
  const std::filesystem::path config_path = folder / "config.json";
  const std::filesystem::path tokenizer_path = folder / "tokenizer.json";
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as not found instead of
  // throwing.
  if (!std::filesystem::exists(model_file, ec)) {
    return make_errorf(ErrorKind::kNotFound, "Model file not found: {}", model_path);
  }
  if (!std::filesystem::exists(config_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "Config file not found: {}", config_path.string());
  }
  if (!std::filesystem::exists(tokenizer_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "Tokenizer file not found: {}", tokenizer_path.string());
  }
  ZARVO_ASSIGN_OR_RETURN(BertConfig config, BertConfig::read_file(config_path.string()));
  ZARVO_ASSIGN_OR_RETURN(tokenizer::Tokenizer tok, tokenizer::Tokenizer::from_file(tokenizer_path));
  ZARVO_ASSIGN_OR_RETURN(auto weights, tensor::SafetensorsFile::open(model_path));
  ZARVO_ASSIGN_OR_RETURN(BertEncoder encoder, BertEncoder::load(*weights, config));
  {
    // Waits for a running embed, which holds this mutex until it ends.
    std::lock_guard lock(state_->model_mutex);
    state_->model = std::make_shared<const BertEncoder>(std::move(encoder));
  }
  {
    std::lock_guard lock(state_->tokenizer_mutex);
    state_->tokenizer = std::move(tok);
  }
  {
    std::lock_guard lock(state_->path_mutex);
    state_->model_path = model_path;
  }
  ZARVO_DEBUG(kLogTarget, "[Embeddings] Model loaded from {} in {}", model_path, elapsed());
  return ok();
}

// Takes the three mutexes in the order given in State. It therefore waits for a running embed, and
// the cells are emptied as one step.
void EmbeddingEngine::unload_model() const {
  std::lock_guard model_lock(state_->model_mutex);
  std::lock_guard tokenizer_lock(state_->tokenizer_mutex);
  std::lock_guard path_lock(state_->path_mutex);
  if (!state_->model) return;
  if (state_->options.out != nullptr) {
    *state_->options.out << "[Embeddings] Unloading embedding model and releasing its tensors"
                         << std::endl;
  } else {
    base::print_console_line("[Embeddings] Unloading embedding model and releasing its tensors");
  }
  state_->model.reset();
  state_->tokenizer.reset();
  state_->model_path.reset();
}

std::optional<std::string> EmbeddingEngine::current_model_path() const {
  std::lock_guard lock(state_->path_mutex);
  return state_->model_path;
}

Result<std::vector<float>> EmbeddingEngine::generate_embedding(const std::string& text) const {
  // If the lock is not obtained in time, the error returns here and no job is submitted.
  ZARVO_ASSIGN_OR_RETURN(ModelLockGuard permit,
                         state_->model_lock.acquire_within(kModelLockWait, *state_->options.clock));
  concurrency::BlockingPool& pool =
      state_->options.pool != nullptr ? *state_->options.pool : concurrency::default_blocking_pool();
  // The job owns a copy of the text and a share of the state, so it does not depend on this engine
  // object.
  auto handle = pool.submit([state = state_, text] { return embed(*state, text); });
  // The permit is held until the worker has finished, whatever its outcome.
  Result<std::vector<float>> result = handle.wait();
  permit.release();
  return result;
}

hardware::ComputeDevice EmbeddingEngine::device() const { return state_->device; }

std::uint64_t EmbeddingEngine::generated_count() const { return state_->generated.load(); }

}  // namespace zarvo::ai
