// A scripted OnnxSession for engine tests: fixed input/output descriptions
// and a run function supplied by the test. Counts its runs.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "ai/onnx/session.h"

namespace zarvo::ai::onnx {

// Hands back the constructor's descriptions unchanged and forwards runs to the supplied function,
// whose result or error reaches the caller untouched.
class FakeOnnxSession final : public OnnxSession {
 public:
  using RunFn = std::function<Result<std::vector<FloatTensor>>(std::span<const InputTensor>,
                                                               std::span<const std::string>)>;

  FakeOnnxSession(std::vector<TensorInfo> inputs, std::vector<TensorInfo> outputs, RunFn run)
      : inputs_(std::move(inputs)), outputs_(std::move(outputs)), run_(std::move(run)) {}

  const std::vector<TensorInfo>& inputs() const override { return inputs_; }
  const std::vector<TensorInfo>& outputs() const override { return outputs_; }

  Result<std::vector<FloatTensor>> run(std::span<const InputTensor> inputs,
                                       std::span<const std::string> output_names) const override {
    // Counted before the call, so a run that fails or throws is included, even the
    // std::bad_function_call of an empty run_.
    ++runs_;
    return run_(inputs, output_names);
  }

  std::size_t run_count() const { return runs_; }

 private:
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
  RunFn run_;
  // Mutable because run() is const, atomic because runs may come from several threads; run_ is
  // called without a lock, so a script with shared state must guard it itself.
  mutable std::atomic<std::size_t> runs_{0};
};

}  // namespace zarvo::ai::onnx
