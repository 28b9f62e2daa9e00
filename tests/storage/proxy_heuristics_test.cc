/*
 * Checks, row by row, when storage speed and type switch on a POLC mode and when they lead to a
 * proxy recommendation. Both decisions take a storage class and an optional benchmark; the POLC
 * choice adds whether a GPU is present, and the proxy choice adds frame size and codec. The tables
 * draw on the same helper-built benchmarks, and each loop labels its row so that a failure names
 * the case. POLC rows also compare the logged text, while proxy rows compare the reasons given to
 * the user.
 */
#include "storage/proxy_heuristics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace zarvo::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Either value alone can make storage slow: bench(100.0, 1.0) fails on speed and bench(900.0,
// 10.5) on latency. The limits themselves still pass, as the row with 220.0 MB/s and 10.0 ms
// shows.
StorageBenchmark bench(double mbps, double latency_ms, bool incomplete = false) {
  StorageBenchmark b;
  b.read_speed_mbps = mbps;
  b.avg_latency_ms = latency_ms;
  b.incomplete = incomplete;
  return b;
}

const StorageBenchmark kFast = bench(500.0, 1.0);
const StorageBenchmark kSlow = bench(100.0, 1.0);

struct PolcCase {
  const char* label;
  StorageClass storage;
  std::optional<StorageBenchmark> benchmark;
  bool gpu;
  // No value means that POLC stays off, which is a normal decision and not an error.
  std::optional<PolcMode> expected;
  const char* log_line;  // nullptr: nothing logged
};

// A missing benchmark counts against external, NAS and network storage but not against an internal
// SSD. With a GPU present, an incomplete benchmark still gives plain CompressedDomain on an
// external disk, while on an internal SSD it gives CompressedDomainWithGpu. Unknown storage gets
// POLC even with a fast benchmark.
TEST(PolcModeTest, DecisionTable) {
  const PolcCase cases[] = {
      {"external, no bench, gpu", StorageClass::ExternalHdd, std::nullopt, true,
       PolcMode::CompressedDomainWithGpu,
       "No benchmark available for external storage, using conservative POLC"},
      {"nas, no bench, no gpu", StorageClass::Nas, std::nullopt, false, PolcMode::CompressedDomain,
       "No benchmark available for external storage, using conservative POLC"},
      {"share, slow, gpu", StorageClass::NetworkShare, kSlow, true,
       PolcMode::CompressedDomainWithGpu, "Activating POLC with GPU refinement for slow storage"},
      {"external, slow, no gpu", StorageClass::ExternalHdd, kSlow, false,
       PolcMode::CompressedDomain, "Activating POLC compressed-domain only for slow storage"},
      {"external, incomplete, gpu", StorageClass::ExternalHdd, incomplete_benchmark(5, 2000), true,
       PolcMode::CompressedDomain, "Activating POLC compressed-domain only for slow storage"},
      {"external, high latency", StorageClass::ExternalHdd, bench(900.0, 10.5), false,
       PolcMode::CompressedDomain, "Activating POLC compressed-domain only for slow storage"},
      {"external, fast", StorageClass::ExternalHdd, kFast, true, std::nullopt,
       "External storage performance adequate, POLC not needed"},
      {"external, exactly at limits", StorageClass::Nas, bench(220.0, 10.0), true, std::nullopt,
       "External storage performance adequate, POLC not needed"},
      {"ssd, no bench", StorageClass::InternalSsd, std::nullopt, true, std::nullopt, nullptr},
      {"ssd, fast", StorageClass::InternalSsd, kFast, true, std::nullopt, nullptr},
      {"ssd, slow, gpu", StorageClass::InternalSsd, kSlow, true, PolcMode::CompressedDomainWithGpu,
       "Internal SSD performance below threshold, activating POLC"},
      {"ssd, incomplete, gpu", StorageClass::InternalSsd, incomplete_benchmark(0, 0), true,
       PolcMode::CompressedDomainWithGpu,
       "Internal SSD performance below threshold, activating POLC"},
      {"unknown, fast, no gpu", StorageClass::Unknown, kFast, false, PolcMode::CompressedDomain,
       "Unknown storage type, enabling POLC as safety measure"},
      {"unknown, none, gpu", StorageClass::Unknown, std::nullopt, true,
       PolcMode::CompressedDomainWithGpu, "Unknown storage type, enabling POLC as safety measure"},
  };
  for (const PolcCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The capture must exist before the call, and a new one for each row keeps the messages of
    // earlier rows out of the comparison.
    base::ScopedLogCapture capture;
    EXPECT_EQ(determine_polc_mode(c.storage, c.benchmark, c.gpu), c.expected);
    if (c.log_line) {
      // ElementsAre with one argument also fails on a second message, so each decision that logs
      // must log exactly once.
      EXPECT_THAT(capture.sink().messages(), ElementsAre(c.log_line));
    } else {
      EXPECT_THAT(capture.sink().messages(), IsEmpty());
    }
  }
}

