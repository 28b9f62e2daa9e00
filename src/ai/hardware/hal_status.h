// The process-wide hardware-abstraction (HAL) probe status: which execution
// lane is active and how many CPU threads the CPU-limited lane may use. An
// evaluation probe sets it; everywhere else it keeps its CPU-limited default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::ai::hardware {

enum class HalLane : std::uint8_t { kNpuOrDedicatedGpu = 0, kIntegratedGpu = 1, kCpuLimited = 2 };

// "npu_or_dedicated_gpu", "integrated_gpu", "cpu_limited".
std::string_view json_text(HalLane lane);

struct HalProbeStatus {
  HalLane active_lane = HalLane::kCpuLimited;
  std::vector<HalLane> fallback_chain = {HalLane::kNpuOrDedicatedGpu, HalLane::kIntegratedGpu,
                                         HalLane::kCpuLimited};
  bool degraded = true;
  std::uint64_t cpu_thread_limit = 1;
  std::optional<std::string> last_error = "HAL not probed yet";
  std::uint64_t probed_at_unix_ms = 0;

  // The default for a machine with `logical_cpus`, stamped now.
  static HalProbeStatus default_for(std::size_t logical_cpus);
  // The default for this machine.
  static HalProbeStatus default_status();

  // Keys in declared order: activeLane, fallbackChain, degraded,
  // cpuThreadLimit, lastError (null when absent), probedAtUnixMs.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const HalProbeStatus&, const HalProbeStatus&) = default;
};

// 1 below 2 logical CPUs, else min(cpus / 2, 4).
std::uint64_t default_cpu_thread_limit(std::size_t logical_cpus);
// min(cpus, thread limit raised to 1, 4).
std::uint64_t optimal_onnx_threads_for(std::size_t logical_cpus, std::uint64_t thread_limit);

// The process-wide status, created from the default on first use.
HalProbeStatus get_hal_probe_status();
// Stamps `status` with the current time and replaces the stored one whole.
void set_hal_probe_status(HalProbeStatus status);

HalLane active_hal_lane();
bool is_cpu_fallback_active();
// The stored cpu_thread_limit, raised to 1 when it is 0.
std::uint64_t cpu_fallback_thread_limit();
// Intra-op thread count for ONNX sessions: min(logical CPUs,
// cpu_fallback_thread_limit, 4).
std::uint64_t optimal_onnx_threads();

// Logical CPUs of this process (at least 1).
std::size_t logical_cpu_count();

}  // namespace zarvo::ai::hardware
