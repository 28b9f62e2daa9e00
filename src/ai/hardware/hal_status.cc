/*
 * Keeps one probe status for the whole process and derives CPU thread counts from it. Readers take
 * a shared lock on the store and copy out what they need; the setter replaces the whole status
 * under an exclusive lock. The mutex is not recursive, so no code holding it may call another
 * accessor here.
 */
#include "ai/hardware/hal_status.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/time.h"
#include "platform/system/linux_system_probe.h"

namespace zarvo::ai::hardware {
namespace {

struct StatusStore {
  std::shared_mutex mu;
  HalProbeStatus status = HalProbeStatus::default_status();
};

// The store is never deleted, so it stays usable by code that runs during static destruction at
// exit.
StatusStore& store() {
  // Function-local static: created exactly once even under concurrent first use.
  static StatusStore* s = new StatusStore();
  return *s;
}

}  // namespace

std::string_view json_text(HalLane lane) {
  switch (lane) {
    case HalLane::kNpuOrDedicatedGpu: return "npu_or_dedicated_gpu";
    case HalLane::kIntegratedGpu: return "integrated_gpu";
    case HalLane::kCpuLimited: return "cpu_limited";
  }
  return "cpu_limited";
}

std::uint64_t default_cpu_thread_limit(std::size_t logical_cpus) {
  if (logical_cpus < 2) return 1;
  // Half the CPUs, capped: 6 give 3, while 16 give 8 and are cut to 4.
  return std::min<std::uint64_t>(logical_cpus / 2, 4);
}

std::uint64_t optimal_onnx_threads_for(std::size_t logical_cpus, std::uint64_t thread_limit) {
  // A limit of 0 counts as 1, so 8 CPUs with limit 0 give 1. Zero CPUs would give 0;
  // optimal_onnx_threads() avoids that because logical_cpu_count() is at least 1.
  return std::min<std::uint64_t>({logical_cpus, std::max<std::uint64_t>(thread_limit, 1), 4});
}

HalProbeStatus HalProbeStatus::default_for(std::size_t logical_cpus) {
  HalProbeStatus status;
  status.cpu_thread_limit = default_cpu_thread_limit(logical_cpus);
  status.probed_at_unix_ms = base::now_ms();
  return status;
}

HalProbeStatus HalProbeStatus::default_status() { return default_for(logical_cpu_count()); }

nlohmann::ordered_json HalProbeStatus::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  nlohmann::ordered_json out;
  out["activeLane"] = json_text(active_lane);
  nlohmann::ordered_json chain = nlohmann::ordered_json::array();
  for (HalLane lane : fallback_chain) chain.push_back(json_text(lane));
  out["fallbackChain"] = std::move(chain);
  out["degraded"] = degraded;
  out["cpuThreadLimit"] = cpu_thread_limit;
  out["lastError"] = last_error ? nlohmann::ordered_json(*last_error) : nullptr;
  out["probedAtUnixMs"] = probed_at_unix_ms;
  return out;
}

HalProbeStatus get_hal_probe_status() {
  std::shared_lock lock(store().mu);
  return store().status;
}

void set_hal_probe_status(HalProbeStatus status) {
  // Whatever time the caller put in is overwritten, so the stored stamp tells when the status was
  // set.
  status.probed_at_unix_ms = base::now_ms();
  std::unique_lock lock(store().mu);
  store().status = std::move(status);
}

HalLane active_hal_lane() {
  std::shared_lock lock(store().mu);
  return store().status.active_lane;
}

bool is_cpu_fallback_active() { return active_hal_lane() == HalLane::kCpuLimited; }

std::uint64_t cpu_fallback_thread_limit() {
  std::shared_lock lock(store().mu);
  return std::max<std::uint64_t>(store().status.cpu_thread_limit, 1);
}

std::uint64_t optimal_onnx_threads() {
  return optimal_onnx_threads_for(logical_cpu_count(), cpu_fallback_thread_limit());
}

std::size_t logical_cpu_count() {
  // Probed once and then reused, so a later change in the CPU count is not seen.
  static const std::size_t count = platform::system::LinuxSystemProbe().logical_cpu_count();
  return std::max<std::size_t>(count, 1);
}

}  // namespace zarvo::ai::hardware
