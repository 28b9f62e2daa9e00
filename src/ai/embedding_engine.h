// EmbeddingEngine: turns a text into one unit-length sentence vector with a
// BERT encoder (MiniLM) read from safetensors, run in process. Inference is
// serialised by the shared ModelLock and runs on a blocking worker. Copies of
// an engine share its model, tokenizer, model path and counter.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/hardware/compute_device.h"
#include "ai/model_lock.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "concurrency/blocking_pool.h"
#include "concurrency/clock.h"

namespace zarvo::ai {

// Seams for tests; the defaults are the real ones.
struct EmbeddingEngineOptions {
  // Times the wait for the model lock.
  std::shared_ptr<concurrency::Clock> clock = concurrency::real_clock();
  // Runs inference; null means the process-wide blocking pool.
  concurrency::BlockingPool* pool = nullptr;
  // Where the unload line is printed; null means standard output.
  std::ostream* out = nullptr;
  // Skips device selection (which probes the machine and prints the choice).
  std::optional<hardware::ComputeDevice> device;
};

class EmbeddingEngine final : public UnloadableEngine {
 public:
  // Chooses the device once; nothing is loaded. Cannot fail.
  explicit EmbeddingEngine(ModelLock model_lock, EmbeddingEngineOptions options = {});

  // Loads the weights at `model_path` with "config.json" and "tokenizer.json"
  // from the same folder; does nothing when exactly that path is loaded.
  Status load_model(const std::string& model_path) const;

  // Drops model, tokenizer and path (printing one line) when loaded.
  void unload_model() const;

  std::optional<std::string> current_model_path() const;

  // Waits at most 60 s for the model lock, then embeds `text` on a blocking
  // worker while holding it. Blocks the calling thread until done.
  Result<std::vector<float>> generate_embedding(const std::string& text) const;

  hardware::ComputeDevice device() const;
  // Vectors produced since the engine was created.
  std::uint64_t generated_count() const;

  bool is_loaded() const override { return current_model_path().has_value(); }
  Status unload() override {
    unload_model();
    return ok();
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::ai
