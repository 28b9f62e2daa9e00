/*
 * Fills a HardwareCapabilities record by one of two paths: a system probe with the fixed CPU
 * backend, or macOS command-line tools started through a runner. Both set the backend first and
 * finish with fill_process_state(), which adds the ONNX provider and HAL lane state and derives
 * the GPU flags. A tool that fails or exits nonzero becomes an empty optional, and each caller
 * picks its own fallback for that.
 */
#include "ai/hardware/hardware_capabilities.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "ai/hardware/macos_parsers.h"
#include "base/unicode.h"
#include "platform/system/linux_system_probe.h"

namespace zarvo::ai::hardware {
namespace {

namespace sys = platform::system;

constexpr std::uint64_t kMiB = 1048576;
// system_profiler can take seconds; a hung tool must not hang detection.
constexpr std::chrono::milliseconds kCommandLimit{30000};

// Standard output of a run that started and exited 0, decoded lossily.
std::optional<std::string> run_ok(const sys::CommandRunner& runner,
                                  std::vector<std::string> argv) {
  auto out = runner.run(argv, kCommandLimit);
  if (!out || !out->success()) return std::nullopt;
  return base::from_utf8_lossy(out->stdout_data);
}

std::optional<std::uint64_t> memsize_bytes(const sys::CommandRunner& runner) {
  auto out = run_ok(runner, {"sysctl", "-n", "hw.memsize"});
  if (!out) return std::nullopt;
  // The tool's output ends in a newline, which parse_plain_u64() would reject, hence the trim.
  return parse_plain_u64(base::trim(*out));
}

// The fields that come from process state rather than the machine.
void fill_process_state(HardwareCapabilities& caps) {
  caps.onnx_provider = onnx::get_onnx_execution_provider_status();
  caps.graphics_api = "Metal";
  caps.hal_lane = active_hal_lane();
  caps.cpu_fallback_active = is_cpu_fallback_active();
  caps.cpu_thread_limit = cpu_fallback_thread_limit();
  // Both GPU flags derive from caps.backend, so that field must be set before this function is
  // called.
  caps.gpu_available = caps.backend != HardwareBackend::kCpu;
  caps.metal_available = caps.backend == HardwareBackend::kMetal;
}

}  // namespace

HardwareBackend detect_hardware_backend() { return HardwareBackend::kCpu; }

HardwareBackend detect_hardware_backend(const sys::CommandRunner& runner) {
  auto out = run_ok(runner, {"system_profiler", "SPDisplaysDataType", "-json"});
  if (!out) return HardwareBackend::kMetal;
  return base::to_lower(*out).find("metal") != std::string::npos ? HardwareBackend::kMetal
                                                                  : HardwareBackend::kCpu;
}

HardwareCapabilities HardwareCapabilities::detect() {
  return detect(sys::LinuxSystemProbe());
}

HardwareCapabilities HardwareCapabilities::detect(const sys::SystemProbe& probe) {
  HardwareCapabilities caps;
  caps.backend = detect_hardware_backend();
  caps.cpu_count = probe.logical_cpu_count();
  const auto total = probe.total_memory_bytes();
  const auto available = probe.available_memory_bytes();
  caps.total_memory_mb = total.value_or(0) / kMiB;
  // Without this test an available figure above the total would wrap the unsigned subtraction to a
  // huge number. When it fails, used memory stays 0. With 16 GiB total and 4 GiB available the
  // result is 12288.
  if (total && available && *available <= *total) {
    caps.used_memory_mb = (*total - *available) / kMiB;
  }
  fill_process_state(caps);
  return caps;
}

HardwareCapabilities HardwareCapabilities::detect_with_macos_tools(const sys::CommandRunner& runner,
                                                                   std::uint64_t logical_cpus) {
  HardwareCapabilities caps;
  caps.backend = detect_hardware_backend(runner);
  auto ane = run_ok(runner, {"sysctl", "-n", "hw.optional.ane"});
  // A failed command and any output other than "1" both mean no neural engine.
  caps.neural_engine_available = ane && base::trim(*ane) == "1";
  switch (caps.backend) {
    // VRAM and batch size keep their default of 0.
    case HardwareBackend::kCpu: break;
    case HardwareBackend::kCuda:
      caps.vram_mb = 6144;
      caps.recommended_batch_size = 16;
      break;
    case HardwareBackend::kMetal: {
      const auto memory = memsize_bytes(runner);
      const auto display = run_ok(runner, {"system_profiler", "SPDisplaysDataType"});
      // The view points into the string held by `display`, which must therefore live until the
      // estimate returns. An empty optional, unlike an empty text, tells the estimator that the
      // command failed.
      const VramEstimate estimate = estimate_metal_vram(
          memory, display ? std::optional<std::string_view>(*display) : std::nullopt);
      caps.vram_mb = estimate.vram_mb;
      caps.recommended_batch_size = estimate.recommended_batch_size;
      break;
    }
  }
  caps.cpu_count = logical_cpus;
  // Memory is read for the CPU backend too, so this stands outside the switch. An unknown size is
  // reported as 0 here, although the Metal estimate above substitutes a nonzero VRAM figure for
  // it.
  caps.total_memory_mb = memsize_bytes(runner).value_or(0) / kMiB;
  if (auto vm = run_ok(runner, {"vm_stat"})) caps.used_memory_mb = used_memory_mb_from_vm_stat(*vm);
  fill_process_state(caps);
  return caps;
}

}  // namespace zarvo::ai::hardware
