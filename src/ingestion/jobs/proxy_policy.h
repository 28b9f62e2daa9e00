// Whether a run works from a proxy video and with which profile: the user's
// explicit choice, else the source's fixed policy, else a recommendation
// from the file's storage, a bounded storage benchmark and its first video
// stream. Nothing is stored; the decision lives in the run's options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "records/ingestion_options.h"
#include "storage/proxy_heuristics.h"
#include "storage/storage_benchmark.h"
#include "storage/storage_class.h"

namespace zarvo::ingestion::jobs {

struct ProxyProbeFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> codec_name;
  friend bool operator==(const ProxyProbeFacts&, const ProxyProbeFacts&) = default;
};

struct ProxyRecommendation {
  bool recommended = false;
  bool checked_by_default = false;
  storage::StorageClass storage_class = storage::StorageClass::Unknown;
  std::optional<storage::PolcMode> polc_mode;
  std::vector<std::string> reasons;
  std::optional<storage::StorageBenchmarkResult> benchmark;
};

// The services the recommendation joins; the real ones by default, fakes in
// tests. The benchmark is the storage layer's bounded one: at its deadline it
// warns, abandons the run and gives an incomplete result.
struct ProxyPolicyServices {
  std::function<storage::StorageClass(const std::filesystem::path&)> storage_class =
      [](const std::filesystem::path& p) { return storage::determine_storage_class(p); };
  std::function<Result<storage::StorageBenchmarkResult>(const std::filesystem::path&)> benchmark =
      [](const std::filesystem::path& p) { return storage::benchmark_storage_with_timeout(p); };
  std::function<ProxyProbeFacts(const std::filesystem::path&)> probe;  // empty: read in process
};

ProxyProbeFacts probe_proxy_recommendation_metadata(const std::filesystem::path& path);

std::optional<storage::StorageBenchmarkResult> benchmark_storage_with_timeout(
    const std::filesystem::path& path, const ProxyPolicyServices& services);

ProxyRecommendation recommend_proxy_plan_with_gpu(const std::filesystem::path& path,
                                                  const std::optional<std::string>& codec_name,
                                                  std::uint32_t width, std::uint32_t height,
                                                  bool gpu, const ProxyPolicyServices& services);
ProxyRecommendation recommend_proxy_plan(const std::filesystem::path& path,
                                         const std::optional<std::string>& codec_name,
                                         std::uint32_t width, std::uint32_t height,
                                         const ProxyPolicyServices& services);

// Never fails: a failed query, probe or benchmark degrades to the heuristics.
records::IngestionOptions apply_proxy_policy(const db::DbPool& pool, records::IngestionOptions options,
                                           const std::filesystem::path& file_path,
                                           std::string_view video_id,
                                           const ProxyPolicyServices& services = {});

}  // namespace zarvo::ingestion::jobs
