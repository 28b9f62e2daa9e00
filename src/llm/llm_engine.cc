/*
 * Runs text generation on one loaded model and reports progress as events. Loading swaps the model
 * in behind a loading flag. Generating makes a context on first use, keeps it for later prompts
 * and wipes its memory before each prompt. The prompt is decoded as one batch, then the likeliest
 * token is picked and fed back until the end token, a stop marker or the token limit. model_mu_ is
 * held throughout, so installing a model and asking for the status both wait for a running
 * generation.
 */
#include "llm/llm_engine.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "llm/summary.h"
#include "llm/utf8_stream.h"

namespace zarvo::llm {
namespace {

constexpr const char* kLog = "app_lib::ai_runtime::host::llm";

std::string elapsed_since(LlmEngine::Clock::time_point start) {
  return base::debug_duration(LlmEngine::Clock::now() - start);
}

// The file name shown in the status event: the last component of `path`
// ("." components and trailing separators skipped), or null when there is
// none, it is "..", or it is not UTF-8.
nlohmann::ordered_json file_name_json(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // `<=` gives the empty part after a trailing separator its own turn; there `end` becomes the
  // size and `start` passes it, which ends the loop. "/models/./a.gguf/" splits into "", "models",
  // ".", "a.gguf" and "", leaving "a.gguf".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Bytes that are not UTF-8 must not get into the payload, since nlohmann::json throws by default
  // when it serialises such a string.
  if (last.empty() || last == ".." || !base::is_valid_utf8(last)) return nullptr;
  return std::string(last);
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys
// sent. `loaded_model` is a progress text, a file name or null.
nlohmann::ordered_json text_status_event(bool running, nlohmann::ordered_json loaded_model) {
  // Keys in alphabetical order, as the interface expects them.
  nlohmann::ordered_json payload;
  payload["engine"] = "text";
  payload["isRunning"] = running;
  payload["loadedModel"] = std::move(loaded_model);
  return payload;
}

std::string decode_error_text(std::int32_t code) {
  switch (code) {
    // The 4096 is written out by hand; change it together with kContextTokens.
    case 1: return "no KV cache slot for the batch (the 4096-token context is full) (code 1)";
    case 2: return "decoding was aborted (code 2)";
    case -1: return "invalid input batch (code -1)";
    default: return fmt::format("llama_decode failed with code {}", code);
  }
}

Status decode_batch(LlamaContextApi& context, const TokenBatch& batch) {
  const std::int32_t code = context.decode(batch.raw());
  // Positive codes are failures here too, so a full context (code 1) ends the generation with an
  // error.
  if (code != 0) return make_error("Decode failed: " + decode_error_text(code), ErrorKind::kInternal);
  return ok();
}

// The id of the largest logit; ties go to the lower id and NaN never wins.
llama_token greedy_token(const float* logits, std::int32_t n_vocab) {
  // Token 0 is also the result when no logit beats minus infinity, for example when all are NaN.
  llama_token best = 0;
  float best_logit = -std::numeric_limits<float>::infinity();
  for (std::int32_t id = 0; id < n_vocab; ++id) {
    if (logits[id] > best_logit) {
      best_logit = logits[id];
      best = id;
    }
  }
  return best;
}

// Cuts `text` at the first end marker of a chat template, checked in this
// order; true when one was found.
bool cut_at_stop_marker(std::string& text) {
  // The order of the list decides, not the place in the text: "a</s>b<|im_end|>" becomes "a</s>b".
  // The whole text is searched because a marker can be spread over several tokens.
  for (std::string_view marker : {"<|im_end|>", "<|eot_id|>", "</s>"}) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
      text.resize(at);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string summary_prompt(std::string_view transcript) {
  std::string prompt =
      "<|im_start|>system\n"
      "You are a professional video editor. Reply with only the final user-facing description. "
      "Do not think step by step. Do not include analysis, constraints, preamble, labels, or "
      "markers like 'The video shows' or 'Summary'. Write one concise and factual sentence. "
      "/no_think<|im_end|>\n"
      "<|im_start|>user\n"
      "/no_think Transcript: ";
  prompt.append(transcript);
  // The assistant turn is left open, so the model goes on with the answer itself.
  prompt.append("<|im_end|>\n<|im_start|>assistant\n");
  return prompt;
}

LlmEngine::LlmEngine() : LlmEngine(real_llama_api()) {}

// Members are initialised in declaration order, api_ before backend_, so the copy is taken before
// the move empties `api`. Swapping the two declarations would leave api_ null.
LlmEngine::LlmEngine(std::shared_ptr<LlamaApi> api) : api_(api), backend_(std::move(api)) {}

LlmEngine::~LlmEngine() {
  // Waits for a running generation to end, and takes the locks in the same order as
  // generate_locked.
  std::lock_guard model_lock(model_mu_);
  std::lock_guard context_lock(context_mu_);
  context_.reset();
  model_.reset();
}

void LlmEngine::set_app_handle(platform::shell::AppHandle handle) {
  std::lock_guard lock(app_handle_mu_);
  app_handle_ = std::move(handle);
}

void LlmEngine::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // Held during the send, so anything the handle runs synchronously must not call emit or
  // set_app_handle again; the mutex is not recursive.
  std::lock_guard lock(app_handle_mu_);
  if (!app_handle_) return;
  if (auto sent = app_handle_->emit(event, payload); !sent) {
    ZARVO_DEBUG(kLog, "event {} not delivered: {}", event, sent.error().message());
  }
}

// Has to run on every way out of load_model once loading_ is true, or later loads would wait
// forever.
void LlmEngine::end_loading() {
  std::lock_guard lock(loading_mu_);
  loading_ = false;
  loading_cv_.notify_all();
}

void LlmEngine::install_model(std::unique_ptr<LlamaModelApi> model) {
  // Blocks until the generation in progress has let go of the old model.
  std::lock_guard model_lock(model_mu_);
  std::lock_guard context_lock(context_mu_);
  // The old context goes before the model it was made from.
  context_.reset();
  model_ = std::move(model);
}

Status LlmEngine::load_model(const std::string& path) {
  const auto start = Clock::now();
  ZARVO_INFO(kLog, "[TIME] LlmEngine::load_model called for: {}", path);
  {
    std::unique_lock loading(loading_mu_);
    // A loop, because notify_all wakes all waiters: the first may set loading_ again, and the
    // others must go back to waiting.
    while (loading_) {
      ZARVO_INFO(kLog, "[TIME] LlmEngine::load_model: waiting for another thread to finish loading...");
      loading_cv_.wait(loading);
    }
    // Checked with loading_mu_ still held, so comparing the path and claiming the flag are one
    // step. The comparison is by text: "/m/a.gguf" and "/m/./a.gguf" count as different models.
    std::lock_guard path_lock(model_path_mu_);
    if (model_path_ == path) {
      ZARVO_INFO(kLog, "[TIME] Model already loaded. Skipping. (Took: {})", elapsed_since(start));
      return ok();
    }
    loading_ = true;
  }

  emit("engine-status-update", text_status_event(false, "Loading model..."));

  // The lambda gathers the failures into one Result. ZARVO_TRY inside it returns from the lambda
  // only, so the code below still reaches end_loading. The old model stays in place meanwhile, so
  // memory may have to hold both.
  auto loaded = [&]() -> Result<std::unique_ptr<LlamaModelApi>> {
    llama_model_params params = api_->default_model_params();
    params.n_gpu_layers = kGpuLayers;
    struct stat info {};
    // A path with a NUL byte would name a different file to the system.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) {
      return make_errorf(ErrorKind::kNotFound, "Model path does not exist: {}", path);
    }
    ZARVO_TRY(api_->backend());
    auto model = api_->load_model(path, params);
    if (!model) {
      return make_errorf(model.error().kind(), "Failed to load LLM model: {}",
                         model.error().message());
    }
    return model;
  }();
  if (!loaded) {
    end_loading();
    return std::unexpected(loaded.error());
  }

  // Installed and recorded before the flag clears, so a load of the same
  // path that was waiting finds it and does not load the file again.
  install_model(std::move(*loaded));
  {
    std::lock_guard path_lock(model_path_mu_);
    model_path_ = path;
  }
  end_loading();

  emit("engine-status-update", text_status_event(true, file_name_json(path)));
  ZARVO_INFO(kLog, "[TIME] LlmEngine::load_model finished. (Took: {})", elapsed_since(start));
  return ok();
}

TextStatus LlmEngine::status() const {
  bool present = false;
  {
    // Can block for as long as a generation runs, since that holds model_mu_ to its end.
    std::lock_guard lock(model_mu_);
    present = model_ != nullptr;
  }
  std::optional<std::string> path;
  {
    std::lock_guard lock(model_path_mu_);
    path = model_path_;
  }
  if (present) return TextStatus{"hot", std::move(path), std::nullopt, true};
  return TextStatus{"cold", std::move(path), "model_unloaded", false};
}

Result<std::string> LlmEngine::generate(std::string_view prompt, std::uint32_t max_tokens) {
  const auto start = Clock::now();
  // Sent before the model lock is taken, so a queued request reports Busy while another still
  // runs. `start` is also taken before the wait, so the logged time includes it.
  emit("llm-generation-status", {{"status", "Busy"}});
  return generate_locked(prompt, max_tokens, start);
}

Result<std::string> LlmEngine::generate_locked(std::string_view prompt, std::uint32_t max_tokens,
                                               Clock::time_point start) {
  std::lock_guard model_lock(model_mu_);
  if (!model_) return make_error("LLM model not loaded", ErrorKind::kUnavailable);
  ZARVO_TRY(backend_.get());

  std::lock_guard context_lock(context_mu_);
  // Made on the first generation after a load and then reused. install_model drops it, so a
  // context is never used with another model.
  if (!context_) {
    auto made = model_->new_context(kContextTokens, kBatchTokens);
    if (!made) {
      return make_errorf(made.error().kind(), "Failed to create context: {}", made.error().message());
    }
    context_ = std::make_unique<ContextWrapper>(model_, std::move(*made));
  }
  LlamaContextApi& context = *context_->context;
  LlamaModelApi& model = *model_;
  // Without this the earlier prompt would still occupy the positions from 0 that this one is about
  // to use.
  context.clear_memory();

  auto tokens = tokenize_text(model, prompt, /*add_special=*/true, /*parse_special=*/true);
  if (!tokens) {
    return make_errorf(tokens.error().kind(), "Tokenization failed: {}", tokens.error().message());
  }

  // The prompt goes in as one batch; it must fit both the batch and the
  // context, whichever is smaller.
  const auto capacity = static_cast<std::int32_t>(std::min(kBatchTokens, context.n_ctx()));
  TokenBatch batch(capacity);
  const auto n_prompt = static_cast<std::int32_t>(tokens->size());
  for (std::int32_t i = 0; i < n_prompt; ++i) {
    // Only the last token asks for logits, as the first pick needs no others. Three tokens go in
    // at positions 0, 1 and 2 with flags false, false and true.
    ZARVO_TRY(batch.add((*tokens)[static_cast<std::size_t>(i)], i, i == n_prompt - 1));
  }
  ZARVO_TRY(decode_batch(context, batch));

  const std::int32_t n_vocab = model.n_vocab();
  const llama_token eos = model.eos();
  // One decoder for the whole answer, because a token can end in the middle of a multi-byte
  // character.
  Utf8StreamDecoder decoder;
  std::string output;
  // The next free position: a prompt of 10 tokens fills 0 to 9, so the first generated token goes
  // to 10.
  std::int32_t n_cur = n_prompt;
  for (std::uint32_t step = 0; step < max_tokens; ++step) {
    // Fetched anew on each step, since the decode at the end of the loop replaces the logits.
    const float* logits = context.logits_ith(-1);
    if (logits == nullptr) {
      return make_error("Decode failed: llama.cpp returned no logits for the last position",
                        ErrorKind::kInternal);
    }
    const llama_token token = greedy_token(logits, n_vocab);
    if (token == eos) break;

    // Special tokens must come out as text here, because cut_at_stop_marker finds "<|im_end|>" by
    // its spelling.
    auto bytes = token_piece_bytes(model, token, /*special=*/true);
    if (!bytes) {
      return make_errorf(bytes.error().kind(), "Failed to decode token: {}", bytes.error().message());
    }
    const std::string piece = decoder.push(*bytes);
    output.append(piece);
    // Goes out before the marker check, so listeners may see marker text that the returned answer
    // lacks.
    emit("llm-token", {{"token", piece}});
    if (cut_at_stop_marker(output)) break;

    // The context remembers what it has decoded, so just the new token is fed in, at the next
    // position.
    batch.clear();
    ZARVO_TRY(batch.add(token, n_cur, true));
    ZARVO_TRY(decode_batch(context, batch));
    ++n_cur;
  }
  // Still under the model lock, so the next generation's tokens never come
  // before this one's closing event.
  emit("llm-generation-status", {{"status", "Idle"}});
  ZARVO_INFO(kLog, "[LLM] Generation completed in {}", elapsed_since(start));
  return strip_think_blocks(base::trim(output));
}

Result<std::string> LlmEngine::completion(std::string_view prompt) {
  return generate(prompt, kCompletionMaxTokens);
}

Result<std::string> LlmEngine::summarize(std::string_view transcript) {
  // A failed generation returns its own error from here; kParse below means the model answered but
  // nothing usable was left.
  ZARVO_ASSIGN_OR_RETURN(std::string answer, generate(summary_prompt(transcript), kSummaryMaxTokens));
  std::optional<std::string> summary = normalize_summary_output(answer);
  if (!summary) {
    return make_error("LLM summary output contained no usable final answer", ErrorKind::kParse);
  }
  return std::move(*summary);
}

}  // namespace zarvo::llm
