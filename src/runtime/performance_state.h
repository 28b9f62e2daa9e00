// The process-wide performance state: preset or custom mode, the preset
// profile and the user's custom limits, each readable from any thread.
#pragma once

#include <cstdint>

#include "records/performance_profile.h"

namespace zarvo::runtime {

using PerformanceProfile = records::PerformanceProfile;

// Readers only tell kPreset from everything else, which counts as custom.
enum class PerformanceMode : std::uint8_t { kPreset = 0, kCustom = 1 };

// The user's individual limits; the values below are the start values.
struct CustomPerformanceSettings {
  std::uint32_t parallel_jobs_cap = 2;
  std::uint32_t sidecar_ctx_cap = 3072;
  std::uint32_t sidecar_parallel_cap = 1;
  std::uint32_t sidecar_batch_cap = 512;
  std::uint32_t sidecar_cache_ram_mb_cap = 768;
  std::uint32_t llm_idle_timeout_secs = 180;
  std::uint32_t transcription_idle_timeout_secs = 240;
  std::uint32_t other_idle_timeout_secs = 120;
  std::uint32_t vram_pressure_percent = 20;
  std::uint32_t base_idle_timeout_secs = 300;
  bool cap_sidecar_ctx = false;
  bool cap_sidecar_parallel = false;
  bool cap_sidecar_batch = false;
  bool cap_sidecar_cache_ram = false;
  bool per_engine_timeouts = true;
  bool pressure_fallback = true;

  bool any_sidecar_cap() const {
    return cap_sidecar_ctx || cap_sidecar_parallel || cap_sidecar_batch || cap_sidecar_cache_ram;
  }
  friend bool operator==(const CustomPerformanceSettings&,
                         const CustomPerformanceSettings&) = default;
};

// Copies of the current values (each under its own read lock).
PerformanceMode get_performance_mode();
PerformanceProfile get_performance_profile();
CustomPerformanceSettings get_custom_performance_settings();

// Writers replace a value whole under its write lock.
void set_performance_mode(PerformanceMode mode);
void set_performance_profile(PerformanceProfile profile);
void set_custom_performance_settings(const CustomPerformanceSettings& settings);

}  // namespace zarvo::runtime
