// The slice of llama.cpp that the in-process text model uses: backend
// start-up, model loading, contexts, tokenisation, decoding and logits.
// Behind these interfaces so tests can stand a scripted backend in for
// libllama; real_llama_api() is the one libllama gives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

#include "base/result.h"

namespace zarvo::llm {

// One inference context made from a model. Not thread-safe: the engine uses
// it under its own lock.
class LlamaContextApi {
 public:
  virtual ~LlamaContextApi() = default;

  virtual std::uint32_t n_ctx() const = 0;
  // Empties the KV cache so nothing of an earlier prompt carries over.
  virtual void clear_memory() = 0;
  // llama_decode's own return code: 0 success, 1 no KV slot, 2 aborted,
  // negative invalid batch or fatal error.
  virtual std::int32_t decode(const llama_batch& batch) = 0;
  // The logits of the i-th output of the last decode (-1: the last one);
  // null when there is no such output.
  virtual const float* logits_ith(std::int32_t i) = 0;
};

// One loaded model and its vocabulary. The tokenizer calls follow
// llama.cpp's contract exactly (a short buffer gives minus the size needed);
// use tokenize_text() and token_piece_bytes() rather than calling them.
class LlamaModelApi {
 public:
  virtual ~LlamaModelApi() = default;

  virtual Result<std::unique_ptr<LlamaContextApi>> new_context(std::uint32_t n_ctx,
                                                               std::uint32_t n_batch) = 0;
  virtual std::int32_t n_vocab() const = 0;
  virtual llama_token eos() const = 0;
  virtual std::int32_t tokenize(std::string_view text, llama_token* tokens, std::int32_t capacity,
                                bool add_special, bool parse_special) const = 0;
  virtual std::int32_t token_to_piece(llama_token token, char* buf, std::int32_t length,
                                      std::int32_t lstrip, bool special) const = 0;
};

// Proof that the backend was initialised; carries no data.
struct LlamaBackend {};

class LlamaApi {
 public:
  virtual ~LlamaApi() = default;

  // The backend, initialised on the first call and kept for the life of
  // this object (for the real API: the process). A failed initialisation is
  // tried again by the next call. Calls are serialised, because llama.cpp
  // accepts only one initialisation per process.
  Result<std::shared_ptr<const LlamaBackend>> backend();

  virtual llama_model_params default_model_params() = 0;
  // Fails with a readable reason when llama.cpp gives no model.
  virtual Result<std::unique_ptr<LlamaModelApi>> load_model(const std::string& path,
                                                            const llama_model_params& params) = 0;

 protected:
  // Installs llama_log_callback as the log callback, then initialises the
  // backend.
  virtual Status init_backend() = 0;

 private:
  std::mutex mu_;
  std::shared_ptr<const LlamaBackend> backend_;  // guarded by mu_
};

// libllama, one instance per process.
std::shared_ptr<LlamaApi> real_llama_api();

// The process-wide libllama backend: real_llama_api()->backend().
Result<std::shared_ptr<const LlamaBackend>> get_llama_backend();

// llama.cpp's log callback: passes only error-level messages that are valid
// UTF-8 on to the log as "[LLAMA ERROR] ..."; never throws into C.
void llama_log_callback(ggml_log_level level, const char* text, void* user_data) noexcept;

// Tokens of `text`. A short first buffer is retried once with the size
// llama.cpp asks for; an overflow (INT32_MIN) or a second refusal is an error.
Result<std::vector<llama_token>> tokenize_text(const LlamaModelApi& model, std::string_view text,
                                               bool add_special, bool parse_special);

// The raw bytes of one token's piece (no leading-space stripping), retried
// like tokenize_text.
Result<std::string> token_piece_bytes(const LlamaModelApi& model, llama_token token, bool special);

// A batch of tokens for one sequence (id 0) on llama.cpp's batch arrays.
// Those arrays have no bounds check, so every token goes in through add(),
// which refuses a token past the capacity.
class TokenBatch {
 public:
  explicit TokenBatch(std::int32_t capacity);
  ~TokenBatch();
  TokenBatch(const TokenBatch&) = delete;
  TokenBatch& operator=(const TokenBatch&) = delete;

  // Appends `token` at `pos`, asking for its logits when `logits` is set.
  Status add(llama_token token, llama_pos pos, bool logits);
  void clear() { batch_.n_tokens = 0; }

  std::int32_t size() const { return batch_.n_tokens; }
  std::int32_t capacity() const { return capacity_; }
  const llama_batch& raw() const { return batch_; }

 private:
  std::int32_t capacity_;
  llama_batch batch_;
};

}  // namespace zarvo::llm
