/*
 * Chooses a provider by trying and falling back: the CPU at once for kCpuLimited, CoreML with
 * CPUAndNeuralEngine for kNpuOrDedicatedGpu, then CoreML without a unit setting, and finally the
 * CPU. The provider status is set just before the matching builder is returned. Only the
 * CPUAndNeuralEngine path hands back the caller's builder; the others return a fresh one, without
 * options set on the original.
 */
#include "runtime/onnx_providers.h"

#include <unordered_map>

#include <fmt/format.h>

#include "base/console.h"

namespace zarvo::runtime {

using ai::onnx::set_onnx_provider_status;

namespace {

std::string detail_text(std::string_view code, std::string_view text) {
  return fmt::format("{}: {}", code, text);
}

// Turns the exception of the Ort constructor into an error result, so callers can propagate it.
Result<Ort::SessionOptions> fresh_builder() {
  try {
    return Ort::SessionOptions();
  } catch (const Ort::Exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

Status register_coreml_provider(Ort::SessionOptions& builder,
                                const std::optional<std::string>& compute_units) {
  std::unordered_map<std::string, std::string> options;
  if (compute_units) options.emplace("MLComputeUnits", *compute_units);
  try {
    builder.AppendExecutionProvider("CoreML", options);
  } catch (const Ort::Exception& e) {
    return make_error(e.what(), ErrorKind::kUnavailable);
  }
  return ok();
}

Result<Ort::SessionOptions> configure_onnx_providers(Ort::SessionOptions builder, HalLane lane,
                                                     const CoreMlRegistrar& register_coreml) {
  if (lane == HalLane::kCpuLimited) {
    set_onnx_provider_status("CPU",
                             detail_text("hal_cpu_limited", "HAL forced CPU-limited fallback lane"));
    return fresh_builder();
  }
  if (lane == HalLane::kNpuOrDedicatedGpu) {
    // A refusal here is not reported; control falls through to the attempt without a unit setting,
    // whose error is the one logged.
    if (register_coreml(builder, std::string("CPUAndNeuralEngine"))) {
      set_onnx_provider_status("CoreML(ANE)", std::nullopt);
      return builder;
    }
  }
  ZARVO_ASSIGN_OR_RETURN(Ort::SessionOptions all_units, fresh_builder());
  auto registered = register_coreml(all_units, std::nullopt);
  if (registered) {
    std::optional<std::string> detail;
    // Only the integrated GPU lane gets a detail; kNpuOrDedicatedGpu arriving here after a refusal
    // is recorded as plain CoreML.
    if (lane == HalLane::kIntegratedGpu) {
      detail = detail_text("hal_integrated_gpu_lane", "HAL fallback to integrated GPU lane");
    }
    set_onnx_provider_status("CoreML", std::move(detail));
    return all_units;
  }
  const std::string detail = detail_text(
      "coreml_provider_registration_failed",
      fmt::format("CoreML provider registration failed: {}", registered.error().message()));
  base::print_console_error_line(fmt::format("[ONNX] WARN: {}. Falling back to CPU.", detail));
  set_onnx_provider_status("CPU", detail);
  return fresh_builder();
}

}  // namespace zarvo::runtime
