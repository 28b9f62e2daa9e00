#include "eval/startup_probe.h"

#include "ai/onnx/session_builder.h"

namespace zarvo::eval {

StartupProbeSteps platform_startup_probe_steps() {
  StartupProbeSteps steps;
  // The registration is strict here: a runtime without the provider reports
  // it, so a CPU-only machine does not claim the accelerator lane.
  steps.neural_engine = []() -> Status {
    auto builder = ai::onnx::SessionBuilder::create();
    if (!builder) return std::unexpected(builder.error());
    return builder->register_provider(ai::onnx::ProviderRequest::kCoreMlNeuralEngine);
  };
  // No integrated-GPU compute device exists in this build.
  steps.metal_device = [] { return false; };
  return steps;
}

ai::hardware::HalProbeStatus run_startup_probe() { return run_startup_probe(platform_startup_probe_steps()); }

ai::hardware::HalProbeStatus run_startup_probe(const StartupProbeSteps& steps) {
  using ai::hardware::HalLane;
  ai::hardware::HalProbeStatus status;
  status.cpu_thread_limit = ai::hardware::cpu_fallback_thread_limit();
  status.fallback_chain = {HalLane::kNpuOrDedicatedGpu, HalLane::kIntegratedGpu, HalLane::kCpuLimited};
  status.probed_at_unix_ms = 0;
  if (steps.neural_engine && steps.neural_engine()) {
    status.active_lane = HalLane::kNpuOrDedicatedGpu;
    status.degraded = false;
    status.last_error.reset();
  } else if (steps.metal_device && steps.metal_device()) {
    status.active_lane = HalLane::kIntegratedGpu;
    status.degraded = true;
    status.last_error = "ANE probe failed; using Metal lane";
  } else {
    status.active_lane = HalLane::kCpuLimited;
    status.degraded = true;
    status.last_error = "GPU probe failed; forcing CPU-limited lane";
  }
  ai::hardware::set_hal_probe_status(status);
  return status;
}

}  // namespace zarvo::eval
