// The decisions the proxy plan takes from a storage class and an optional
// benchmark: whether to use compressed-domain processing, and whether a proxy
// copy is recommended (with the reasons shown to the user).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_benchmark.h"
#include "storage/storage_class.h"

namespace zarvo::storage {

enum class PolcMode {
  Disabled,
  CompressedDomain,
  CompressedDomainWithGpu,
  GpuOnly,
};

std::string_view polc_mode_name(PolcMode mode);

struct ProxyDecision {
  bool recommend = false;
  std::vector<std::string> reasons;  // in the order they were found
  bool operator==(const ProxyDecision&) const = default;
};

// Slow storage: sequential read below 220 MiB/s or mean probe above 10 ms.
inline constexpr double kSlowReadMbps = 220.0;
inline constexpr double kSlowLatencyMs = 10.0;
// 3840 x 2160 pixels or more counts as 4K.
inline constexpr uint64_t k4kPixelCount = 8'294'400;

bool is_slow_storage(const StorageBenchmark& benchmark);

// The compressed-domain mode for this storage, or none when not needed.
// Produces only CompressedDomain and CompressedDomainWithGpu.
std::optional<PolcMode> determine_polc_mode(StorageClass storage_class,
                                            const std::optional<StorageBenchmark>& benchmark,
                                            bool gpu_available);

ProxyDecision apply_proxy_heuristics(StorageClass storage_class, uint32_t width, uint32_t height,
                                     const std::optional<std::string>& codec,
                                     const std::optional<StorageBenchmark>& benchmark);

}  // namespace zarvo::storage
