// The ONNX Runtime execution provider of a new session: CoreML where the
// hardware lane allows it, else the CPU, recorded as the process-wide
// provider status. This host has no CoreML, so its registration is refused
// and the CPU path is the one that runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "ai/hardware/hal_status.h"
#include "ai/onnx/provider_status.h"
#include "base/result.h"

namespace zarvo::runtime {

// The accelerator lane and the recorded provider status belong to the AI
// runtime's hardware probe; the provider choice here reads and writes them.
using ai::hardware::HalLane;
using ai::hardware::active_hal_lane;
using ai::onnx::OnnxProviderStatus;

inline std::optional<OnnxProviderStatus> onnx_provider_status() {
  return ai::onnx::get_onnx_execution_provider_status();
}

// Registers CoreML on a builder, with the "MLComputeUnits" value when given;
// an error carries the runtime's refusal text.
using CoreMlRegistrar =
    std::function<Status(Ort::SessionOptions&, const std::optional<std::string>& compute_units)>;

// ONNX Runtime's own registration of the "CoreML" provider.
Status register_coreml_provider(Ort::SessionOptions& builder,
                                const std::optional<std::string>& compute_units);

// Chooses the provider for `lane` and returns the builder to continue with.
// Only a failure to create a fresh builder is an error.
Result<Ort::SessionOptions> configure_onnx_providers(
    Ort::SessionOptions builder, HalLane lane = active_hal_lane(),
    const CoreMlRegistrar& register_coreml = register_coreml_provider);

}  // namespace zarvo::runtime