struct ProxyCase {
  const char* label;
  StorageClass storage;
  // The 4K limit is on the product, not on either side: 3840 x 2160 is 8294400 pixels and counts
  // as 4K, while 8294399 x 1 is one pixel short and does not, however wide it is.
  uint32_t width, height;
  std::optional<std::string> codec;
  std::optional<StorageBenchmark> benchmark;
  ProxyDecision expected;
};

// The reasons are user-visible text compared in full, so a change of wording in the heuristics
// must be repeated here.
constexpr const char* kExternal1 = "External storage detected - proxy recommended for faster editing";
constexpr const char* kExternal2 = "Slow storage access will impact playback performance";
constexpr const char* kHeavy1 = "4K HEVC/AV1 content detected - proxy recommended even on fast storage";
constexpr const char* kHeavy2 = "Heavy codec requires decoding optimization";
constexpr const char* k4k = "4K resolution detected - proxy recommended for smooth editing";
constexpr const char* kProres = "ProRes codec detected - proxy recommended for better performance";
constexpr const char* kUnknown = "Unknown storage type - proxy recommended for safety";

// Reasons add up only in part. A NAS with 4K HEVC gets the external pair followed by the heavy
// codec pair, but external storage hides the plain 4K and ProRes reasons, and 4K hides the ProRes
// reason on an SSD. Codec names match without regard to case, and "H265" counts as HEVC.
TEST(ProxyHeuristicsTest, DecisionTable) {
  const ProxyCase cases[] = {
      {"ssd hd h264 no bench", StorageClass::InternalSsd, 1920, 1080, "h264", std::nullopt,
       {false, {}}},
      {"ssd 4k hevc fast", StorageClass::InternalSsd, 3840, 2160, "HEVC", kFast,
       {true, {kHeavy1, kHeavy2}}},
      {"ssd 4k av1 via h265 alias", StorageClass::InternalSsd, 4096, 2160, "H265", std::nullopt,
       {true, {kHeavy1, kHeavy2}}},
      {"ssd 4k prores fast", StorageClass::InternalSsd, 3840, 2160, "prores_ks", kFast,
       {true, {k4k}}},
      {"ssd hd prores", StorageClass::InternalSsd, 1920, 1080, "ProRes 422", std::nullopt,
       {true, {kProres}}},
      {"external 4k h264", StorageClass::ExternalHdd, 3840, 2160, "h264", std::nullopt,
       {true, {kExternal1, kExternal2}}},
      {"nas 4k hevc", StorageClass::Nas, 3840, 2160, "hevc", std::nullopt,
       {true, {kExternal1, kExternal2, kHeavy1, kHeavy2}}},
      {"external hd prores", StorageClass::NetworkShare, 1280, 720, "prores", std::nullopt,
       {true, {kExternal1, kExternal2}}},
      {"unknown", StorageClass::Unknown, 640, 480, std::nullopt, std::nullopt, {true, {kUnknown}}},
      {"ssd slow", StorageClass::InternalSsd, 640, 480, std::nullopt, bench(123.45, 12.26),
       {true,
        {"Storage performance below threshold - proxy recommended",
         "Sequential read: 123.5 MB/s, Random seek: 12.3 ms"}}},
      {"ssd 4k no codec", StorageClass::InternalSsd, 3840, 2160, std::nullopt, std::nullopt,
       {true, {k4k}}},
      {"ssd just below 4k", StorageClass::InternalSsd, 8294399, 1, "hevc", std::nullopt,
       {false, {}}},
      {"huge dimensions do not overflow", StorageClass::InternalSsd, 70000, 70000, "h264",
       std::nullopt, {true, {k4k}}},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(apply_proxy_heuristics(c.storage, c.width, c.height, c.codec, c.benchmark),
              c.expected);
  }
}

TEST(ProxyHeuristicsTest, IncompleteBenchmarkIsSlowEverywhere) {
  StorageBenchmark b = incomplete_benchmark(0, 10000);
  EXPECT_TRUE(is_slow_storage(b));
  ProxyDecision d = apply_proxy_heuristics(StorageClass::InternalSsd, 640, 480, std::nullopt, b);
  // This has to stop the test on a mismatch, because the next line indexes the second reason.
  ASSERT_EQ(d.reasons.size(), 2u);
  // The latency of an incomplete run starts with the digits of the largest double, about
  // 1.797693e308. Only the prefix is compared, since the number printed in full has over 300
  // digits.
  EXPECT_THAT(d.reasons[1], ::testing::StartsWith("Sequential read: 0.0 MB/s, Random seek: 1797693"));
}

// Names repeat the spelling of the enumerators. GpuOnly is checked here because no row of the POLC
// table yields it.
TEST(ProxyHeuristicsTest, Names) {
  EXPECT_EQ(polc_mode_name(PolcMode::CompressedDomainWithGpu), "CompressedDomainWithGpu");
  EXPECT_EQ(polc_mode_name(PolcMode::GpuOnly), "GpuOnly");
  EXPECT_EQ(storage_class_name(StorageClass::NetworkShare), "NetworkShare");
}

}  // namespace
}  // namespace zarvo::storage
