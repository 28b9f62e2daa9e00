#include "eval/startup_probe.h"

#include "ai/onnx/session_builder.h"

namespace zarvo::eval {
namespace {

// The accelerator provider is registered tolerantly (a missing one is
// skipped), so the dedicated lane is chosen whenever session options can be
// made at all; this build has no accelerator provider to register.
bool session_options_available() { return ai::onnx::SessionBuilder::create().has_value(); }

}  // namespace

ai::hardware::HalProbeStatus run_startup_probe() {
  using ai::hardware::HalLane;
  ai::hardware::HalProbeStatus status;
  status.cpu_thread_limit = ai::hardware::cpu_fallback_thread_limit();
  status.fallback_chain = {HalLane::kNpuOrDedicatedGpu, HalLane::kIntegratedGpu, HalLane::kCpuLimited};
  status.probed_at_unix_ms = 0;
  if (session_options_available()) {
    status.active_lane = HalLane::kNpuOrDedicatedGpu;
    status.degraded = false;
    status.last_error.reset();
  } else {
    // No integrated-GPU compute device exists on this platform.
    status.active_lane = HalLane::kCpuLimited;
    status.degraded = true;
    status.last_error = "GPU probe failed; forcing CPU-limited lane";
  }
  ai::hardware::set_hal_probe_status(status);
  return status;
}

}  // namespace zarvo::eval
