// The in-process text model: one GGUF language model run inside the process
// through llama.cpp, for scene and chapter titles, transcript summaries and
// free completions. One engine per process, shared by its users.
//
// Loading and generating are blocking calls. A loaded model stays until
// another is loaded in its place; there is no unload.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "llm/llama_api.h"
#include "platform/shell/app_handle.h"

namespace zarvo::llm {

// Status snapshot; the warm-state vocabulary of the engine status events.
struct TextStatus {
  std::string warm_state;                        // "hot" or "cold"
  std::optional<std::string> loaded_model;       // the path last loaded
  std::optional<std::string> cold_start_reason;  // "model_unloaded" when cold
  bool is_running = false;

  friend bool operator==(const TextStatus&, const TextStatus&) = default;
};

// A handle on the process-wide backend of an API, initialised on first use.
class LazyBackend {
 public:
  explicit LazyBackend(std::shared_ptr<LlamaApi> api) : api_(std::move(api)) {}
  Result<std::shared_ptr<const LlamaBackend>> get() const { return api_->backend(); }

 private:
  std::shared_ptr<LlamaApi> api_;
};

inline constexpr std::uint32_t kContextTokens = 4096;
inline constexpr std::uint32_t kBatchTokens = 4096;
inline constexpr std::int32_t kGpuLayers = 99;
inline constexpr std::uint32_t kCompletionMaxTokens = 1024;
inline constexpr std::uint32_t kSummaryMaxTokens = 200;

// The chat-template prompt that asks for a one-sentence summary of a
// transcript (the transcript goes in unchanged).
std::string summary_prompt(std::string_view transcript);

class LlmEngine {
 public:
  using Clock = std::chrono::steady_clock;

  // An engine on libllama.
  LlmEngine();
  // An engine on `api` (tests give a scripted one).
  explicit LlmEngine(std::shared_ptr<LlamaApi> api);
  // The cached context is released before the model it was made from.
  ~LlmEngine();
  LlmEngine(const LlmEngine&) = delete;
  LlmEngine& operator=(const LlmEngine&) = delete;

  // The handle through which the engine reports to the user interface.
  void set_app_handle(platform::shell::AppHandle handle);

  // Loads the GGUF file at `path` in place of the current model. Loading the
  // path last loaded (the same text) does nothing; a load started while
  // another runs waits for it first. A failed load keeps the current model.
  Status load_model(const std::string& path);

  TextStatus status() const;

  // Greedy generation of at most `max_tokens` tokens after `prompt`, with
  // token events; the answer is trimmed and stripped of reasoning blocks.
  // Generations run one at a time.
  Result<std::string> generate(std::string_view prompt, std::uint32_t max_tokens);
  Result<std::string> completion(std::string_view prompt);
  // One sentence summarising `transcript`, or an error when the model gave
  // no usable answer.
  Result<std::string> summarize(std::string_view transcript);

 private:
  // The context holds the model it was made from, so it can never outlive
  // it, and releases its llama.cpp context first.
  struct ContextWrapper {
    ContextWrapper(std::shared_ptr<LlamaModelApi> m, std::unique_ptr<LlamaContextApi> c)
        : model(std::move(m)), context(std::move(c)) {}
    ~ContextWrapper() { context.reset(); }
    ContextWrapper(const ContextWrapper&) = delete;
    ContextWrapper& operator=(const ContextWrapper&) = delete;

    std::shared_ptr<LlamaModelApi> model;
    std::unique_ptr<LlamaContextApi> context;
  };

  // Emits when a handle is set; a failed emit is only logged.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  Result<std::string> generate_locked(std::string_view prompt, std::uint32_t max_tokens,
                                      Clock::time_point start);
  void end_loading();
  void install_model(std::unique_ptr<LlamaModelApi> model);

  std::shared_ptr<LlamaApi> api_;
  LazyBackend backend_;

  // Lock order: loading_mu_ before model_path_mu_; model_mu_ before
  // context_mu_; app_handle_mu_ may be taken while holding the others.
  std::mutex loading_mu_;
  std::condition_variable loading_cv_;
  bool loading_ = false;  // guarded by loading_mu_

  mutable std::mutex model_path_mu_;
  std::optional<std::string> model_path_;  // guarded by model_path_mu_

  mutable std::mutex app_handle_mu_;
  std::optional<platform::shell::AppHandle> app_handle_;  // guarded by app_handle_mu_

  // Held for a whole generation, so a model is never replaced under one.
  mutable std::mutex model_mu_;
  std::shared_ptr<LlamaModelApi> model_;  // guarded by model_mu_

  mutable std::mutex context_mu_;
  std::unique_ptr<ContextWrapper> context_;  // guarded by context_mu_
};

}  // namespace zarvo::llm
