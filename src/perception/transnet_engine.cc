/*
 * Runs windows of video frames through a TransNet V2 ONNX session and turns per-frame
 * probabilities into cut indices. The session sits in a shared cell behind a mutex: loading swaps
 * it in, unloading takes it out, and inference holds the lock for its whole run. A model must be
 * loaded before inference, while the cut finder is static and needs no session.
 */
#include "perception/transnet_engine.h"

#include <filesystem>

#include <fmt/format.h>

#include "ai/hardware/hal_status.h"
#include "base/debug_text.h"

namespace zarvo::perception {
namespace {

constexpr const char* kDisplayName = "TransNet V2";

}  // namespace

TransNetEngine::TransNetEngine(TransNetEngineOptions options)
    : cell_(std::make_shared<Cell>()), options_(std::move(options)) {}

Status TransNetEngine::load_model(const std::string& model_path) {
  // The error_code overload keeps exists from throwing; a path that can't be examined is also
  // reported as not found.
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "TransNet V2 model path does not exist: {}", model_path);
  }
  console_line(options_.out,
               fmt::format("[TransNetEngine] Loading ONNX model from {}", base::debug_quote(model_path)));
  const std::uint64_t optimal = ai::hardware::optimal_onnx_threads();
  // Four is the lower limit: a suggestion of 3 gives 4, while 8 stays 8. A session factory doesn't
  // receive this count.
  const std::size_t threads = optimal >= 5 ? optimal : 4;
  std::unique_ptr<ai::onnx::OnnxSession> session;
  if (options_.session_factory) {
    ZARVO_ASSIGN_OR_RETURN(session, options_.session_factory(model_path, kDisplayName));
  } else {
    ZARVO_ASSIGN_OR_RETURN(session, open_onnx_model(model_path, kDisplayName, threads));
  }
  console_line(options_.out, "[TransNetEngine] Model loaded successfully.");
  // Declared before the lock, so it is destroyed after the lock is released: tearing down the old
  // session doesn't hold up callers waiting on the mutex.
  std::unique_ptr<ai::onnx::OnnxSession> previous;
  std::lock_guard lock(cell_->mu);
  previous = std::exchange(cell_->session, std::move(session));
  return ok();
}

void TransNetEngine::unload_model() {
  // Outlives the lock for the same reason as previous in load_model.
  std::unique_ptr<ai::onnx::OnnxSession> dropped;
  std::lock_guard lock(cell_->mu);
  if (cell_->session) {
    console_line(options_.out, "[TransNetEngine] Unloading model...");
    dropped = std::move(cell_->session);
  }
}

bool TransNetEngine::is_loaded() const {
  std::lock_guard lock(cell_->mu);
  return cell_->session != nullptr;
}

Result<std::vector<float>> TransNetEngine::run_inference(std::vector<float> frames) const {
  // Held through session.run, so a concurrent load or unload can't destroy the session behind the
  // reference taken below.
  std::lock_guard lock(cell_->mu);
  if (!cell_->session) return make_error("TransNet V2 model not loaded", ErrorKind::kUnavailable);
  const ai::onnx::OnnxSession& session = *cell_->session;
  if (frames.size() != kTransNetWindowValues) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "TransNet V2 input of shape [1, 100, 27, 48, 3] needs {} values, got {}",
                       kTransNetWindowValues, frames.size());
  }
  if (session.inputs().empty() || session.outputs().empty()) {
    return make_error("TransNet V2 model declares no input or no output", ErrorKind::kInvalidInput);
  }
  const ai::onnx::InputTensor input = ai::onnx::InputTensor::floats(
      session.inputs().front().name,
      {1, static_cast<std::int64_t>(kTransNetFrames), static_cast<std::int64_t>(kTransNetHeight),
       static_cast<std::int64_t>(kTransNetWidth), 3},
      frames);
  std::vector<std::string> names{session.outputs()[0].name};
  if (session.outputs().size() >= 2) names.push_back(session.outputs()[1].name);
  ZARVO_ASSIGN_OR_RETURN(std::vector<ai::onnx::FloatTensor> values,
                         session.run(std::span(&input, 1), names));
  if (values.empty()) return make_error("TransNet V2 run returned no output", ErrorKind::kInvalidInput);
  std::vector<float> a = std::move(values[0].data);
  if (values.size() < 2 || values[1].data.size() != a.size()) return a;
  const std::vector<float>& b = values[1].data;
  // Treats the outputs as independent chances and yields the chance of at least one: 0.5 and 0.5
  // give 0.75.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1.0f - (1.0f - a[i]) * (1.0f - b[i]);
  return a;
}

std::vector<std::size_t> TransNetEngine::predictions_to_scenes(const std::vector<float>& predictions,
                                                               float threshold) {
  std::vector<std::size_t> cuts;
  for (std::size_t j = 1; j < predictions.size(); ++j) {
    const bool above = predictions[j] > threshold;
    const bool previous_above = predictions[j - 1] > threshold;
    // Only a fall from above to not above counts: {0.1, 0.9, 0.8, 0.2} at threshold 0.5 gives {3}.
    // Fewer than two predictions give no cut.
    if (!above && previous_above) cuts.push_back(j);
  }
  return cuts;
}

}  // namespace zarvo::perception
