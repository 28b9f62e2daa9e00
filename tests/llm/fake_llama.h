// A scripted stand-in for libllama: models and contexts whose vocabulary,
// pieces, logits and failures a test sets, and a shared journal of what the
// engine asked for (loads, decodes, releases).
#pragma once

#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "llm/llama_api.h"

namespace zarvo::llm::testing {

// Stands in for libllama without needing a model file: the API makes models, models make contexts,
// and all of them hold the same FakeScript. A test fills in the script before or between engine
// calls; the fakes answer from it and write back what they were asked. Its mutex guards the
// journal and the counters, because loads may run on several threads. The fakes share ownership of
// the script, so a model or context destroyed late can still record its release.
struct DecodedBatch {
  std::vector<llama_token> tokens;
  std::vector<llama_pos> pos;
  std::vector<bool> logits;
};

// Everything the fake shares between its API, models and contexts.
struct FakeScript {
  std::mutex mu;
  std::condition_variable changed;

  // Vocabulary: token id -> piece bytes; ids without a piece give "".
  std::int32_t n_vocab = 16;
  llama_token eos = 15;
  std::map<llama_token, std::string> pieces;
  // tokenize: one token per prompt byte (its value), each repeated this many
  // times; `tokenize_result` replaces llama.cpp's answer when set.
  int tokens_per_byte = 1;
  // When set, this is returned as it stands, but the text has already been added to `tokenized`.
  std::optional<std::int32_t> tokenize_result;
  std::optional<std::int32_t> piece_result;

  // Logits after the n-th decode of a generation (the last entry repeats).
  std::vector<std::vector<float>> logits;
  std::uint32_t n_ctx = 4096;
  // decode number (1-based, counted over the fake's life) -> return code.
  std::map<int, std::int32_t> decode_codes;
  bool context_fails = false;

  // Backend and loading.
  bool backend_fails = false;
  int backend_inits = 0;
  // Paths that load_model refuses; the attempt still appears in the journal and in gpu_layers.
  std::set<std::string> failing_paths;
  bool hold_loads = false;  // load_model blocks while set
  // Loads that have entered load_model and not yet passed the hold. A test waits on `changed`
  // until this reaches the number it needs.
  int loads_waiting = 0;

  // Journal.
  std::vector<std::string> journal;  // "load P", "context P", "free context P", "free model P"
  std::vector<std::int32_t> gpu_layers;
  std::vector<std::string> tokenized;
  // Batches as the engine passed them, including those answered with a failure code.
  std::vector<DecodedBatch> decoded;
  int memory_clears = 0;
  // Runs on across generations, since clear_memory leaves it alone; decode_codes is looked up by
  // this number.
  int decodes = 0;

  // The flag changes under the mutex, so a load between its check and its wait cannot miss the
  // notification.
  void release_loads() {
    std::lock_guard lock(mu);
    hold_loads = false;
    changed.notify_all();
  }
  std::vector<std::string> journal_copy() {
    std::lock_guard lock(mu);
    return journal;
  }
};

class FakeContext final : public LlamaContextApi {
 public:
  FakeContext(std::shared_ptr<FakeScript> script, std::string name)
      : script_(std::move(script)), name_(std::move(name)) {}
  // Takes the script's mutex, so a context must not be destroyed by a thread that already holds
  // it. The same goes for models.
  ~FakeContext() override {
    std::lock_guard lock(script_->mu);
    script_->journal.push_back("free context " + name_);
  }

  std::uint32_t n_ctx() const override { return script_->n_ctx; }
  void clear_memory() override {
    std::lock_guard lock(script_->mu);
    ++script_->memory_clears;
    // The next generation reads the scripted logits from the first entry again.
    step_ = 0;
  }
  std::int32_t decode(const llama_batch& batch) override {
    std::lock_guard lock(script_->mu);
    DecodedBatch seen;
    for (std::int32_t i = 0; i < batch.n_tokens; ++i) {
      seen.tokens.push_back(batch.token[i]);
      seen.pos.push_back(batch.pos[i]);
      seen.logits.push_back(batch.logits[i] != 0);
    }
    script_->decoded.push_back(std::move(seen));
    const int number = ++script_->decodes;
    // A scripted code returns before step_ advances, so a failed decode uses up a decode number
    // but no logits entry.
    if (auto it = script_->decode_codes.find(number); it != script_->decode_codes.end()) {
      return it->second;
    }
    ++step_;
    return 0;
  }
  const float* logits_ith(std::int32_t i) override {
    std::lock_guard lock(script_->mu);
    // Index -1 means the last output, as in llama.cpp, and is the one index answered. Before a
    // successful decode there is nothing to read.
    if (i != -1 || script_->logits.empty() || step_ == 0) return nullptr;
    // With three entries, decodes one to three read entries 0 to 2, and a fifth decode reads entry
    // 2 again.
    const std::size_t at = std::min<std::size_t>(step_ - 1, script_->logits.size() - 1);
    current_ = script_->logits[at];
    // Short entries are padded with a very low value and long ones cut, so n_vocab floats can be
    // read. The buffer belongs to the context and is overwritten by the next call.
    current_.resize(static_cast<std::size_t>(script_->n_vocab), -1000.0f);
    return current_.data();
  }

