/*
 * Settles the proxy fields of a run's options by stopping at the first source that gives an
 * answer. apply_proxy_policy checks the user's choice, then the policy text read through the
 * video's source row, and goes on to the file itself when neither decides. In that last case the
 * codec and frame size from the probe feed a recommendation that joins storage class, benchmark
 * and heuristics into one plan. Failures on the way turn into empty optionals or zero sizes, so
 * the later steps run with fewer facts instead of stopping.
 */
#include "ingestion/jobs/proxy_policy.h"


#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "db/records/library_reads.h"
#include "media/av_input.h"

namespace zarvo::ingestion::jobs {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = "zarvo::ingestion::jobs::proxy_policy";

// A failed query, no matching row and a NULL column all come back as nullopt, so the caller treats
// each of them as a source without a fixed policy.
std::optional<std::string> read_source_policy(const db::DbPool& pool, std::string_view video_id) {
  db::DbPool copy = pool;
  // The {videos} placeholder is not SQL; it has to be resolved into a real relation before the
  // text is run, while the video id stays a bound parameter.
  const std::string query = db::resolve_videos_read_query(
      copy, "SELECT s.proxy_policy FROM sources s JOIN {videos} v ON v.source_id = s.id WHERE v.id = ?");
  auto row = copy.fetch_optional(query, video_id);
  // The outer test catches a failed query, the inner one a query that worked but found no row.
  if (!row || !*row) return std::nullopt;
  auto value = (*row)->get<std::optional<std::string>>(0);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

// The first video stream's codec and size, read in process (what ffprobe's
// "stream=codec_type,width,height,codec_name" gives, without a child).
// Only a regular file is opened, and the open is bounded (open_local_media):
// a FIFO or a file that never finishes opening cannot hold an ingest thread.
ProxyProbeFacts probe_proxy_recommendation_metadata(const fs::path& path) {
  auto input = media::open_local_media(path.string(), "proxy recommendation probe could not read the video");
  if (!input) {
    ZARVO_WARN(kLog, "{}, using heuristics only", input.error().message());
    return {};
  }
  const AVStream* video = media::first_video_stream(**input);
  // A file without a video stream, such as plain audio, gives the same empty facts as one that
  // could not be opened: 0 x 0 and no codec.
  if (video == nullptr) return {};
  const AVCodecParameters& stream = *video->codecpar;
  ProxyProbeFacts facts;
  // FFmpeg keeps dimensions as signed ints. Without the check a value of -1 would turn into
  // 4294967295 in the unsigned field; here it becomes 0, the same as an unset size.
  facts.width = stream.width > 0 ? static_cast<std::uint32_t>(stream.width) : 0;
  facts.height = stream.height > 0 ? static_cast<std::uint32_t>(stream.height) : 0;
  // For AV_CODEC_ID_NONE avcodec_get_name would return the text "none", which would look like a
  // real codec name, so the field stays empty.
  if (stream.codec_id != AV_CODEC_ID_NONE) facts.codec_name = avcodec_get_name(stream.codec_id);
  return facts;
}

std::optional<storage::StorageBenchmarkResult> benchmark_storage_with_timeout(
    const fs::path& path, const ProxyPolicyServices& services) {
  const Result<storage::StorageBenchmarkResult> outcome = services.benchmark(path);
  if (!outcome) {
    ZARVO_WARN(kLog, "Storage benchmark failed: {}, using heuristics only",
               outcome.error().message());
    return std::nullopt;
  }
  // An incomplete run still arrives as a successful Result, so it needs its own test; otherwise
  // speeds from a cut-off measurement would reach the heuristics as if they were final.
  if (outcome->incomplete) {
    ZARVO_WARN(kLog, "Storage benchmark timed out, using heuristics only");
    return std::nullopt;
  }
  ZARVO_DEBUG(kLog, "Benchmark results: {:.1f} MB/s sequential, {:.1f} ms random seek",
              outcome->read_speed_mbps, outcome->avg_latency_ms);
  return *outcome;
}

ProxyRecommendation recommend_proxy_plan_with_gpu(const fs::path& path,
                                                  const std::optional<std::string>& codec_name,
                                                  std::uint32_t width, std::uint32_t height,
                                                  bool gpu, const ProxyPolicyServices& services) {
  ZARVO_INFO(kLog, "Analyzing proxy recommendation for path: {} (GPU: {})", path.string(), gpu);
  ProxyRecommendation plan;
  plan.storage_class = services.storage_class(path);
  ZARVO_DEBUG(kLog, "Detected storage class: {}", storage::storage_class_name(plan.storage_class));
  // Runs before the two decisions below because both read plan.benchmark; an empty one leaves them
  // the storage class and their other arguments.
  plan.benchmark = benchmark_storage_with_timeout(path, services);
  storage::ProxyDecision decision =
      storage::apply_proxy_heuristics(plan.storage_class, width, height, codec_name, plan.benchmark);
  plan.polc_mode = storage::determine_polc_mode(plan.storage_class, plan.benchmark, gpu);
  plan.reasons = std::move(decision.reasons);
  // The mode adds its explanations after the proxy reasons but has no say in plan.recommended. A
  // plan can therefore carry scene detection reasons while recommending no proxy.
  if (plan.polc_mode) {
    switch (*plan.polc_mode) {
      case storage::PolcMode::Disabled:
        break;
      case storage::PolcMode::CompressedDomain:
        plan.reasons.push_back("Fast scene detection using compressed domain analysis");
        plan.reasons.push_back("Optimized for slow storage performance");
        break;
      case storage::PolcMode::CompressedDomainWithGpu:
        plan.reasons.push_back("Fast scene detection with GPU quality refinement");
        plan.reasons.push_back("Optimized for slow storage with quality assurance");
        break;
      case storage::PolcMode::GpuOnly:
        plan.reasons.push_back("GPU-accelerated scene detection enabled");
        break;
    }
    ZARVO_INFO(kLog, "POLC mode activated: {}", storage::polc_mode_name(*plan.polc_mode));
  }
  // Both flags come from the heuristics' verdict, so in plans built here they are equal.
  plan.recommended = decision.recommend;
  plan.checked_by_default = decision.recommend;
  ZARVO_INFO(kLog, "Proxy recommendation: recommended={}, checked_by_default={}, polc_mode={}",
             plan.recommended, plan.checked_by_default,
             plan.polc_mode ? fmt::format("Some({})", storage::polc_mode_name(*plan.polc_mode))
                            : std::string("None"));
  return plan;
}

ProxyRecommendation recommend_proxy_plan(const fs::path& path,
                                         const std::optional<std::string>& codec_name,
                                         std::uint32_t width, std::uint32_t height,
                                         const ProxyPolicyServices& services) {
  // Passes gpu as false, so the mode is chosen as for a machine without GPU help; callers that
  // want it considered use the longer function.
  return recommend_proxy_plan_with_gpu(path, codec_name, width, height, false, services);
}

records::IngestionOptions apply_proxy_policy(const db::DbPool& pool, records::IngestionOptions options,
                                           const fs::path& file_path, std::string_view video_id,
                                           const ProxyPolicyServices& services) {
  // This test comes before the database read and the benchmark, so an explicit choice costs no I/O
  // and neither use_proxy nor the profile is touched.
  if (options.use_proxy_user_set) return options;
  const std::optional<std::string> policy = read_source_policy(pool, video_id);
  // Comparing an empty optional with a string gives false, so a missing policy falls through every
  // branch to the recommendation. So does unlisted text, and the match is case sensitive:
  // "Balanced" is not "balanced".
  if (policy == "off" || policy == "never") {
    options.use_proxy = false;
    // Clearing the profile keeps a disabled proxy from carrying a profile set earlier in the
    // options.
    options.proxy_profile.reset();
    ZARVO_DEBUG(kLog, "[Proxy] Source policy is 'never'/'off', disabling proxy");
    return options;
  }
  if (policy == "always") {
    options.use_proxy = true;
    options.proxy_profile = "balanced";
    ZARVO_DEBUG(kLog, "[Proxy] Source policy is 'always', enabling proxy with balanced profile");
    return options;
  }
  if (policy == "faster" || policy == "balanced" || policy == "higher_quality") {
    options.use_proxy = true;
    // These three policy values double as profile names, so the text is copied unchanged. A new
    // profile needs adding to the condition above before a source can select it.
    options.proxy_profile = *policy;
    ZARVO_DEBUG(kLog, "[Proxy] Source policy is '{}', enabling proxy with profile", *policy);
    return options;
  }
  const ProxyProbeFacts facts = services.probe ? services.probe(file_path)
                                               : probe_proxy_recommendation_metadata(file_path);
  const ProxyRecommendation plan =
      recommend_proxy_plan(file_path, facts.codec_name, facts.width, facts.height, services);
  // The recommendation can switch the proxy on but not off: without one, use_proxy and the profile
  // leave as they came in.
  if (plan.recommended) {
    std::vector<std::string> quoted;
    for (const auto& reason : plan.reasons) quoted.push_back(fmt::format("\"{}\"", reason));
    ZARVO_INFO(kLog, "[Proxy] Smart recommendation: enabling proxy for {} (reasons: [{}])",
               file_path.string(), fmt::join(quoted, ", "));
    options.use_proxy = true;
    // Unlike the "always" policy, which overwrites the profile, a recommendation keeps one that is
    // already set and fills in "balanced" only when there is none.
    if (!options.proxy_profile) options.proxy_profile = "balanced";
  }
  return options;
}

}  // namespace zarvo::ingestion::jobs
