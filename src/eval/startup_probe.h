// The evaluation programs' start-up hardware probe: picks the execution lane
// once per process and records it as the process-wide HAL status.
#pragma once

#include <functional>

#include "ai/hardware/hal_status.h"
#include "base/result.h"

namespace zarvo::eval {

// The probe's two platform steps, replaceable in tests. `neural_engine`
// creates session options and registers the accelerator provider on them;
// `metal_device` creates (and releases) an integrated-GPU compute device.
struct StartupProbeSteps {
  std::function<Status()> neural_engine;
  std::function<bool()> metal_device;
};

// This build's steps: session options with the CoreML provider, which this
// ONNX Runtime refuses off Apple platforms, and no Metal device.
StartupProbeSteps platform_startup_probe_steps();

// Stores the probed status (stamped with the time of storing) and returns it
// unstamped (probedAtUnixMs 0). A failed step only selects the next lane.
ai::hardware::HalProbeStatus run_startup_probe();
ai::hardware::HalProbeStatus run_startup_probe(const StartupProbeSteps& steps);

}  // namespace zarvo::eval