 private:
  std::shared_ptr<FakeScript> script_;
  std::string name_;
  int step_ = 0;
  std::vector<float> current_;
};

class FakeModel final : public LlamaModelApi {
 public:
  FakeModel(std::shared_ptr<FakeScript> script, std::string name)
      : script_(std::move(script)), name_(std::move(name)) {}
  ~FakeModel() override {
    std::lock_guard lock(script_->mu);
    script_->journal.push_back("free model " + name_);
  }

  Result<std::unique_ptr<LlamaContextApi>> new_context(std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(script_->mu);
    if (script_->context_fails) return make_error("no memory for the KV cache");
    script_->journal.push_back("context " + name_);
    return std::make_unique<FakeContext>(script_, name_);
  }
  std::int32_t n_vocab() const override { return script_->n_vocab; }
  llama_token eos() const override { return script_->eos; }

  std::int32_t tokenize(std::string_view text, llama_token* tokens, std::int32_t capacity, bool,
                        bool) const override {
    std::lock_guard lock(script_->mu);
    script_->tokenized.emplace_back(text);
    if (script_->tokenize_result) return *script_->tokenize_result;
    // Two bytes at tokens_per_byte 3 need 6 tokens; with room for 4 the answer is -6 and nothing
    // is written, which tells the caller the size to retry with.
    const auto needed = static_cast<std::int32_t>(text.size()) * script_->tokens_per_byte;
    if (needed > capacity) return -needed;
    std::int32_t n = 0;
    // Going through unsigned char keeps bytes above 127 positive. The ids may lie outside n_vocab:
    // 'x' gives 120.
    for (unsigned char c : text) {
      for (int r = 0; r < script_->tokens_per_byte; ++r) tokens[n++] = c;
    }
    return n;
  }

  std::int32_t token_to_piece(llama_token token, char* buf, std::int32_t length, std::int32_t,
                              bool) const override {
    std::lock_guard lock(script_->mu);
    if (script_->piece_result) return *script_->piece_result;
    auto it = script_->pieces.find(token);
    const std::string piece = it == script_->pieces.end() ? std::string() : it->second;
    const auto size = static_cast<std::int32_t>(piece.size());
    // A short buffer gets the negated size here too. On success no NUL is added, so the returned
    // length marks the end.
    if (size > length) return -size;
    std::memcpy(buf, piece.data(), piece.size());
    return size;
  }

 private:
  std::shared_ptr<FakeScript> script_;
  std::string name_;
};

class FakeLlama final : public LlamaApi {
 public:
  explicit FakeLlama(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

  llama_model_params default_model_params() override { return llama_model_default_params(); }

  Result<std::unique_ptr<LlamaModelApi>> load_model(const std::string& path,
                                                    const llama_model_params& params) override {
    std::unique_lock lock(script_->mu);
    ++script_->loads_waiting;
    script_->changed.notify_all();
    // Waiting gives up the mutex, so the test and other threads can use the script while this load
    // is held.
    script_->changed.wait(lock, [&] { return !script_->hold_loads; });
    --script_->loads_waiting;
    script_->gpu_layers.push_back(params.n_gpu_layers);
    script_->journal.push_back("load " + path);
    if (script_->failing_paths.contains(path)) return make_error("unknown model architecture");
    return std::make_unique<FakeModel>(script_, path);
  }

 protected:
  Status init_backend() override {
    std::lock_guard lock(script_->mu);
    ++script_->backend_inits;
    if (script_->backend_fails) return make_error("no CPU backend");
    return ok();
  }

 private:
  std::shared_ptr<FakeScript> script_;
};

}  // namespace zarvo::llm::testing
