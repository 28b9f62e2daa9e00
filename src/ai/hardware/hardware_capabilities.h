// What the machine can do for model inference: accelerator backend, GPU
// memory estimate, CPUs, memory, neural engine and the active HAL lane.
// Detection never fails; each unreadable value falls back to a fixed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/hardware/hal_status.h"
#include "ai/onnx/provider_status.h"
#include "platform/system/command_runner.h"
#include "platform/system/system_probe.h"

namespace zarvo::ai::hardware {

enum class HardwareBackend : std::uint8_t { kMetal = 0, kCuda = 1, kCpu = 2 };

// This host: no Metal and no CUDA path, so the CPU.
HardwareBackend detect_hardware_backend();
// The macOS rule: `system_profiler SPDisplaysDataType -json` mentioning
// "metal" (any case), or failing to run, gives Metal; otherwise the CPU.
HardwareBackend detect_hardware_backend(const platform::system::CommandRunner& runner);

struct HardwareCapabilities {
  std::optional<onnx::OnnxProviderStatus> onnx_provider;
  std::string graphics_api = "Metal";
  std::uint64_t vram_mb = 0;
  std::uint64_t cpu_count = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t used_memory_mb = 0;
  std::uint64_t cpu_thread_limit = 1;
  std::uint32_t recommended_batch_size = 0;
  bool gpu_available = false;
  bool metal_available = false;
  bool neural_engine_available = false;
  bool cpu_fallback_active = true;
  HardwareBackend backend = HardwareBackend::kCpu;
  HalLane hal_lane = HalLane::kCpuLimited;

  // This machine: the CPU backend, memory from `probe`.
  static HardwareCapabilities detect();
  static HardwareCapabilities detect(const platform::system::SystemProbe& probe);
  // The macOS detection through `sysctl`, `system_profiler` and `vm_stat`.
  static HardwareCapabilities detect_with_macos_tools(
      const platform::system::CommandRunner& runner, std::uint64_t logical_cpus);
};

}  // namespace zarvo::ai::hardware
