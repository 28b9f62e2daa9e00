// TransNetEngine: shot-boundary probabilities for windows of 100 small frames
// (48 x 27 RGB, byte values as floats) with the TransNet V2 model, and the
// cut positions those probabilities mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/onnx/session.h"
#include "ai/unloadable_engine.h"
#include "base/result.h"
#include "perception/onnx_model.h"

namespace zarvo::perception {

inline constexpr std::size_t kTransNetFrames = 100;
inline constexpr std::size_t kTransNetHeight = 27;
inline constexpr std::size_t kTransNetWidth = 48;
inline constexpr std::size_t kTransNetWindowValues =
    kTransNetFrames * kTransNetHeight * kTransNetWidth * 3;  // 388,800

struct TransNetEngineOptions {
  // Where the "[TransNetEngine] ..." lines go; null means standard output.
  std::ostream* out = nullptr;
  // Null means ONNX Runtime at level 3 with four threads.
  SessionFactory session_factory;
};

class TransNetEngine final : public ai::UnloadableEngine {
 public:
  // No session. Cheap; touches no file.
  explicit TransNetEngine(TransNetEngineOptions options = {});

  // Builds the session outside the lock and swaps it in; a failed load
  // keeps the session held before.
  Status load_model(const std::string& model_path);
  void unload_model();
  bool is_loaded() const override;
  Status unload() override {
    unload_model();
    return ok();
  }

  // One probability per element of the model's first output; with a second
  // output of the same size, 1 - (1 - a)(1 - b). Holds the session for the run.
  Result<std::vector<float>> run_inference(std::vector<float> frames) const;

  // For every run of probabilities strictly above `threshold`, the index of
  // the first frame after it; a run lasting to the end gives nothing.
  static std::vector<std::size_t> predictions_to_scenes(const std::vector<float>& predictions,
                                                        float threshold);

 private:
  struct Cell {
    mutable std::mutex mu;
    std::unique_ptr<ai::onnx::OnnxSession> session;  // guarded by mu
  };
  std::shared_ptr<Cell> cell_;
  TransNetEngineOptions options_;
};

}  // namespace zarvo::perception
