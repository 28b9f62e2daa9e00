// The compute device the tensor layer runs a model on, chosen once per engine
// from the backend and the HAL lane, with the choice printed.
#pragma once

#include <cstdint>
#include <ostream>

#include "ai/hardware/hal_status.h"
#include "ai/hardware/hardware_capabilities.h"

namespace zarvo::ai::hardware {

enum class ComputeDevice : std::uint8_t { kCpu, kMetal, kCuda };

// Detects the backend, then chooses. Prints to standard output, and the
// device-creation fallbacks to standard error.
ComputeDevice select_best_device();

// The choice for a given backend and lane. This build has neither a Metal nor
// a CUDA device, so those backends report their fallback and give the CPU.
ComputeDevice select_best_device_for(HardwareBackend backend, HalLane lane, std::ostream& out,
                                     std::ostream& err);

}  // namespace zarvo::ai::hardware
