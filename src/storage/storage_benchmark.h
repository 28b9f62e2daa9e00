// A short read benchmark of the storage a media path lives on: 20 MiB written
// to a temporary file beside it, read back sequentially, then ten random probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace zarvo::storage {

struct StorageBenchmark {
  double read_speed_mbps = 0.0;  // MiB per second of the sequential phase
  double avg_latency_ms = 0.0;   // mean time of one seek plus 4 KiB read
  uint64_t bytes_read = 0;       // bytes read in the sequential phase
  uint64_t duration_ms = 0;      // whole benchmark, truncated
  bool incomplete = false;       // numbers are the fixed fallback values
  bool operator==(const StorageBenchmark&) const = default;
};

// The name other subsystems know the result by.
using StorageBenchmarkResult = StorageBenchmark;

// The time limits of a benchmark; fixed in production, shortened by tests.
struct BenchmarkLimits {
  std::chrono::nanoseconds sequential_read = std::chrono::seconds(2);
  std::chrono::nanoseconds whole = std::chrono::seconds(10);
};

inline constexpr uint64_t kBenchmarkBlockBytes = 1'048'576;
inline constexpr int kBenchmarkBlocks = 20;
inline constexpr int kLatencyProbes = 10;
inline constexpr uint64_t kLatencyProbeBytes = 4096;

// The result of a benchmark that could not finish: zero speed, the largest
// finite latency, so every decision treats the storage as slow.
StorageBenchmark incomplete_benchmark(uint64_t bytes_read, uint64_t duration_ms);

// Runs the benchmark on the storage of `path` (a file: its folder; a folder:
// itself). Blocks. Fails with "Path does not exist: {}" for a missing path and
// with the system's error when seeking the temporary file fails; a temporary
// file that cannot be made or written, or a slow read phase, give an
// incomplete result instead.
Result<StorageBenchmark> benchmark_storage(const std::filesystem::path& path,
                                           const BenchmarkLimits& limits = {});

// benchmark_storage bounded by the whole-benchmark limit: on expiry the run is
// abandoned (it removes its temporary file as it stops) and an incomplete
// result with duration_ms of the limit is returned as a success.
Result<StorageBenchmark> benchmark_storage_with_timeout(const std::filesystem::path& path,
                                                        const BenchmarkLimits& limits = {});

}  // namespace zarvo::storage
