// The hand-over between the job queue and whatever executes a job: what a
// job needs (work order), what a worker offers (profile), and the check and
// path rewrite that bind the two.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/ingestion_options.h"
#include "records/job_spec.h"
#include "records/result_bundle.h"

namespace zarvo::records {

struct WorkerCapabilitySet {
  std::string os;    // blank: any
  std::string arch;  // blank: any
  std::vector<std::string> engines;  // "*" stands for every engine
  std::uint32_t cpu_threads = 0;
  std::uint32_t gpu_slots = 0;
  std::uint32_t memory_capacity = 0;  // 0 as a requirement: none

  // Whether `worker` offers everything `required` asks for.
  static bool supports(const WorkerCapabilitySet& worker, const WorkerCapabilitySet& required);
  friend bool operator==(const WorkerCapabilitySet&, const WorkerCapabilitySet&) = default;
};

inline constexpr std::uint32_t kUnlimitedMemoryCapacity = 4294967295u;

struct ModelRequirement {
  std::optional<double> size_mb;
  std::string capability;  // engine name
  std::optional<std::string> model_id;
  std::optional<std::string> extra_text;
  std::optional<std::string> sha256;
  std::optional<std::string> download_url;
  bool required = true;
  friend bool operator==(const ModelRequirement&, const ModelRequirement&) = default;
};

struct ModelRequirementManifest {
  std::vector<ModelRequirement> models;
  friend bool operator==(const ModelRequirementManifest&, const ModelRequirementManifest&) = default;
};

struct WorkerModelInventoryEntry {
  std::optional<double> size_mb;
  std::string capability;
  std::optional<std::string> model_id;
  std::optional<std::string> extra_text;
  std::optional<std::string> sha256;
  std::optional<std::string> download_url;
  std::optional<std::string> inventory_note;
  bool unusable = false;
};

struct ModelProvisioningPolicy {
  std::vector<std::string> allowed_model_sources;
  bool allow_worker_downloads = false;

  // One allowed source: the model hub's host name (a setting of the caller).
  static ModelProvisioningPolicy with_hub_host(std::string hub_host);
};

struct SharedPathMapping {
  std::string local_prefix;
  std::string worker_prefix;
};

enum class WorkerKind : std::uint8_t { kLocal = 0, kLan = 1, kCloud = 2 };

struct ExternalWorkerProfile {
  std::string worker_id;
  WorkerCapabilitySet capabilities;  // totals
  std::vector<WorkerModelInventoryEntry> model_inventory;
  ModelProvisioningPolicy provisioning;
  std::vector<SharedPathMapping> shared_path_mappings;
  std::uint32_t active_jobs = 0;
  std::uint32_t cpu_threads_in_use = 0;
  std::uint32_t gpu_slots_in_use = 0;
  std::uint32_t memory_in_use = 0;
  std::uint32_t max_concurrent_jobs = 1;
  WorkerKind kind = WorkerKind::kLocal;
};

enum class WorkOrderRouting : std::uint8_t { kLocalOnly = 0, kAllowLan = 1, kAllowCloud = 2 };

// The in-process worker: this host's os/arch, every engine, all threads.
WorkerCapabilitySet local_worker_capabilities();
WorkerCapabilitySet capability_requirements_for_options(const IngestionOptions& options);

// Builds the model manifest of a job's options; the model catalog lives
// above this layer, so the caller supplies it.
using ModelManifestBuilder = std::function<ModelRequirementManifest(const IngestionOptions&)>;

struct IngestionWorkOrder {
  std::string job_id;
  std::string video_id;
  MediaLocator media;
  IngestionOptions options;
  std::string reset_policy;  // "fresh" or "resume"
  WorkerCapabilitySet required_capabilities;
  ModelRequirementManifest model_manifest;
  std::int64_t requested_at_ms = 0;
  std::uint32_t order_version = 1;
  WorkOrderRouting routing_policy = WorkOrderRouting::kAllowLan;
  bool allow_lan = true;
  bool allow_cloud = false;

  // Fails only on unreadable options: "Invalid ingestion options payload: {}".
  static Result<IngestionWorkOrder> from_queue_spec(std::string_view job_id, std::string_view video_id,
                                                    const IngestionJobSpec& spec,
                                                    const ModelManifestBuilder& manifest = {});

  // Checks the order against `worker`; a LAN worker's order gets the media
  // path rewritten. The order is unchanged on failure.
  Status prepare_for_worker(const ExternalWorkerProfile& worker);
};

// Prefix rewrite between two views of a shared folder; none when no match.
std::optional<std::string> rewrite_path_prefix(std::string_view path, std::string_view from_prefix,
                                               std::string_view to_prefix);
// The longest matching local prefix wins (the later mapping on a tie).
std::optional<MediaLocator> rewrite_media_locator_for_worker(
    const MediaLocator& locator, const std::vector<SharedPathMapping>& mappings);

}  // namespace zarvo::records
