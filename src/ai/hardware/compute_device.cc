/*
 * Turns the detected backend and the active HAL lane into a compute device, which is the CPU on
 * every path; only the message and its stream differ. The first function gathers the real inputs
 * and console streams, the second decides from its arguments alone.
 */
#include "ai/hardware/compute_device.h"

#include "base/console.h"

namespace zarvo::ai::hardware {

ComputeDevice select_best_device() {
  const HardwareBackend backend = detect_hardware_backend();
  base::ConsoleOstream out(base::ConsoleStream::kOut);
  base::ConsoleOstream err(base::ConsoleStream::kErr);
  return select_best_device_for(backend, active_hal_lane(), out, err);
}

ComputeDevice select_best_device_for(HardwareBackend backend, HalLane lane, std::ostream& out,
                                     std::ostream& err) {
  // The lane is tested before the backend, so kCpuLimited with kMetal prints the forced-mode line
  // and no fallback error.
  if (lane == HalLane::kCpuLimited) {
    out << "[Hardware] HAL forced CPU-limited mode\n" << std::flush;
    return ComputeDevice::kCpu;
  }
  switch (backend) {
    case HardwareBackend::kMetal:
      err << "Metal detection failed, falling back to CPU\n" << std::flush;
      return ComputeDevice::kCpu;
    case HardwareBackend::kCuda:
      err << "[Hardware] CUDA detection failed, error details: "
             "CUDA support is not compiled in, falling back to CPU\n"
          << std::flush;
      return ComputeDevice::kCpu;
    case HardwareBackend::kCpu: break;
  }
  out << "[Hardware] Selected device: CPU (no GPU acceleration available)\n" << std::flush;
  return ComputeDevice::kCpu;
}

}  // namespace zarvo::ai::hardware
