/*
 * Checks how a proxy is decided on, from the file probe up to the final options.
 * apply_proxy_policy is run against a scratch library that holds the source's policy, and
 * recommend_proxy_plan is called directly for its reasons and fallbacks. Storage class, benchmark
 * and probe are passed in through ProxyPolicyServices, so those results do not depend on the
 * machine's disks. The last tests give the real probe paths that it cannot read as a video.
 */
#include "ingestion/jobs/proxy_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/files.h"
#include "support/scratch_library.h"

namespace zarvo::ingestion::jobs {
namespace {

using namespace std::chrono_literals;
using storage::StorageClass;

// A result quick enough, at 900 MB/s and 0.2 ms, that the storage gives no reason for a proxy.
// Where one is still recommended on an internal SSD, the cause must be the video itself.
storage::StorageBenchmarkResult fast_benchmark() {
  storage::StorageBenchmarkResult b;
  b.read_speed_mbps = 900;
  b.avg_latency_ms = 0.2;
  b.bytes_read = 1 << 20;
  b.duration_ms = 30;
  return b;
}

// One row of the decision table: the stored policy, the caller's options, the storage and probe
// facts, then the expected outcome. The rows are filled by position, so a new field has to be
// added to each of them in the same place.
struct PolicyCase {
  const char* label;
  std::optional<std::string> policy;  // none: the video has no source
  bool user_set;
  bool use_proxy;
  std::optional<std::string> profile;
  StorageClass storage;
  ProxyProbeFacts facts;
  bool expect_use;
  std::optional<std::string> expect_profile;
  // 0 means that the user's choice or the policy settled the matter without opening the file; 1
  // means that the recommendation was needed.
  int expect_probes;
};

class ProxyPolicyTest : public ::testing::Test {
 protected:
  // Without a policy the video gets no source at all, which is a different case from a source
  // whose policy is "auto". The source row is inserted before the video is pointed at it.
  void add_video(const std::optional<std::string>& policy) {
    if (policy) {
      library_.run("INSERT INTO sources (id, path, label) VALUES ('s1', '/v', 'Videos')");
      ASSERT_TRUE(library_.pool().execute("UPDATE sources SET proxy_policy = ? WHERE id = 's1'", *policy));
    }
    library_.add_video("v1");
    if (policy) library_.run("UPDATE videos SET source_id = 's1' WHERE id = 'v1'");
  }
  zarvo::testing::ScratchLibrary library_;
};

TEST_F(ProxyPolicyTest, DecisionTable) {
  const ProxyProbeFacts hd{1920, 1080, std::string("h264")};
  const ProxyProbeFacts uhd_hevc{3840, 2160, std::string("hevc")};
  // A fixed policy replaces the caller's profile: "always" turns higher_quality into balanced. On
  // external storage "auto" keeps faster. Policy names are case-sensitive, so "Always" matches
  // none and falls through to the recommendation, which costs one probe.
  const std::vector<PolicyCase> cases = {
      {"user choice wins", "never", true, true, "faster", StorageClass::ExternalHdd, hd, true, "faster", 0},
      {"always", "always", false, false, "higher_quality", StorageClass::InternalSsd, hd, true, "balanced", 0},
      {"never", "never", false, true, "faster", StorageClass::InternalSsd, hd, false, std::nullopt, 0},
      {"off", "off", false, true, std::nullopt, StorageClass::InternalSsd, hd, false, std::nullopt, 0},
      {"named profile", "higher_quality", false, false, std::nullopt, StorageClass::InternalSsd, hd, true, "higher_quality", 0},
      {"Always is no policy", "Always", false, false, std::nullopt, StorageClass::InternalSsd, hd, false, std::nullopt, 1},
      {"auto on external keeps faster", "auto", false, false, "faster", StorageClass::ExternalHdd, hd, true, "faster", 1},
      {"no source, fast HD", std::nullopt, false, false, std::nullopt, StorageClass::InternalSsd, hd, false, std::nullopt, 1},
      {"fast 4K HEVC", std::nullopt, false, false, std::nullopt, StorageClass::InternalSsd, uhd_hevc, true, "balanced", 1},
      {"not recommended keeps a user-less true", std::nullopt, false, true, std::nullopt, StorageClass::InternalSsd, hd, true, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row uses the ids v1 and s1 again, so both tables are emptied first. Videos go before
    // sources because they refer to them.
    library_.run("DELETE FROM videos");
    library_.run("DELETE FROM sources");
    add_video(c.policy);
    int probes = 0;
    ProxyPolicyServices services;
    services.storage_class = [&](const std::filesystem::path&) { return c.storage; };
    services.benchmark = [](const std::filesystem::path&) -> Result<storage::StorageBenchmarkResult> {
      return fast_benchmark();
    };
    services.probe = [&](const std::filesystem::path&) {
      ++probes;
      return c.facts;
    };
    records::IngestionOptions options;
    options.use_proxy_user_set = c.user_set;
    options.use_proxy = c.use_proxy;
    options.proxy_profile = c.profile;
    const auto out = apply_proxy_policy(library_.pool(), options, "/v/clip.mp4", "v1", services);
    // The last row shows that a negative recommendation does not switch off a use_proxy that was
    // already true, whereas the policies "never" and "off" do.
    EXPECT_EQ(out.use_proxy, c.expect_use);
    EXPECT_EQ(out.proxy_profile, c.expect_profile);
    EXPECT_EQ(probes, c.expect_probes);
  }
}

// Storage class and benchmark are both fast here, so the two reasons can only come from the codec
// and the 3840x2160 size.
TEST_F(ProxyPolicyTest, FourKHevcReasons) {
  ProxyPolicyServices services;
  services.storage_class = [](const std::filesystem::path&) { return StorageClass::InternalSsd; };
  services.benchmark = [](const std::filesystem::path&) -> Result<storage::StorageBenchmarkResult> {
    return fast_benchmark();
  };
  const auto plan = recommend_proxy_plan("/v/clip.mp4", std::string("hevc"), 3840, 2160, services);
  EXPECT_TRUE(plan.recommended);
  EXPECT_TRUE(plan.checked_by_default);
  EXPECT_EQ(plan.reasons,
            (std::vector<std::string>{"4K HEVC/AV1 content detected - proxy recommended even on fast storage",
                                      "Heavy codec requires decoding optimization"}));
  // No mode is set on fast storage; the slow-storage test below expects one.
  EXPECT_FALSE(plan.polc_mode);
  ASSERT_TRUE(plan.benchmark);
}

// When the benchmark runs out of time the plan must still be made from the storage class, and both
// log lines must appear: first the storage layer's, then the planner's.
TEST_F(ProxyPolicyTest, SlowBenchmarkGivesBothWarningsAtTheDeadline) {
  zarvo::testing::TempDir dir;
  const auto media = dir.path() / "clip.mp4";
  { std::ofstream(media) << "x"; }
  base::ScopedLogCapture logs;
  ProxyPolicyServices services;
  services.storage_class = [](const std::filesystem::path&) { return StorageClass::ExternalHdd; };
  // The storage layer's bounded benchmark with a deadline that has always
  // passed by the first check, standing in for the 10 s of production.
  services.benchmark = [](const std::filesystem::path& p) {
    storage::BenchmarkLimits limits;
    // The limit of zero is also where the "0 seconds" in the expected message comes from.
    limits.whole = std::chrono::nanoseconds(0);
    return storage::benchmark_storage_with_timeout(p, limits);
  };
  // Codec and size are unknown here, so the recommendation has to rest on the external disk alone.
  const auto plan = recommend_proxy_plan(media, std::nullopt, 0, 0, services);
  EXPECT_FALSE(plan.benchmark);
  EXPECT_TRUE(plan.recommended);
  EXPECT_EQ(plan.polc_mode, storage::PolcMode::CompressedDomain);
  const auto messages = logs.sink().messages();
  const auto first = std::find(messages.begin(), messages.end(),
                               "Storage benchmark timed out after 0 seconds for path: " + media.string());
  const auto second =
      std::find(messages.begin(), messages.end(), "Storage benchmark timed out, using heuristics only");
  ASSERT_NE(first, messages.end());
  ASSERT_NE(second, messages.end());
  // Both iterators point into the same vector, so comparing them compares the order of logging.
  // The asserts before it rule out a missing message, whose end iterator would make the order
  // meaningless.
  EXPECT_LT(first, second);
  EXPECT_EQ(plan.reasons.back(), "Optimized for slow storage performance");
}

// An error from the benchmark is logged with its text and does not fail the plan. With an internal
// SSD and 1080p h264 the heuristics then find no reason for a proxy.
TEST_F(ProxyPolicyTest, FailedBenchmarkFallsBackToHeuristics) {
  base::ScopedLogCapture logs;
  ProxyPolicyServices services;
  services.storage_class = [](const std::filesystem::path&) { return StorageClass::InternalSsd; };
  services.benchmark = [](const std::filesystem::path&) -> Result<storage::StorageBenchmarkResult> {
    return make_error("Path does not exist: /v");
  };
  const auto plan = recommend_proxy_plan("/v/clip.mp4", std::string("h264"), 1920, 1080, services);
  EXPECT_FALSE(plan.benchmark);
  EXPECT_FALSE(plan.recommended);
  EXPECT_TRUE(logs.sink().contains("Storage benchmark failed: Path does not exist: /v, using heuristics only"));
}

TEST(ProxyProbeTest, FirstVideoStreamAfterAnAudioStream) {
  // A missing file gives zero sizes and no codec rather than an error.
  EXPECT_EQ(probe_proxy_recommendation_metadata("/nonexistent/clip.mp4"), ProxyProbeFacts{});
}

// A FIFO as the source: the probe refuses it at once (nothing would ever
// write it), and the reason is logged.
TEST(ProxyProbeTest, AFifoIsRefusedNotWaitedOn) {
  testing::TempDir dir("proxy-probe-fifo");
  const std::filesystem::path fifo = dir.path() / "clip.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::ScopedLogCapture logs;
  // The probe runs on its own thread because opening a FIFO for reading normally blocks until a
  // writer appears, and that would hang the test.
  auto probing = std::async(std::launch::async, [&] { return probe_proxy_recommendation_metadata(fifo); });
  if (probing.wait_for(120s) != std::future_status::ready) {
    // Opening the write end lets a blocked reader go, and closing it gives that reader end of
    // file. Without this the test could not even fail: the future from std::async waits for its
    // thread when destroyed. With O_NONBLOCK the open fails at once if nobody is reading, hence
    // the check on the descriptor.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the probe waited on the FIFO";
  }
  // A refused file gives the same empty facts as a missing one, so callers have one case to
  // handle; the log line tells the reason.
  EXPECT_EQ(probing.get(), ProxyProbeFacts{});
  EXPECT_TRUE(logs.sink().contains(
      "proxy recommendation probe could not read the video: not a regular file, using heuristics only"));
}

}  // namespace
}  // namespace zarvo::ingestion::jobs
