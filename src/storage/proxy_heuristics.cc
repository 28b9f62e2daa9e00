/*
 * Answers two separate questions from a storage class and an optional benchmark: which
 * compressed-domain mode to use, and whether to recommend a proxy copy. Both decisions share the
 * same test for slowness and the same grouping of external classes, but neither calls the other,
 * so they can disagree. External storage with a good benchmark gets no mode, yet still gets the
 * proxy recommendation. No state is kept between calls.
 */
#include "storage/proxy_heuristics.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/float_format.h"
#include "base/log.h"

namespace zarvo::storage {
namespace {

constexpr const char* kLogTarget = "app_lib::storage::proxy_policy";

bool is_external(StorageClass c) {
  return c == StorageClass::ExternalHdd || c == StorageClass::Nas ||
         c == StorageClass::NetworkShare;
}

// Picks between the two modes once a caller has decided that one is needed; the benchmark plays no
// part here.
PolcMode compressed_mode(bool gpu_available) {
  return gpu_available ? PolcMode::CompressedDomainWithGpu : PolcMode::CompressedDomain;
}

// Case-sensitive, so the caller lowers the text first and passes needles in lower case.
bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

std::string_view polc_mode_name(PolcMode mode) {
  switch (mode) {
    case PolcMode::Disabled: return "Disabled";
    case PolcMode::CompressedDomain: return "CompressedDomain";
    case PolcMode::CompressedDomainWithGpu: return "CompressedDomainWithGpu";
    case PolcMode::GpuOnly: return "GpuOnly";
  }
  // Reached only by a value that is none of the enumerators. With no default label above, a
  // compiler can still warn about a mode that has no name here.
  return "Disabled";
}

bool is_slow_storage(const StorageBenchmark& b) {
  // Both limits are strict and either one is enough: 220.0 with 10.0 ms is not slow, 219.9 with 1
  // ms is, and so is 500 with 10.1 ms.
  return b.read_speed_mbps < kSlowReadMbps || b.avg_latency_ms > kSlowLatencyMs;
}

std::optional<PolcMode> determine_polc_mode(StorageClass storage_class,
                                            const std::optional<StorageBenchmark>& benchmark,
                                            bool gpu_available) {
  // Tested before the benchmark is looked at, so even a fast result does not switch the mode off
  // for an unknown class.
  if (storage_class == StorageClass::Unknown) {
    ZARVO_DEBUG(kLogTarget, "Unknown storage type, enabling POLC as safety measure");
    return compressed_mode(gpu_available);
  }
  if (is_external(storage_class)) {
    if (!benchmark) {
      ZARVO_WARN(kLogTarget, "No benchmark available for external storage, using conservative POLC");
      return compressed_mode(gpu_available);
    }
    if (!is_slow_storage(*benchmark)) {
      ZARVO_DEBUG(kLogTarget, "External storage performance adequate, POLC not needed");
      return std::nullopt;
    }
    // A benchmark cut short says nothing reliable about the device, so the
    // GPU refinement pass (which reads more) is not added on its word.
    if (gpu_available && !benchmark->incomplete) {
      ZARVO_INFO(kLogTarget, "Activating POLC with GPU refinement for slow storage");
      return PolcMode::CompressedDomainWithGpu;
    }
    ZARVO_INFO(kLogTarget, "Activating POLC compressed-domain only for slow storage");
    return PolcMode::CompressedDomain;
  }
  // Only classes that are neither unknown nor external get here. A missing benchmark counts as
  // fast enough, the reverse of the external branch, where it turns the mode on.
  if (benchmark && is_slow_storage(*benchmark)) {
    ZARVO_INFO(kLogTarget, "Internal SSD performance below threshold, activating POLC");
    return compressed_mode(gpu_available);
  }
  return std::nullopt;
}

ProxyDecision apply_proxy_heuristics(StorageClass storage_class, uint32_t width, uint32_t height,
                                     const std::optional<std::string>& codec,
                                     const std::optional<StorageBenchmark>& benchmark) {
  ProxyDecision d;
  // Sets the flag together with the reason, so a recommendation never lacks one. The codec and
  // size tests below read the flag, so the storage reasons have to be added first.
  auto add = [&d](std::string reason) {
    d.reasons.push_back(std::move(reason));
    d.recommend = true;
  };
  if (is_external(storage_class)) {
    add("External storage detected - proxy recommended for faster editing");
    add("Slow storage access will impact playback performance");
  } else if (storage_class == StorageClass::Unknown) {
    add("Unknown storage type - proxy recommended for safety");
  } else if (benchmark && is_slow_storage(*benchmark)) {
    add("Storage performance below threshold - proxy recommended");
    add(fmt::format("Sequential read: {} MB/s, Random seek: {} ms",
                    json::fixed(benchmark->read_speed_mbps, 1),
                    json::fixed(benchmark->avg_latency_ms, 1)));
  }

  // Widened before multiplying because a 32-bit product can wrap: 65536 x 65536 would give 0. Only
  // the pixel count matters, so 2160 x 3840 qualifies as well.
  const bool is_4k = uint64_t{width} * uint64_t{height} >= k4kPixelCount;
  if (codec) {
    const std::string name = base::to_ascii_lower(*codec);
    const bool heavy = contains(name, "hevc") || contains(name, "h265") || contains(name, "av1");
    // Adds its reasons even when storage has already given some; the branches below speak only if
    // nothing has. On external storage a 4K HEVC clip collects four reasons, a 4K ProRes clip just
    // the two about storage.
    if (is_4k && heavy) {
      add("4K HEVC/AV1 content detected - proxy recommended even on fast storage");
      add("Heavy codec requires decoding optimization");
    } else if (is_4k && !d.recommend) {
      add("4K resolution detected - proxy recommended for smooth editing");
    } else if (!is_4k && !d.recommend && contains(name, "prores")) {
      add("ProRes codec detected - proxy recommended for better performance");
    }
  } else if (is_4k && !d.recommend) {
    add("4K resolution detected - proxy recommended for smooth editing");
  }
  return d;
}

}  // namespace zarvo::storage
