/*
 * Wraps raw llama.cpp calls so that callers get sized results and errors instead of bare return
 * codes. LlamaApi::backend runs the initialisation under its lock and keeps the result; the
 * tokenise and piece helpers size their second buffer from the negative count the model interface
 * returns; TokenBatch checks the capacity that the C arrays do not.
 */
#include "llm/llama_api.h"

#include <chrono>
#include <climits>
#include <exception>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"

namespace zarvo::llm {
namespace {

constexpr const char* kLog = "app_lib::ai_runtime::host::llm";
constexpr const char* kLlamaLog = "zarvo::llm::llama";

}  // namespace

Result<std::shared_ptr<const LlamaBackend>> LlamaApi::backend() {
  std::lock_guard lock(mu_);
  if (backend_) return backend_;
  ZARVO_INFO(kLog, "[TIME] get_llama_backend: Initializing global LlamaBackend...");
  const auto start = std::chrono::steady_clock::now();
  if (auto init = init_backend(); !init) {
    return make_errorf(ErrorKind::kUnavailable, "Failed to init LlamaBackend: {}",
                       init.error().message());
  }
  ZARVO_INFO(kLog, "[TIME] get_llama_backend: Global LlamaBackend initialized in {}",
             base::debug_duration(std::chrono::steady_clock::now() - start));
  backend_ = std::make_shared<const LlamaBackend>();
  return backend_;
}

void llama_log_callback(ggml_log_level level, const char* text, void* /*user_data*/) noexcept {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  try {
    std::string_view message(text);
    if (!base::is_valid_utf8(message)) return;
    // llama.cpp ends its messages with a line feed; the log adds its own.
    if (message.ends_with('\n')) message.remove_suffix(1);
    ZARVO_ERROR(kLlamaLog, "[LLAMA ERROR] {}", message);
  } catch (...) {
    // Nothing may unwind into llama.cpp; a lost log line is the lesser harm.
  }
}

Result<std::vector<llama_token>> tokenize_text(const LlamaModelApi& model, std::string_view text,
                                               bool add_special, bool parse_special) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    return make_errorf(ErrorKind::kInvalidInput, "prompt of {} bytes is too long to tokenize",
                       text.size());
  }
  // A byte-level vocabulary gives at most one token per byte, plus the
  // begin and end tokens add_special may add.
  std::vector<llama_token> tokens(text.size() + 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t n =
        model.tokenize(text, tokens.data(), static_cast<std::int32_t>(tokens.size()), add_special,
                       parse_special);
    // Checked before the retry, since this value means overflow and is not a size to try again
    // with.
    if (n == INT32_MIN) {
      return make_error("token count overflows a 32-bit integer", ErrorKind::kInvalidInput);
    }
    if (n >= 0) {
      tokens.resize(static_cast<std::size_t>(n));
      return tokens;
    }
    // The answer is minus the size needed: for 5 bytes of text the first buffer holds 7 tokens,
    // and an answer of -9 makes the second one hold 9. Widening before the negation keeps it clear
    // of 32-bit overflow.
    tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
  }
  return make_error("llama_tokenize refused the buffer of the size it asked for",
                    ErrorKind::kInternal);
}

Result<std::string> token_piece_bytes(const LlamaModelApi& model, llama_token token, bool special) {
  // A piece of up to 32 bytes needs one call; an answer of -40 resizes the buffer to 40 for the
  // second and last one.
  std::string piece(32, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int32_t n = model.token_to_piece(token, piece.data(),
                                                static_cast<std::int32_t>(piece.size()), 0, special);
    if (n == INT32_MIN) {
      return make_errorf(ErrorKind::kInternal, "piece of token {} overflows a 32-bit size", token);
    }
    if (n >= 0) {
      piece.resize(static_cast<std::size_t>(n));
      return piece;
    }
    piece.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
  }
  return make_errorf(ErrorKind::kInternal,
                     "llama_token_to_piece refused the buffer of the size it asked for (token {})",
                     token);
}

// The 0 asks for token ids rather than embeddings, and the 1 leaves room for one sequence id per
// token, which is all that add() writes.
TokenBatch::TokenBatch(std::int32_t capacity)
    : capacity_(capacity), batch_(llama_batch_init(capacity, 0, 1)) {}

TokenBatch::~TokenBatch() { llama_batch_free(batch_); }

Status TokenBatch::add(llama_token token, llama_pos pos, bool logits) {
  if (batch_.n_tokens >= capacity_) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "Insufficient space in the token batch: it holds {} tokens", capacity_);
  }
  // clear() only resets the count, so each field of the slot is written anew; otherwise values of
  // an earlier batch would remain. The count goes up last, once the slot is complete.
  const std::int32_t i = batch_.n_tokens;
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = 0;
  batch_.logits[i] = logits ? 1 : 0;
  ++batch_.n_tokens;
  return ok();
}

}  // namespace zarvo::llm
