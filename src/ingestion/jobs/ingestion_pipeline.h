// IngestionPipeline: the one ingestion driver of the process. It holds the
// services every job needs and the bookkeeping of the jobs running now (a
// registry of live statuses keyed by video id, their cancellation flags,
// completion notices, completed-phase write generations and phase timings),
// and runs one video's job from proxy policy through graph, bundle import
// and finalizing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/sharded_map.h"
#include "concurrency/thread_pool.h"
#include "db/pool.h"
#include "ingestion/ai/ai_model_manager.h"
#include "ingestion/jobs/pipeline_dag.h"
#include "ingestion/jobs/proxy_policy.h"
#include "ingestion/jobs/thumbnail_fixup.h"
#include "ingestion/scheduler/context.h"
#include "platform/shell/app_handle.h"
#include "records/derived_package.h"
#include "records/ingestion_options.h"
#include "records/job_status.h"
#include "records/result_bundle.h"
#include "runtime/engine_handles.h"
#include "runtime/resource_manager.h"

namespace zarvo::ingestion::jobs {

using StepPtr = std::shared_ptr<const scheduler::IngestionStep>;

// Builds the steps of the graph's step nodes. A factory left empty makes a
// run that needs its node fail with the missing-seam error.
struct GraphStepFactories {
  std::function<StepPtr(bool needs_proxy)> metadata;
  std::function<StepPtr()> thumbnail;
  std::function<StepPtr()> smart_chapters;
  std::function<StepPtr()> chapter_processing;  // switches off, on, off
  std::function<StepPtr()> titles;
  std::function<StepPtr()> summary;
  std::function<StepPtr()> scene_signals;
  std::function<StepPtr()> indexing;
};

// Work of modules that sit above this one or land separately; the engine
// composition fills these in, tests fake them.
struct JobSeams {
  GraphStepFactories steps;
  // Provisions and loads the image-text model; by default the AI services'.
  std::function<Status()> prepare_siglip_for_ingestion;
  std::function<std::optional<records::ResolvedDerivedIngestionPackage>(
      const std::string& video_id, const std::string& file_path, const records::IngestionOptions&)>
      load_reusable_derived_package;
  std::function<Status(const db::DbPool&, std::string_view video_id, const records::IngestionOptions&)>
      clear_analysis_results;
  using SaveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
  std::function<Status(const std::string& video_id, const std::string& video_path,
                       std::shared_ptr<records::IngestionOutputs> outputs,
                       const records::IngestionOptions& options, SaveProgress progress)>
      save_result_bundle;
  // By default the AI services' indexing integration.
  std::function<Status(std::string_view video_id, const records::IngestionOptions&,
                       records::IngestionOutputs&)>
      persist_video_vectors;
  std::function<Status(scheduler::IngestionContext&, const records::IngestionOptions&)>
      start_visual_search_refinement;
  // Deletes the face batches a failed or cancelled run appended while it
  // ran, so the earlier faces stay the video's only ones.
  std::function<void(scheduler::IngestionContext&)> discard_run_face_batches;
  // Removes the image-text rows the run's Indexing step saved ahead of the
  // import (its time range only); by default the AI services' indexing
  // integration.
  std::function<Status(std::string_view video_id, const std::optional<records::TimeRange>&)>
      remove_run_search_vectors;
  // Removes every vector row the finalizing save wrote for the video (text,
  // image-text and audio, its time range only): a video that ends failed
  // after that save keeps none of its run's rows. By default the AI
  // services' indexing integration.
  std::function<Status(std::string_view video_id, const std::optional<records::TimeRange>&)> remove_run_vectors;
  ProxyPolicyServices proxy_policy;
};

struct PipelineServices {
  std::optional<platform::shell::AppHandle> app;
  std::optional<db::DbPool> pool;
  std::optional<ai::AiServices> ai_services;
  std::optional<runtime::ResourceManager> resource_manager;
  runtime::EngineSet engines;  // registered with the resource manager
  std::shared_ptr<zarvo::ai::EmbeddingEngine> embedding_engine;
  std::shared_ptr<const scheduler::NodeSeams> node_seams;
  std::shared_ptr<concurrency::ThreadPool> shared_runtime;
  JobSeams seams;
  // How long a forced rerun waits for the run it cancels to let go.
  std::chrono::milliseconds forced_rerun_wait{60'000};
};

using CompletedPhaseGenerations =
    concurrency::ShardedMap<std::string, std::shared_ptr<std::atomic<std::uint64_t>>>;

// What a successful graph run hands to the import and finalizing.
struct LocalPipelineResult {
  records::IngestionOptions options;
  records::IngestionResultBundle bundle;
  std::string file_path;
  std::string video_id;
  std::shared_ptr<scheduler::IngestionContext> context;
};

// True when the error's own message names a user cancellation.
bool is_cancellation_error(const Error& error);

class IngestionPipeline : public std::enable_shared_from_this<IngestionPipeline> {
 public:
  // Registers the engines for unloading, starts the transcription model's
  // preparation and the progress coalescer's flush task.
  static std::shared_ptr<IngestionPipeline> create(PipelineServices services);
  ~IngestionPipeline();  // waits for its background writes

  IngestionPipeline(const IngestionPipeline&) = delete;
  IngestionPipeline& operator=(const IngestionPipeline&) = delete;

  // One video's job, to finalizing included; blocks. Success is
  // {"status":"queued","videoId":...}.
  Result<std::string> run_local_pipeline_with_bundle_import(
      const std::string& media_path, const std::string& video_id, records::IngestionOptions options,
      std::optional<records::VisualSearchBenchOverrides> bench_overrides, bool force);

