// LlamaApi on libllama.

#include "llm/llama_api.h"

namespace zarvo::llm {
namespace {

// Sole owner of one llama_context. Copying is deleted because two copies would free the same
// pointer. It keeps no hold on the model, so whoever owns it must destroy it before the RealModel
// it came from.
class RealContext final : public LlamaContextApi {
 public:
  explicit RealContext(llama_context* ctx) : ctx_(ctx) {}
  ~RealContext() override { llama_free(ctx_); }
  RealContext(const RealContext&) = delete;
  RealContext& operator=(const RealContext&) = delete;

  std::uint32_t n_ctx() const override { return llama_n_ctx(ctx_); }
  // The `true` clears the data buffers along with the cell bookkeeping, after which positions may
  // start at 0 again.
  void clear_memory() override { llama_memory_clear(llama_get_memory(ctx_), true); }
  std::int32_t decode(const llama_batch& batch) override { return llama_decode(ctx_, batch); }
  // A negative index counts from the end, so -1 is the last position with logits. The pointer
  // belongs to the context and is good only until the next decode.
  const float* logits_ith(std::int32_t i) override { return llama_get_logits_ith(ctx_, i); }

 private:
  llama_context* ctx_;
};

class RealModel final : public LlamaModelApi {
 public:
  // The vocabulary is part of the model and is borrowed, so it has no free of its own and must not
  // be used after llama_model_free.
  explicit RealModel(llama_model* model) : model_(model), vocab_(llama_model_get_vocab(model)) {}
  ~RealModel() override { llama_model_free(model_); }
  RealModel(const RealModel&) = delete;
  RealModel& operator=(const RealModel&) = delete;

  // Only the two sizes differ from llama.cpp's defaults. The new context refers to model_, so it
  // has to go before this object does.
  Result<std::unique_ptr<LlamaContextApi>> new_context(std::uint32_t n_ctx,
                                                       std::uint32_t n_batch) override {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = n_batch;
    llama_context* ctx = llama_init_from_model(model_, params);
    if (ctx == nullptr) {
      return make_errorf(ErrorKind::kUnavailable,
                         "llama.cpp made no context (n_ctx {}, n_batch {}; see its error log)",
                         n_ctx, n_batch);
    }
    return std::make_unique<RealContext>(ctx);
  }

  std::int32_t n_vocab() const override { return llama_vocab_n_tokens(vocab_); }
  llama_token eos() const override { return llama_vocab_eos(vocab_); }

  // The length is passed along, so `text` needs no terminating NUL. When `capacity` is too small
  // the result is negative: -12 means 12 tokens were needed.
  std::int32_t tokenize(std::string_view text, llama_token* tokens, std::int32_t capacity,
                        bool add_special, bool parse_special) const override {
    return llama_tokenize(vocab_, text.data(), static_cast<std::int32_t>(text.size()), tokens,
                          capacity, add_special, parse_special);
  }

  std::int32_t token_to_piece(llama_token token, char* buf, std::int32_t length,
                              std::int32_t lstrip, bool special) const override {
    return llama_token_to_piece(vocab_, token, buf, length, lstrip, special);
  }

 private:
  llama_model* model_;
  const llama_vocab* vocab_;
};

class RealLlamaApi final : public LlamaApi {
 public:
  llama_model_params default_model_params() override { return llama_model_default_params(); }

  Result<std::unique_ptr<LlamaModelApi>> load_model(const std::string& path,
                                                    const llama_model_params& params) override {
    // A C string would end at an embedded NUL and name another file.
    if (path.find('\0') != std::string::npos) {
      return make_error("the path contains a NUL byte", ErrorKind::kInvalidInput);
    }
    llama_model* model = llama_model_load_from_file(path.c_str(), params);
    if (model == nullptr) {
      return make_error("llama.cpp could not load the file (see its error log)",
                        ErrorKind::kInvalidInput);
    }
    return std::make_unique<RealModel>(model);
  }

 protected:
  // The log callback goes in first, so messages from the backend's own start-up already pass
  // through it.
  Status init_backend() override {
    llama_log_set(llama_log_callback, nullptr);
    llama_backend_init();
    return ok();
  }
};

}  // namespace

std::shared_ptr<LlamaApi> real_llama_api() {
  // A function-local static is built once even when several threads call first, so callers share
  // one RealLlamaApi.
  static const std::shared_ptr<LlamaApi> api = std::make_shared<RealLlamaApi>();
  return api;
}

Result<std::shared_ptr<const LlamaBackend>> get_llama_backend() { return real_llama_api()->backend(); }

}  // namespace zarvo::llm
