// IngestionContext: the per-job state every node and step of one video's
// ingestion receives by shared reference: identity, options, the run's
// outputs and frame cache, shared services, and the job's reporting
// channels (progress, status, log lines) to the user interface and, for a
// segment run, to that segment's row.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/embedding_engine.h"
#include "concurrency/cancel_token.h"
#include "concurrency/locked.h"
#include "concurrency/sharded_map.h"
#include "concurrency/thread_pool.h"
#include "db/pool.h"
#include "ingestion/scheduler/frame_cache.h"
#include "ingestion/scheduler/node_seams.h"
#include "ingestion/scheduler/phase_timings.h"
#include "ingestion/scheduler/progress_coalescer.h"
#include "platform/shell/app_handle.h"
#include "records/derived_package.h"
#include "records/ingestion_options.h"
#include "records/job_status.h"
#include "records/outputs.h"
#include "records/run_records.h"
#include "runtime/resource_manager.h"

namespace zarvo::ingestion::scheduler {

// The pipeline's job registry: one status record per video being ingested.
using JobRegistry = concurrency::ShardedMap<std::string, records::IngestionJobStatus>;

// "Canceled by user": the text long-running nodes fail with on cancellation.
inline constexpr const char* kCanceledByUser = "Canceled by user";

// Fields are set by the job lifecycle before the graph runs and then only
// read; everything mutable lives behind the shared handles and locks.
class IngestionContext : public std::enable_shared_from_this<IngestionContext> {
 public:
  IngestionContext() = default;
  IngestionContext(const IngestionContext&) = delete;
  IngestionContext& operator=(const IngestionContext&) = delete;

  // Absent when the job runs without a user interface: no events then.
  std::optional<platform::shell::AppHandle> app_handle;
  std::string video_path;
  std::string video_id;
  records::IngestionOptions options;
  std::shared_ptr<records::IngestionOutputs> outputs = records::IngestionOutputs::create();
  FrameCache frame_cache;
  std::optional<runtime::ResourceManager> resource_manager;
  // Engines the steps run; the others join as their modules land.
  std::shared_ptr<zarvo::ai::EmbeddingEngine> embedding_engine;
  std::shared_ptr<JobRegistry> job_registry = std::make_shared<JobRegistry>();
  std::shared_ptr<PhaseTimingMap> phase_timings = std::make_shared<PhaseTimingMap>();
  std::shared_ptr<ProgressCoalescer> coalescer;
  std::optional<db::DbPool> db_pool;
  std::optional<records::VisualSearchBenchOverrides> tuning_overrides;
  // The ffmpeg configured for this run; read by the proxy encoder.
  std::shared_ptr<concurrency::RwLocked<std::optional<std::string>>> configured_ffmpeg_path =
      std::make_shared<concurrency::RwLocked<std::optional<std::string>>>();
  // Set when the user cancels the job; long-running work checks it.
  concurrency::CancelToken cancel;
  bool force_rerun = false;
  // The reusable derived package of the video, when the run found one.
  std::shared_ptr<const records::ResolvedDerivedIngestionPackage> derived_package;
  // A rerun keeps the earlier scenes and faces stored until its import
  // replaces them, so the visual pipeline must not resume from those scenes
  // nor count those faces as already found.
  bool skip_stored_scene_resume = false;
  bool ignore_stored_faces = false;
  // Set once the Indexing step has put this run's image-text rows in the
  // vector store, ahead of the import. Until the import takes them over, a
  // run that fails or is cancelled removes them again, so no vector row
  // outlives a video whose results were never saved.
  std::atomic<bool> search_vectors_written{false};
  // Decoded 16 kHz mono audio of the video, when a step already has it.
  concurrency::RwLocked<std::optional<std::vector<float>>> decoded_audio;
  // Where detached segment updates run (the application's shared pool);
  // when null they run on the caller's thread.
  std::shared_ptr<concurrency::ThreadPool> shared_runtime;
  // Work of later subsystems the node bodies call.
  std::shared_ptr<const NodeSeams> seams = std::make_shared<NodeSeams>();

  // --- Reporting; none of these fails its caller. ---

  // "ingestion-progress" with the duration and thumbnail when known.
  void emit_progress(std::string_view phase, std::string_view message,
                     std::optional<std::int32_t> progress) const;
  // Records the status, mirrors it to the segment row and sends
  // "ingestion-status-update" and "processing-progress" (even unchanged).
  void update_status(records::IngestionPhase phase, std::uint8_t progress,
                     std::string_view message) const;
  // As update_status, but only when something changed, and without
  // "processing-progress".
  void sync_runtime_status(records::IngestionPhase phase, std::optional<std::uint8_t> progress,
                           std::optional<std::string> message) const;
  // A log line: mirrored to the segment row, sent as "processing-progress".
  void emit_log(std::string_view phase, std::string_view line) const;
  // The fire-and-forget update of this run's segment row, if it has one.
  void spawn_segment_runtime_update(std::optional<std::string> phase,
                                    std::optional<std::int64_t> progress,
                                    std::optional<std::string> message,
                                    std::optional<std::string> log) const;

  // --- Result setters ---
  void set_rare_events(std::vector<records::VideoRareEvent> events) const;
  void set_rare_event_summary(std::optional<records::VideoRareEventSummary> summary) const;
  void set_visual_moment_prescan_state(records::VisualMomentPrescanState state) const;
  void set_visual_moment_candidates(std::vector<records::VisualMomentCandidate> candidates) const;
  // The atlas and the scene boundaries the prescan's cuts make, together.
  void set_visual_moment_atlas(records::MomentAtlasArtifact atlas, std::vector<double> scene_boundaries) const;
  void set_scene_map_artifact(records::SceneMapArtifact artifact) const;
  void set_prefilter_summary(records::VisualPrefilterSummary summary) const;
  void clear_prefilter_summary() const;
  std::optional<records::MomentAtlasArtifact> visual_moment_atlas() const;
  std::vector<double> moment_scene_boundaries() const;
  std::vector<records::VisualMomentCandidate> visual_moment_candidates() const;
  // Empties the prescan state, candidates, rare-event summary and list,
  // moment atlas, its scene boundaries and the scene map.
  void clear_visual_moment_prescan() const;

  // --- Ready proxy (ready_proxy.cc) ---

  // Stages `path` as the run's proxy when it probes as media and is not
  // older than the source; the staged text, or none when rejected.
  Result<std::optional<std::string>> try_stage_ready_proxy_path(
      const std::filesystem::path& path) const;
  Result<std::optional<std::string>> try_stage_ready_proxy_from_query(std::string_view query) const;
  Result<std::optional<std::string>> try_stage_ready_proxy_from_any_db_source() const;
  // The staged proxy, else the recorded one, else the conventional file;
  // fails with every source's rejection reason.
  Result<std::string> resolve_ready_proxy_path() const;
  // Why `path` cannot be staged.
  std::string diagnose_proxy_path_rejection(const std::filesystem::path& path) const;

 private:
  void send(std::string_view event, Payload payload) const;
};

// Applies a status change to the video's registry entry (recording a phase
// change first); a copy of the entry and whether anything changed, or none
// when the video is not registered.
std::optional<std::pair<records::IngestionJobStatus, bool>> apply_runtime_status_update(
    JobRegistry& registry, PhaseTimingMap& timings, std::string_view video_id,
    records::IngestionPhase phase, std::optional<std::uint8_t> progress,
    const std::optional<std::string>& message);

}  // namespace zarvo::ingestion::scheduler