  // Sets the running job's flag and drops its registry entry at once; does
  // not wait for the job to stop.
  void cancel_job(std::string_view video_id, bool legacy_db_write = false);

  // Reports a status change of a lifecycle step; never fails.
  void update_job_status(std::string_view video_id, records::IngestionPhase phase,
                         std::uint8_t progress, std::string_view message,
                         std::optional<std::vector<std::uint8_t>> frame = std::nullopt,
                         std::optional<std::string> log = std::nullopt,
                         std::optional<records::IngestionPerformanceSummary> summary = std::nullopt);

  // The import's progress callback: 90..94 in "finalizing", never going back.
  JobSeams::SaveProgress make_save_results_progress_cb(const std::string& video_id);

  // Unloads every model the engines hold; never fails.
  void strict_cleanup_after_video(std::string_view video_id);

  // Registry and bookkeeping, shared with every job's context.
  const std::shared_ptr<scheduler::JobRegistry>& jobs() const { return jobs_; }
  const std::shared_ptr<concurrency::ShardedMap<std::string, concurrency::CancelToken>>&
  cancel_flags() const { return cancel_flags_; }
  const std::shared_ptr<concurrency::ShardedMap<std::string, bool>>& completion_notified() const {
    return completion_notified_;
  }
  const std::shared_ptr<CompletedPhaseGenerations>& completed_phase_generations() const {
    return generations_;
  }
  const std::shared_ptr<scheduler::PhaseTimingMap>& phase_timings() const { return timings_; }
  const std::shared_ptr<scheduler::ProgressCoalescer>& coalescer() const { return coalescer_; }
  const PipelineServices& services() const { return services_; }

  // Blocks until every background write and notification scheduled so far
  // has run.
  void wait_for_background_tasks();

  // Releases a run's entries when the run ends, unless a later run of the
  // same video owns them by then.
  class JobGuard {
   public:
    JobGuard(std::shared_ptr<IngestionPipeline> pipeline, std::string video_id,
             std::uint64_t start_time);
    ~JobGuard();
    JobGuard(const JobGuard&) = delete;
    JobGuard& operator=(const JobGuard&) = delete;

   private:
    std::shared_ptr<IngestionPipeline> pipeline_;
    std::string video_id_;
    std::uint64_t start_time_;
  };

 private:
  struct Run;

  explicit IngestionPipeline(PipelineServices services);

  Result<LocalPipelineResult> execute_local_pipeline_to_bundle(Run& run);
  Result<std::shared_ptr<scheduler::IngestionContext>> prepare_run(Run& run);
  Status run_dag_pipeline(Run& run, scheduler::IngestionContext& context);
  void hydrate_context_from_db(scheduler::IngestionContext& context);
  // Records this process as the video's runner in the library (failures are
  // logged: the run goes on, only less protected from other processes).
  void note_run_owner(const std::string& video_id);
  // `image_rows_saved`: the Indexing step's image-text rows of this run are
  // in the store (the import took them over).
  Result<std::string> finalize_local_pipeline_after_import(Run& run, scheduler::IngestionContext& context,
                                                           bool image_rows_saved);
  std::optional<records::IngestionPerformanceSummary> build_performance_summary(
      std::string_view video_id, records::IngestionOutputs& outputs);

  // The run's flag is set, or its registry entry is gone or belongs to a
  // later run.
  bool run_cancelled(const Run& run, const scheduler::IngestionContext* context) const;
  // Reports `failed` with "Error: {}", runs the cleanup, keeps the error.
  Error fail_run(const Run& run, scheduler::IngestionContext* context, Error error);
  Error cancel_run(const Run& run, scheduler::IngestionContext* context);
  // Undoes what a run that ends without its import wrote while it ran: its
  // face batches and its search vectors. Never fails.
  void discard_run_rows(scheduler::IngestionContext& context);
  // A run that fails after its import: reported as fail_run does, and the
  // vector rows the run put in the store are removed (every table's when the
  // finalizing save went through, else the Indexing step's image-text
  // rows), so a video that ends failed keeps none. Never fails itself.
  Error fail_after_import(const Run& run, bool vectors_saved, bool image_rows_saved, Error error,
                          std::string_view status_prefix);

  void spawn_background(std::function<void()> work);
  void write_completed_phases(std::uint64_t generation, std::string video_id,
                              std::map<std::string, std::uint8_t> phases);
  void send_completion_notification(std::string video_id);
  void emit_status(const records::IngestionJobStatus& status) const;
  void release_guard(std::string_view video_id, std::uint64_t start_time);

  PipelineServices services_;
  std::shared_ptr<scheduler::ProgressCoalescer> coalescer_;
  std::shared_ptr<scheduler::JobRegistry> jobs_;
  std::shared_ptr<concurrency::ShardedMap<std::string, concurrency::CancelToken>> cancel_flags_;
  std::shared_ptr<concurrency::ShardedMap<std::string, bool>> completion_notified_;
  std::shared_ptr<CompletedPhaseGenerations> generations_;
  std::shared_ptr<scheduler::PhaseTimingMap> timings_;

  // Runs whose guard is alive, per video; a forced rerun waits for zero.
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::map<std::string, int> live_runs_;  // guarded by runs_mu_

  // Background writes and notifications run on an owned pool, joined on exit.
  std::unique_ptr<concurrency::ThreadPool> background_;
  std::mutex background_mu_;
  std::condition_variable background_cv_;
  std::size_t background_pending_ = 0;           // guarded by background_mu_
};

}  // namespace zarvo::ingestion::jobs
