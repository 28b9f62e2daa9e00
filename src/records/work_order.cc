/*
 * Builds a work order from a queued job, then decides whether a given worker may run it. The job's
 * options yield the required engines and resources, and a caller-supplied builder yields the
 * models. Preparation compares these needs with what the worker has free, then with its models,
 * and last with the order's routing and privacy settings. For a LAN worker the media path is also
 * translated through the worker's folder mappings, and the order's media is replaced only once
 * everything else has passed.
 */
#include "records/work_order.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/unicode.h"
#include "platform/host.h"

namespace zarvo::records {
namespace {

// A blank on either side matches, so a worker that does not state its os or arch is not turned
// away for it.
bool text_matches(const std::string& worker, const std::string& required) {
  if (base::trim(required).empty() || base::trim(worker).empty()) return true;
  return base::eq_ignore_ascii_case(worker, required);
}

std::string_view trim_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::string normalise_slashes(std::string_view text) {
  std::string out(trim_trailing_separators(base::trim(text)));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// An absent requirement accepts anything, but a present one is not met by an entry that leaves the
// field out.
template <typename T>
bool same_if_required(const std::optional<T>& required, const std::optional<T>& offered) {
  return !required || (offered && *offered == *required);
}

bool inventory_satisfies(const WorkerModelInventoryEntry& entry, const ModelRequirement& req) {
  return !entry.unusable && entry.capability == req.capability &&
         same_if_required(req.model_id, entry.model_id) &&
         same_if_required(req.extra_text, entry.extra_text) && same_if_required(req.sha256, entry.sha256);
}

bool may_download(const ModelProvisioningPolicy& policy, const ModelRequirement& req) {
  if (!policy.allow_worker_downloads) return false;
  // An empty source list sets no limit, and a requirement without a URL has nothing to compare
  // with the list.
  if (!req.download_url || policy.allowed_model_sources.empty()) return true;
  return std::any_of(policy.allowed_model_sources.begin(), policy.allowed_model_sources.end(),
                     [&](const std::string& source) {
                       return source.empty() || req.download_url->find(source) != std::string::npos;
                     });
}

// Stops at 0, because unsigned subtraction would wrap to a huge free amount when usage exceeds the
// total.
std::uint32_t remaining(std::uint32_t total, std::uint32_t used) { return total > used ? total - used : 0; }

}  // namespace

bool WorkerCapabilitySet::supports(const WorkerCapabilitySet& worker,
                                   const WorkerCapabilitySet& required) {
  if (!text_matches(worker.os, required.os) || !text_matches(worker.arch, required.arch)) return false;
  if (worker.cpu_threads < required.cpu_threads || worker.gpu_slots < required.gpu_slots) return false;
  if (required.memory_capacity != 0 && worker.memory_capacity < required.memory_capacity) return false;
  if (required.engines.empty()) return true;
  // Unlike a blank os, an empty engine list on the worker means it has none, not that it takes
  // any.
  if (worker.engines.empty()) return false;
  auto has = [&](std::string_view name) {
    return std::find(worker.engines.begin(), worker.engines.end(), name) != worker.engines.end();
  };
  if (has("*")) return true;
  return std::all_of(required.engines.begin(), required.engines.end(), has);
}

ModelProvisioningPolicy ModelProvisioningPolicy::with_hub_host(std::string hub_host) {
  ModelProvisioningPolicy policy;
  policy.allowed_model_sources.push_back(std::move(hub_host));
  return policy;
}

WorkerCapabilitySet local_worker_capabilities() {
  WorkerCapabilitySet set;
  set.os = std::string(platform::host_os());
  set.arch = std::string(platform::host_arch());
  set.engines = {"whisper", "vision_llm", "siglip", "face_detection", "clap"};
  unsigned threads = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; 1 keeps the worker able to meet
  // the smallest thread requirement made below.
  set.cpu_threads = threads == 0 ? 1 : threads;
  set.gpu_slots = 1;
  set.memory_capacity = kUnlimitedMemoryCapacity;
  return set;
}

WorkerCapabilitySet capability_requirements_for_options(const IngestionOptions& o) {
  WorkerCapabilitySet set;
  if (o.transcription) set.engines.push_back("whisper");
  // Both options use the same engine, so one test keeps the name from being listed twice.
  if (o.chapters || o.scene_description) set.engines.push_back("vision_llm");
  if (o.siglip) set.engines.push_back("siglip");
  if (o.face_detection) set.engines.push_back("face_detection");
  if (o.audio_search) set.engines.push_back("clap");
  // Scene detection and the rare-event mode add no engine but still count as analysis. Scene
  // detection alone asks for 4 threads, 0 GPU slots and 0 memory; transcription alone asks for 4,
  // 1 and 2000.
  bool any_analysis = o.transcription || o.scene_detection || o.chapters || o.scene_description ||
                      o.siglip || o.audio_search || o.face_detection ||
                      o.rare_event_mode != RareEventMode::kOff;
  set.cpu_threads = any_analysis ? 4 : 1;
  set.gpu_slots = set.engines.empty() ? 0 : 1;
  set.memory_capacity = set.engines.empty() ? 0 : 2000;
  return set;
}

Result<IngestionWorkOrder> IngestionWorkOrder::from_queue_spec(std::string_view job_id,
                                                               std::string_view video_id,
                                                               const IngestionJobSpec& spec,
                                                               const ModelManifestBuilder& manifest) {
  auto options = parse_ingestion_options(spec.options_json);
  if (!options) {
    return make_errorf(ErrorKind::kInvalidInput, "Invalid ingestion options payload: {}",
                       options.error().message());
  }
  IngestionWorkOrder order;
  // The requirements and the manifest both read the parsed options, so they must be computed
  // before the options are moved into the order.
  order.required_capabilities = capability_requirements_for_options(*options);
  // The default builder is an empty std::function, and calling that would throw; the manifest then
  // stays empty and no model is checked later.
  if (manifest) order.model_manifest = manifest(*options);
  order.job_id = std::string(job_id);
  order.video_id = std::string(video_id);
  order.media = MediaLocator::from_local_path(spec.file_path);
  order.options = std::move(*options);
  order.reset_policy = spec.reset_policy == IngestionResetPolicy::kFresh ? "fresh" : "resume";
  order.requested_at_ms = spec.requested_at_ms;
  return order;
}

// Checks run from capacity to models to placement, and the first failure is returned. After a LAN
// success media holds the worker's view of the path, so a later call starts from that path and not
// from the original.
Status IngestionWorkOrder::prepare_for_worker(const ExternalWorkerProfile& worker) {
  WorkerCapabilitySet effective = worker.capabilities;
  // The profile holds totals, so current use is taken off first: 8 threads with 6 in use leave 2,
  // too few for an analysis job that needs 4.
  if (worker.active_jobs < worker.max_concurrent_jobs) {
    effective.cpu_threads = remaining(effective.cpu_threads, worker.cpu_threads_in_use);
    effective.gpu_slots = remaining(effective.gpu_slots, worker.gpu_slots_in_use);
    effective.memory_capacity = remaining(effective.memory_capacity, worker.memory_in_use);
  } else {
    // A worker at its job limit offers nothing. Orders from from_queue_spec need at least 1
    // thread, so supports refuses them here.
    effective.cpu_threads = effective.gpu_slots = effective.memory_capacity = 0;
  }
  if (!WorkerCapabilitySet::supports(effective, required_capabilities)) {
    return make_errorf(ErrorKind::kUnavailable,
                       "worker {} does not satisfy required ingestion capabilities", worker.worker_id);
  }
  for (const ModelRequirement& req : model_manifest.models) {
    // Optional models never block an order. A required one must be in the inventory or be
    // downloadable under the worker's policy.
    if (!req.required) continue;
    bool held = std::any_of(worker.model_inventory.begin(), worker.model_inventory.end(),
                            [&](const auto& entry) { return inventory_satisfies(entry, req); });
    if (!held && !may_download(worker.provisioning, req)) {
      return make_errorf(ErrorKind::kUnavailable, "worker {} cannot satisfy required ingestion models",
                         worker.worker_id);
    }
  }
  // Leaving the local machine takes two consents, the routing policy and the matching allow flag.
  // With the default values a LAN worker passes both, while a cloud worker is refused at the
  // routing test.
  switch (worker.kind) {
    case WorkerKind::kLocal:
      return ok();
    case WorkerKind::kLan: {
      if (routing_policy == WorkOrderRouting::kLocalOnly) {
        return make_error("work order routing policy is local-only", ErrorKind::kInvalidInput);
      }
      if (!allow_lan) {
        return make_error("work order privacy policy does not allow LAN execution",
                          ErrorKind::kInvalidInput);
      }
      auto rewritten = rewrite_media_locator_for_worker(media, worker.shared_path_mappings);
      if (!rewritten) {
        return make_errorf(ErrorKind::kNotFound, "worker {} has no shared path mapping for {}",
                           worker.worker_id, media.path);
      }
      media = std::move(*rewritten);
      return ok();
    }
    case WorkerKind::kCloud:
      if (routing_policy != WorkOrderRouting::kAllowCloud) {
        return make_error("work order routing policy does not allow cloud execution",
                          ErrorKind::kInvalidInput);
      }
      if (!allow_cloud) {
        return make_error("work order privacy policy does not allow cloud execution",
                          ErrorKind::kInvalidInput);
      }
      if (!media.remote_addressable()) {
        return make_error("cloud execution requires remote-addressable source media",
                          ErrorKind::kInvalidInput);
      }
      return ok();
  }
  return ok();
}

// Example: "/srv/media/a/b.mp4" with prefixes "/srv/media/" and "Z:\media" leaves "a/b.mp4" as the
// rest and gives "Z:\media\a\b.mp4". The prefix comparison is case-sensitive.
std::optional<std::string> rewrite_path_prefix(std::string_view path, std::string_view from_prefix,
                                               std::string_view to_prefix) {
  const std::string p = normalise_slashes(path);
  const std::string from = normalise_slashes(from_prefix);
  const std::string to(trim_trailing_separators(base::trim(to_prefix)));
  if (from.empty() || to.empty()) return std::nullopt;
  if (!p.starts_with(from)) return std::nullopt;
  // The match must end at a folder boundary; otherwise "/srv/media" would also claim
  // "/srv/media2/x.mp4".
  if (p.size() > from.size() && p[from.size()] != '/') return std::nullopt;
  std::string_view rest = std::string_view(p).substr(from.size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  if (rest.empty()) return to;
  // Backslashes are used only when the target prefix has them and no forward slash; a mixed or
  // separator-free prefix gets '/'.
  const char separator =
      to.find('\\') != std::string::npos && to.find('/') == std::string::npos ? '\\' : '/';
  std::string out = to;
  out += separator;
  for (char c : rest) out += (c == '/' || c == '\\') ? separator : c;
  return out;
}

std::optional<MediaLocator> rewrite_media_locator_for_worker(
    const MediaLocator& locator, const std::vector<SharedPathMapping>& mappings) {
  // Media that can be reached remotely needs no mapping, so it passes unchanged even when the list
  // is empty.
  if (locator.remote_addressable()) return locator;
  std::optional<std::string> best;
  std::size_t best_length = 0;
  for (const auto& mapping : mappings) {
    auto rewritten = rewrite_path_prefix(locator.path, mapping.local_prefix, mapping.worker_prefix);
    // For "/srv/media/a.mp4" the mapping of "/srv/media" beats that of "/srv" in whichever order
    // they are listed. Lengths are taken from the prefix as written, so a trailing slash counts.
    if (rewritten && (!best || mapping.local_prefix.size() >= best_length)) {
      best = std::move(rewritten);
      best_length = mapping.local_prefix.size();
    }
  }
  if (!best) return std::nullopt;
  MediaLocator out = locator;
  out.path = std::move(*best);
  out.kind = MediaLocatorKind::kSharedPath;
  return out;
}

}  // namespace zarvo::records
