#include "ai/onnx/session_builder.h"

#include <unordered_map>

#include "ai/onnx/errors.h"

namespace zarvo::ai::onnx {
namespace {

GraphOptimizationLevel ort_level(GraphOptimization level) {
  switch (level) {
    case GraphOptimization::kDisabled: return ORT_DISABLE_ALL;
    case GraphOptimization::kBasic: return ORT_ENABLE_BASIC;
    case GraphOptimization::kExtended: return ORT_ENABLE_EXTENDED;
    case GraphOptimization::kLevel3: return static_cast<GraphOptimizationLevel>(3);
    case GraphOptimization::kAll: return ORT_ENABLE_ALL;
  }
  return ORT_ENABLE_ALL;
}

// Runs a runtime call, turning its exception into an error value.
template <typename F>
Status guarded(F&& call) {
  try {
    call();
    return ok();
  } catch (const Ort::Exception& e) {
    return std::unexpected(onnx_error_to_error(e));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

Result<SessionBuilder> SessionBuilder::create() {
  SessionBuilder builder;
  ZARVO_TRY(guarded([&] {
    builder.options_ = Ort::SessionOptions();
    // The runtime's pool threads spin on the processor between runs by
    // default. The models here run once per sampled frame, with decoding and
    // encoding in between, so every run left one spin per pool thread: on
    // the demo ingest (a stand-in image model that hardly computes) more
    // than a second of processor time went to waiting, taken from the other
    // jobs of a shared machine. Sleeping workers cost a wake-up per run, and
    // a run's numbers do not depend on how its workers wait.
    builder.options_.AddConfigEntry(kIntraOpSpinningKey, "0");
    builder.options_.AddConfigEntry(kInterOpSpinningKey, "0");
  }));
  return builder;
}

Status SessionBuilder::register_provider(ProviderRequest request) {
  std::unordered_map<std::string, std::string> provider_options;
  switch (request) {
    case ProviderRequest::kCpu: return ok();
    case ProviderRequest::kCoreMlNeuralEngine:
      provider_options["MLComputeUnits"] = "CPUAndNeuralEngine";
      break;
    case ProviderRequest::kCoreMlAllUnits: break;
  }
  return guarded([&] { options_.AppendExecutionProvider("CoreML", provider_options); });
}

Status SessionBuilder::set_intra_op_threads(std::size_t threads) {
  return guarded([&] { options_.SetIntraOpNumThreads(static_cast<int>(threads)); });
}

Status SessionBuilder::set_optimization_level(GraphOptimization level) {
  return guarded([&] { options_.SetGraphOptimizationLevel(ort_level(level)); });
}

Result<std::pair<SessionBuilder, ProviderSelection>> builder_for_providers(
    std::span<const ProviderRequest> chain) {
  ProviderSelection selection;
  for (ProviderRequest request : chain) {
    // A refused registration may leave a builder half-configured, so each
    // attempt starts from a fresh one.
    ZARVO_ASSIGN_OR_RETURN(SessionBuilder builder, SessionBuilder::create());
    Status registered = builder.register_provider(request);
    if (registered) {
      selection.used = request;
      return std::pair{std::move(builder), std::move(selection)};
    }
    selection.refused.emplace_back(request, registered.error().message());
  }
  ZARVO_ASSIGN_OR_RETURN(SessionBuilder builder, SessionBuilder::create());
  selection.used = ProviderRequest::kCpu;
  return std::pair{std::move(builder), std::move(selection)};
}

}  // namespace zarvo::ai::onnx
