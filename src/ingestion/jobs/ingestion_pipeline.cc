/*
 * Takes one video from ingestion options to stored, searchable results.
 * run_local_pipeline_with_bundle_import registers the run, then the work passes through
 * prepare_run, the step graph, a result bundle, the bundle's import and
 * finalize_local_pipeline_after_import. The job registry, cancel flags, write generations and
 * phase timings are shared maps keyed by video id, and a run is told from a later one on the same
 * video by its start time. Registration and JobGuard's release both hold runs_mu_, so neither can
 * slip into the middle of the other. Lifecycle status goes straight to the interface while node
 * updates wait in a coalescer, which must be flushed before an ending status. Phase writes and
 * completion notices run on one background thread that the destructor waits for.
 */
#include "ingestion/jobs/ingestion_pipeline.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/console.h"
#include "base/log.h"
#include "db/records/library_reads.h"
#include "ingestion/scheduler/scheduler.h"
#include "ingestion/scheduler/step_checkpoints.h"
#include "queue/run_owners.h"

namespace zarvo::ingestion::jobs {

namespace {

constexpr const char* kLog = "app_lib::ingestion::runtime::pipeline_lifecycle";
constexpr const char* kStatusEvent = "ingestion-status-update";

using records::IngestionPhase;
using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds. A clock set before the epoch gives 0, because a negative count cast to
// unsigned would turn into a huge start time.
std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// "83.4s": seconds with their fraction and the unit.
std::string seconds_text(Clock::duration elapsed) {
  return fmt::format("{}s", std::chrono::duration<double>(elapsed).count());
}

std::string lower_ascii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for the bytes of UTF-8 text.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A phase map read from stored JSON; empty for anything but an object of
// phase text to a 0..255 integer.
std::map<std::string, std::uint8_t> parse_phase_map(const std::string& text, bool* ok) {
  std::map<std::string, std::uint8_t> out;
  // With exceptions switched off, malformed text yields a discarded value. That is not an object
  // either, so the next check covers broken JSON and JSON of the wrong shape alike.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) {
    if (ok) *ok = false;
    return out;
  }
  for (const auto& [key, v] : value.items()) {
    // One bad entry drops the whole map, so callers never see half of it. 0 and 255 pass; -1, 256,
    // 40.0 and "40" do not.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) {
      if (ok) *ok = false;
      return {};
    }
    out[key] = static_cast<std::uint8_t>(v.get<std::uint64_t>());
  }
  if (ok) *ok = true;
  return out;
}

template <typename T>
std::optional<T> column(const db::sqlite::Row& row, std::string_view name) {
  // There are two layers here: whether the read worked, and whether the column was NULL. Both
  // failures come out as nullopt, so callers cannot tell a NULL from a column of the wrong type.
  auto value = row.get<std::optional<T>>(name);
  if (!value) return std::nullopt;  // another type counts as absent
  return *value;
}

}  // namespace

// Recognises a cancel by its wording and not by its ErrorKind, ignoring ASCII case. A step or
// import that stops for a cancel must keep one of these two phrases in its message, or the run is
// reported as failed instead of canceled.
bool is_cancellation_error(const Error& error) {
  const std::string text = lower_ascii(error.message());
  return text.find("canceled by user") != std::string::npos ||
         text.find("job was canceled") != std::string::npos;
}

// One run's own facts, shared by the lifecycle's stages.
struct IngestionPipeline::Run {
  std::string media_path;
  std::string video_id;
  records::IngestionOptions options;
  std::optional<records::VisualSearchBenchOverrides> bench_overrides;
  bool force = false;
  // Doubles as the run's identity. release_guard and run_cancelled compare it with the registry
  // entry of the same video; a different value there means that another run has taken the entry
  // over.
  std::uint64_t start_time = 0;
  // Monotonic, so the elapsed time printed at the end stays right even if the system clock is
  // changed during the run, which start_time could not promise.
  Clock::time_point start_instant;
};

// --- construction -----------------------------------------------------------

IngestionPipeline::IngestionPipeline(PipelineServices services)
    : services_(std::move(services)),
      coalescer_(std::make_shared<scheduler::ProgressCoalescer>(services_.app)),
      jobs_(std::make_shared<scheduler::JobRegistry>()),
      cancel_flags_(
          std::make_shared<concurrency::ShardedMap<std::string, concurrency::CancelToken>>()),
      completion_notified_(std::make_shared<concurrency::ShardedMap<std::string, bool>>()),
      generations_(std::make_shared<CompletedPhaseGenerations>()),
      timings_(std::make_shared<scheduler::PhaseTimingMap>()) {
  // A single worker means that background tasks do not run beside each other, so two phase writes
  // of this pipeline cannot interleave their read and update of the same row.
  concurrency::ThreadPoolOptions background_options;
  background_options.name = "ingest-bg";
  background_options.threads = 1;
  auto pool = concurrency::ThreadPool::create(std::move(background_options));
  // Only thread creation can fail here; the driver cannot work without it.
  if (!pool) std::abort();
  background_ = std::move(*pool);
  // Each default below is set only where the caller left the seam empty and the service behind it
  // exists. The lambdas capture that service and not `this`, so they do not depend on the pipeline
  // object.
  auto& seams = services_.seams;
  if (!seams.prepare_siglip_for_ingestion && services_.ai_services &&
      services_.ai_services->model_manager) {
    auto manager = services_.ai_services->model_manager;
    seams.prepare_siglip_for_ingestion = [manager] { return manager->prepare_siglip_for_ingestion(); };
  }
  if (!seams.persist_video_vectors && services_.ai_services &&
      services_.ai_services->indexing_integration) {
    auto integration = services_.ai_services->indexing_integration;
    seams.persist_video_vectors = [integration](std::string_view id,
                                                const records::IngestionOptions& options,
                                                records::IngestionOutputs& outputs) {
      return integration->persist_video_vectors(id, options, outputs);
    };
  }
  // The two removal seams differ in reach. This one takes only the SigLIP embeddings and serves
  // runs that end before persist_video_vectors has succeeded; remove_run_vectors below takes the
  // video's vectors as a whole and serves failures after it.
  if (!seams.remove_run_search_vectors && services_.ai_services &&
      services_.ai_services->indexing_integration) {
    auto integration = services_.ai_services->indexing_integration;
    seams.remove_run_search_vectors = [integration](std::string_view id,
                                                    const std::optional<records::TimeRange>& range) {
      return integration->remove_siglip_embeddings(id, range);
    };
  }
  if (!seams.remove_run_vectors && services_.ai_services && services_.ai_services->indexing_integration) {
    auto integration = services_.ai_services->indexing_integration;
    seams.remove_run_vectors = [integration](std::string_view id, const std::optional<records::TimeRange>& range) {
      return integration->remove_video_vectors(id, range);
    };
  }
}

// Setup that needs a finished object happens here and not in the constructor. The flush task
// starts last, once the engines are registered and the transcription model is configured, and runs
// until the destructor stops it.
std::shared_ptr<IngestionPipeline> IngestionPipeline::create(PipelineServices services) {
  std::shared_ptr<IngestionPipeline> pipeline(new IngestionPipeline(std::move(services)));
  if (pipeline->services_.resource_manager) {
    pipeline->services_.resource_manager->register_engines(pipeline->services_.engines);
  }
  if (pipeline->services_.ai_services && pipeline->services_.ai_services->model_manager) {
    pipeline->services_.ai_services->model_manager->preconfigure_transcription_model();
  }
  pipeline->coalescer_->start_flush_task();
  return pipeline;
}

// The order matters: background tasks use a plain `this` and the members behind it, so they have
// to finish before the pool and then the flush task are stopped.
IngestionPipeline::~IngestionPipeline() {
  wait_for_background_tasks();
  background_->shutdown();
  coalescer_->stop_flush_task();
}

// --- background work ----------------------------------------------------------

void IngestionPipeline::spawn_background(std::function<void()> work) {
  {
    // The count goes up before the task is queued. The other way round, a quick task could lower
    // it first, or a waiter could find 0 while work was already in the queue.
    std::lock_guard lock(background_mu_);
    ++background_pending_;
  }
  Status queued = background_->execute([this, work = std::move(work)] {
    work();
    std::lock_guard lock(background_mu_);
    --background_pending_;
    background_cv_.notify_all();
  });
  // A task that the pool refused will never lower the count itself. Without this,
  // wait_for_background_tasks, and with it the destructor, would block forever.
  if (!queued) {
    std::lock_guard lock(background_mu_);
    --background_pending_;
    background_cv_.notify_all();
  }
}

// Blocks until the count of queued and running tasks is 0. It must not be called from a background
// task, which would then wait for itself.
void IngestionPipeline::wait_for_background_tasks() {
  std::unique_lock lock(background_mu_);
  background_cv_.wait(lock, [this] { return background_pending_ == 0; });
}

void IngestionPipeline::emit_status(const records::IngestionJobStatus& status) const {
  if (!services_.app) return;
  (void)services_.app->emit(kStatusEvent, records::to_json_value(status));
}

// --- registry -------------------------------------------------------------------

void IngestionPipeline::cancel_job(std::string_view video_id, bool legacy_db_write) {
  const std::string id(video_id);
  if (legacy_db_write) {
    base::print_console_line(
        fmt::format("[Ingestion] Ignoring legacy DB status cancellation write for {}", id));
  }
  // Raising the flag only asks the run to stop; it ends when it next looks. Callers that need the
  // video to be free must also wait for live_runs_, as a forced rerun does.
  if (auto flag = cancel_flags_->get(id)) flag->cancel();
  // Node updates still waiting in the coalescer go out first, so none of
  // them lands after the cancellation.
  coalescer_->flush_all();
  // Taking the entry out is a signal in itself, since run_cancelled reads a missing entry as a
  // cancel. A second cancel finds no entry and so sends no second status.
  if (auto removed = jobs_->erase(id)) {
    scheduler::track_ingestion_phase_transition(*timings_, id, IngestionPhase::kCanceled);
    removed->phase = IngestionPhase::kCanceled;
    removed->progress = 0;
    removed->message = scheduler::kCanceledByUser;
    removed->performance_summary.reset();
    emit_status(*removed);
  }
  generations_->erase(id);
  scheduler::clear_ingestion_phase_timings(*timings_, id);
}

// The guard owns a reference to the pipeline, so the pipeline cannot be destroyed in the middle of
// a run. Its destructor covers every way out of the run, early error returns included.
IngestionPipeline::JobGuard::JobGuard(std::shared_ptr<IngestionPipeline> pipeline,
                                      std::string video_id, std::uint64_t start_time)
    : pipeline_(std::move(pipeline)), video_id_(std::move(video_id)), start_time_(start_time) {}

IngestionPipeline::JobGuard::~JobGuard() { pipeline_->release_guard(video_id_, start_time_); }

void IngestionPipeline::release_guard(std::string_view video_id, std::uint64_t start_time) {
  const std::string id(video_id);
  // Registration takes the same lock, so no later run can register between
  // the look-up and the removals below.
  std::lock_guard lock(runs_mu_);
  const std::optional<records::IngestionJobStatus> entry = jobs_->get(id);
  // A missing entry still counts as this run's own: cancel_job removes the entry but leaves the
  // cancel flag and the notified mark to be cleared here. Only an entry with another start time,
  // say guard=1000 against reg=2000, belongs to someone else and keeps its state.
  bool owns = true;
  if (!entry) {
    base::print_console_line(fmt::format("[JobGuard] Drop: Job {} already removed", id));
  } else if (entry->start_time != start_time) {
    owns = false;
    base::print_console_line(
        fmt::format("[JobGuard] Drop: NOT Removing job {} (mismatch: guard={}, reg={})", id,
                    start_time, entry->start_time));
  } else {
    jobs_->erase(id);
  }
  if (owns) {
    cancel_flags_->erase(id);
    completion_notified_->erase(id);
    generations_->erase(id);
    scheduler::clear_ingestion_phase_timings(*timings_, id);
  }
  // Lowered whoever owns the entry, because live_runs_ counts guards and not registry entries. A
  // canceled run has no entry but may still be writing, and this count is what keeps a forced
  // rerun from starting too early.
  if (--live_runs_[id] <= 0) {
    live_runs_.erase(id);
    // Under the lock, so that it cannot undo the note of a run that
    // registers next.
    if (services_.pool) {
      if (auto forgotten = queue::forget_video_run_owner(*services_.pool, id); !forgotten) {
        ZARVO_WARN(kLog, "could not clear the run owner of {}: {}", id, forgotten.error().message());
      }
    }
  }
  // Wakes forced reruns waiting in run_local_pipeline_with_bundle_import. They check their own
  // video id again, so a wake-up caused by another video does no harm.
  runs_cv_.notify_all();
}

// A failure is only logged and the run goes on without the note. The method is called twice per
// run, before and after registration, so recording the same video again has to be acceptable.
void IngestionPipeline::note_run_owner(const std::string& video_id) {
  if (!services_.pool) return;
  if (auto noted = queue::record_video_run_owner(*services_.pool, video_id); !noted) {
    ZARVO_WARN(kLog, "could not record this process as the runner of {}: {}", video_id,
               noted.error().message());
  }
}

// --- status updates -------------------------------------------------------------

void IngestionPipeline::update_job_status(std::string_view video_id, IngestionPhase phase,
                                          std::uint8_t progress, std::string_view message,
                                          std::optional<std::vector<std::uint8_t>> frame,
                                          std::optional<std::string> log,
                                          std::optional<records::IngestionPerformanceSummary> summary) {
  // The order below is: flush for an ending phase, record the phase change for the timings, change
  // the entry and emit it, and only then queue background work. Completion is not flushed here, so
  // its caller has to do it.
  const std::string id(video_id);
  if (phase == IngestionPhase::kCanceled || phase == IngestionPhase::kFailed) {
    // As for completion: the run's coalesced updates must not land after
    // its end.
    coalescer_->flush_all();
  }
  scheduler::track_ingestion_phase_transition(*timings_, id, phase);
  bool notify = false;
  std::optional<std::pair<std::uint64_t, std::map<std::string, std::uint8_t>>> write;
  jobs_->update(id, [&](records::IngestionJobStatus& status) {
    const IngestionPhase previous = status.phase;
    status.phase = phase;
    status.progress = progress;
    status.message = std::string(message);
    if (log) status.log = std::move(log);
    // An update without a summary clears the old one, except at completion, where a repeated
    // completed status keeps the summary already stored in the entry.
    if (summary) {
      status.performance_summary = std::move(summary);
    } else if (phase != IngestionPhase::kCompleted) {
      status.performance_summary.reset();
    }
    // These four phases say how a run waits or stops, not how far it got, so they stay out of
    // completed_phases. write_completed_phases strips the same four names from stored maps.
    const bool bookkeeping = phase != IngestionPhase::kPending && phase != IngestionPhase::kPaused &&
                             phase != IngestionPhase::kCanceled && phase != IngestionPhase::kFailed;
    // Needs both a real change of phase and an unset mark. The mark is read and set within one
    // callback and is reset when a run starts, so a run gives at most one completion notice.
    if (phase == IngestionPhase::kCompleted && previous != IngestionPhase::kCompleted) {
      bool already = false;
      completion_notified_->upsert(id, false, [&](bool& flag) {
        already = flag;
        flag = true;
      });
      notify = !already;
    }
    if (bookkeeping) {
      const std::string key(records::json_text(phase));
      auto it = status.completed_phases.find(key);
      const std::uint8_t stored = it == status.completed_phases.end() ? 0 : it->second;
      // Recorded progress only rises: with 40 stored, a report of 35 still shows 35 in the status
      // but leaves 40 in the map. A report of 0 never creates an entry, as a phase without one
      // counts as 0.
      if (progress > stored) {
        status.completed_phases[key] = progress;
        // Only multiples of 5 reach the database, which limits the writes. The whole map is taken
        // each time, so skipped values are not lost: finalizing at 98 stays in memory and is
        // stored along with completed at 100.
        if (progress % 5 == 0) {
          std::uint64_t generation = 0;
          // The counter starts at 0 and is raised before it is read, so a run's first write
          // carries generation 1. A queued write later compares its own number with the counter to
          // see whether it is still the newest.
          generations_->upsert(id, std::make_shared<std::atomic<std::uint64_t>>(0),
                               [&](std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
                                 generation = ++*counter;
                               });
          write.emplace(generation, status.completed_phases);
        }
      }
    }
    if (frame) {
      status.current_frame = "data:image/jpeg;base64," + base::base64_encode(*frame);
    }
    // Emitted from inside the update callback, so the status sent is exactly the one just put
    // together and not one changed again in between.
    emit_status(status);
  });
  if (write) {
    // Plain `this`: the destructor waits for every background task first,
    // and a task must never hold the last reference (it would then join its
    // own thread).
    spawn_background([this, generation = write->first, id,
                      phases = std::move(write->second)]() mutable {
      write_completed_phases(generation, id, std::move(phases));
    });
  }
  if (notify) {
    spawn_background([this, id] { send_completion_notification(id); });
  }
}

void IngestionPipeline::write_completed_phases(std::uint64_t generation, std::string video_id,
                                               std::map<std::string, std::uint8_t> phases) {
  if (!services_.pool) return;
  // A newer write supersedes this one. When the run has ended meanwhile its
  // counter is gone; the write still goes ahead, or the run's last phases
  // (its "completed" among them) would never be stored. Writes merge by
  // maximum, so a late one cannot lower what a newer one stored.
  auto current = generations_->get(video_id);
  // Example: writes 3 and 4 are both queued when 3 starts. The counter says 4, so 3 returns
  // without touching the database. Nothing is lost, because within a run the map behind 4 holds
  // everything that 3 had, at the same or higher values.
  if (current && (*current)->load() != generation) return;
  // This run's phases stand in when the row or its column cannot be read. Stored text replaces
  // them, and text that does not parse gives an empty map, which the loop below fills from this
  // run.
  std::map<std::string, std::uint8_t> base = phases;
  auto row = services_.pool->fetch_optional("SELECT completed_phases FROM videos WHERE id = ?",
                                            video_id);
  if (row && *row) {
    if (auto text = column<std::string>(**row, "completed_phases")) {
      base = parse_phase_map(*text, nullptr);
    }
  }
  // Merges by maximum: stored {"vision": 60} with new {"vision": 45, "proxy": 20} becomes
  // {"vision": 60, "proxy": 20}. A key missing from the stored map starts at 0.
  for (const auto& [key, value] : phases) {
    auto& slot = base[key];
    slot = std::max(slot, value);
  }
  // Removes these names even when they came from the stored column, so a map that already holds
  // them is corrected by the next write.
  for (const char* transient : {"pending", "paused", "canceled", "failed"}) base.erase(transient);
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : base) object[key] = value;
  (void)services_.pool->execute("UPDATE videos SET completed_phases = ? WHERE id = ?",
                                object.dump(), video_id);
}

void IngestionPipeline::send_completion_notification(std::string video_id) {
  if (!services_.app) return;
  std::string name = "Video";
  if (services_.pool) {
    auto row = services_.pool->fetch_optional("SELECT title, file_name FROM videos WHERE id = ?",
                                              video_id);
    if (row && *row) {
      // A title made only of whitespace counts as missing. The name falls back from title to file
      // name and then to the plain "Video", which is also used when the row cannot be read.
      auto usable = [](const std::optional<std::string>& t) {
        return t && t->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
      };
      const auto title = column<std::string>(**row, "title");
      const auto file_name = column<std::string>(**row, "file_name");
      if (usable(title)) {
        name = *title;
      } else if (usable(file_name)) {
        name = *file_name;
      }
    }
  }
  services_.app->notify("Ingestion Complete", fmt::format("Finished processing \"{}\"", name));
}

// Spreads the import over 90 to 94 percent: 30 of 100 gives 4 * 0.3 = 1.2, rounded to 1, so 91. A
// total of 0 goes straight to 94, and a count above the total is held at 94 too.
JobSeams::SaveProgress IngestionPipeline::make_save_results_progress_cb(const std::string& video_id) {
  auto last = std::make_shared<std::atomic<std::uint8_t>>(90);
  // A weak reference, so an import that holds on to the callback does not keep the pipeline alive.
  // Reports that come after the pipeline is gone are dropped.
  std::weak_ptr<IngestionPipeline> weak = weak_from_this();
  return [weak, last, video_id](std::uint64_t done, std::uint64_t total) {
    std::uint8_t p = 94;
    if (total != 0) {
      const double ratio = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
      p = static_cast<std::uint8_t>(90 + std::lround(4.0 * ratio));
    }
    // Drops anything that does not move the number forward. After 30 of 100 has shown 91, 35 of
    // 100 also comes to 91 and sends nothing. The start value of 90 is already on screen when the
    // import begins.
    if (p <= last->load()) return;
    last->store(p);
    auto self = weak.lock();
    if (!self) return;
    // Changes the entry directly and not through update_job_status, so these small steps leave
    // completed_phases, the phase timings and the database alone.
    self->jobs_->update(video_id, [&](records::IngestionJobStatus& status) {
      status.phase = IngestionPhase::kFinalizing;
      status.progress = p;
      status.message = "Saving results...";
      self->emit_status(status);
    });
  };
}

// Called on each failure and cancel path, and after success only when the options ask for models
// to be released. It unloads through the shared resource manager, so it is not limited to models
// that this run loaded.
void IngestionPipeline::strict_cleanup_after_video(std::string_view video_id) {
  base::print_console_line(
      fmt::format("[Ingestion] Running strict post-video cleanup for {}", video_id));
  if (services_.resource_manager) services_.resource_manager->unload_all_strict();
}

// --- one run --------------------------------------------------------------------

namespace {

// Stands in for a step whose factory this program did not fill in.
class MissingStep final : public scheduler::IngestionStep {
 public:
  explicit MissingStep(std::string name) : name_(std::move(name)) {}
  std::string node_name() const override { return name_; }
  // The error appears when the scheduler runs the node, not while the graph is being built, so a
  // missing factory does no harm in a run whose plan has no such node.
  Status process(scheduler::IngestionContext&) const override {
    return std::unexpected(scheduler::missing_seam_error("the \"" + name_ + "\" step"));
  }

 private:
  std::string name_;
};

// An empty factory and a factory that returns null end the same way, so callers always get a step
// they can push.
StepPtr make_step(const std::function<StepPtr()>& factory, const std::string& name) {
  StepPtr step = factory ? factory() : nullptr;
  return step ? step : std::make_shared<MissingStep>(name);
}

}  // namespace

bool IngestionPipeline::run_cancelled(const Run& run,
                                      const scheduler::IngestionContext* context) const {
  // There are two signals, since the token works only once prepare_run has registered it. Before
  // that, or when no context exists yet, the registry entry is the only evidence of a cancel.
  if (context && context->cancel.is_cancelled()) return true;
  // A cancel that came before the flag existed removed the entry instead.
  const auto entry = jobs_->get(run.video_id);
  // An entry with another start time means that a later run owns the video, so this one has to
  // stop as if it had been canceled.
  return !entry || entry->start_time != run.start_time;
}

// Performs the whole ending of a canceled run and hands back the error for the caller to return.
// Pass the context once it exists, or vectors that the run has already written stay behind.
Error IngestionPipeline::cancel_run(const Run& run, scheduler::IngestionContext* context) {
  update_job_status(run.video_id, IngestionPhase::kCanceled, 0, scheduler::kCanceledByUser);
  if (context) discard_run_rows(*context);
  strict_cleanup_after_video(run.video_id);
  return Error(scheduler::kCanceledByUser, ErrorKind::kCancelled);
}

// Undoes what steps wrote to storage ahead of the import. It applies to runs whose results were
// not imported; failures after that go through fail_after_import.
void IngestionPipeline::discard_run_rows(scheduler::IngestionContext& context) {
  if (services_.seams.discard_run_face_batches) services_.seams.discard_run_face_batches(context);
  // The flag is cleared as it is read, so a second call removes nothing. The same holds after the
  // import has cleared it, which is why a late cancel leaves the search vectors in place.
  if (!context.search_vectors_written.exchange(false) || !services_.seams.remove_run_search_vectors) return;
  Status removed = services_.seams.remove_run_search_vectors(context.video_id, context.options.time_range);
  // Only a warning, because the run already has its outcome and a clean-up problem must not
  // replace the error that is being returned.
  if (!removed) {
    ZARVO_WARN(kLog, "could not remove the search vectors of the unsaved run of {}: {}", context.video_id,
               removed.error().message());
  }
}

Error IngestionPipeline::fail_after_import(const Run& run, bool vectors_saved, bool image_rows_saved, Error error,
                                           std::string_view status_prefix) {
  const std::string& id = run.video_id;
  update_job_status(id, IngestionPhase::kFailed, 0, fmt::format("{}{}", status_prefix, error.message()), std::nullopt,
                    error.message());
  const auto& seams = services_.seams;
  // What is removed depends on how far the run got. Once vectors were saved, all the run's vectors
  // go. Before that, only search vectors go, and only if the run wrote any; with both flags false
  // nothing is removed.
  const auto& remove = vectors_saved ? seams.remove_run_vectors : seams.remove_run_search_vectors;
  if ((vectors_saved || image_rows_saved) && remove) {
    if (Status removed = remove(id, run.options.time_range); !removed) {
      ZARVO_WARN(kLog, "could not remove the vector rows of the failed run of {}: {}", id,
                 removed.error().message());
    }
  }
  strict_cleanup_after_video(id);
  return error;
}

// The ending for failures before the import. The status goes out first, so the interface shows the
// error without waiting for rows to be removed and models to be unloaded.
Error IngestionPipeline::fail_run(const Run& run, scheduler::IngestionContext* context,
                                  Error error) {
  update_job_status(run.video_id, IngestionPhase::kFailed, 0,
                    fmt::format("Error: {}", error.message()), std::nullopt, error.message());
  if (context) discard_run_rows(*context);
  strict_cleanup_after_video(run.video_id);
  return error;
}

// Works through the whole run before it returns, and reports each failure after registration as a
// status as well as in the result. The pipeline must be held by a shared_ptr, because the guard is
// made with shared_from_this.
Result<std::string> IngestionPipeline::run_local_pipeline_with_bundle_import(
    const std::string& media_path, const std::string& video_id, records::IngestionOptions options,
    std::optional<records::VisualSearchBenchOverrides> bench_overrides, bool force) {
  if (services_.pool) {
    // Before the proxy policy's open of the source: from here another
    // process's start-up leaves this video, its rows and its proxy alone.
    note_run_owner(video_id);
    // The policy may change the options, so everything below has to use the returned ones. Without
    // a database the caller's options go through unchanged.
    options = apply_proxy_policy(*services_.pool, std::move(options), media_path, video_id,
                                 services_.seams.proxy_policy);
  }
  if (force) {
    base::print_console_line(fmt::format(
        "[Ingestion] Force rerun requested for {}. Aborting existing job if any.", video_id));
    cancel_job(video_id, false);
    // The cancelled run's import could otherwise land after ours; wait for
    // it to let go of the video before this run registers.
    std::unique_lock lock(runs_mu_);
    const bool released = runs_cv_.wait_for(lock, services_.forced_rerun_wait,
                                            [&] { return !live_runs_.contains(video_id); });
    // The old run has been told to cancel by now, even though this one gives up. No guard exists
    // yet, so returning here leaves the other run's state untouched.
    if (!released) return make_errorf(ErrorKind::kGeneric, "Ingestion already running for {}", video_id);
    // No run of this video holds a guard any more, so an entry still under its id is a leftover.
    // Left in place, it would make the insert below refuse this run.
    jobs_->erase(video_id);
    generations_->erase(video_id);
    scheduler::clear_ingestion_phase_timings(*timings_, video_id);
  }

  // Seeds the new entry with the progress of earlier runs. As recorded progress only rises, a
  // phase stored at 100 stays at 100 in the map while this run works through it again. A NULL or
  // unreadable column gives an empty map.
  std::map<std::string, std::uint8_t> stored_phases;
  if (services_.pool) {
    auto row = services_.pool->fetch_optional("SELECT completed_phases FROM videos WHERE id = ?",
                                              video_id);
    if (row && *row) {
      const std::string text = column<std::string>(**row, "completed_phases").value_or("{}");
      stored_phases = parse_phase_map(text, nullptr);
    }
  }

  Run run;
  run.media_path = media_path;
  run.video_id = video_id;
  run.options = std::move(options);
  run.bench_overrides = std::move(bench_overrides);
  run.force = force;
  run.start_time = unix_millis_now();
  {
    std::lock_guard lock(runs_mu_);
    records::IngestionJobStatus status;
    status.video_id = video_id;
    status.phase = IngestionPhase::kPending;
    status.progress = 0;
    status.message = "Initializing...";
    status.start_time = run.start_time;
    status.completed_phases = std::move(stored_phases);
    // This insert is what keeps two runs off one video: it fails while any entry for the id
    // exists. The return comes before the guard is built, so the refused call cannot release the
    // running one's state.
    if (!jobs_->insert(video_id, std::move(status))) {
      return make_errorf(ErrorKind::kGeneric, "Ingestion already running for {}", video_id);
    }
    scheduler::clear_ingestion_phase_timings(*timings_, video_id);
    // Again under the lock: a run of this video that just ended may have
    // forgotten the owner noted above.
    if (++live_runs_[video_id] == 1) note_run_owner(video_id);
  }
  // Pairs with the increment of live_runs_ just above. A return placed between the two would leave
  // the count raised, and later forced reruns of this video would wait until they time out.
  JobGuard guard(shared_from_this(), video_id, run.start_time);
  run.start_instant = Clock::now();
  completion_notified_->insert_or_assign(video_id, false);
  // The insert above sends no event. This call is what first shows the run to the interface, and
  // it also starts the phase timings with the pending phase.
  update_job_status(video_id, IngestionPhase::kPending, 0, "Initializing...");

  // An error from here has already been reported and cleaned up by the stage that met it, so it is
  // passed on without another status.
  ZARVO_ASSIGN_OR_RETURN(LocalPipelineResult local, execute_local_pipeline_to_bundle(run));

  const auto import_start = Clock::now();
  auto progress = make_save_results_progress_cb(video_id);
  ZARVO_INFO(kLog, "[Ingestion] Importing local result bundle for {}", video_id);
  // Wrapped in a lambda so that the early return hidden in the macro leaves only the lambda. A
  // bundle that cannot be unpacked, a missing import seam and a failed import then share one
  // handler below.
  Status saved = [&]() -> Status {
    ZARVO_ASSIGN_OR_RETURN(auto outputs,
                           records::IngestionResultBundle::into_outputs(std::move(local.bundle)));
    if (!services_.seams.save_result_bundle) {
      return std::unexpected(scheduler::missing_seam_error("the result-bundle import"));
    }
    return services_.seams.save_result_bundle(video_id, local.file_path, outputs, local.options,
                                              progress);
  }();
  if (!saved) {
    ZARVO_ERROR(kLog, "Save results failed: {}", saved.error().message());
    if (is_cancellation_error(saved.error())) {
      update_job_status(video_id, IngestionPhase::kCanceled, 0, scheduler::kCanceledByUser);
    } else {
      update_job_status(video_id, IngestionPhase::kFailed, 0,
                        fmt::format("Save Error: {}", saved.error().message()), std::nullopt,
                        saved.error().message());
    }
    discard_run_rows(*local.context);
    strict_cleanup_after_video(video_id);
    // The original error goes back unchanged, so a caller can still apply is_cancellation_error to
    // its text.
    return std::unexpected(saved.error());
  }
  // The import now owns the run's search vectors: a cancel from here keeps
  // them; a failure removes them (fail_after_import).
  const bool image_rows_saved = local.context->search_vectors_written.exchange(false);
  base::print_console_line(fmt::format("[Ingestion] Save results completed in {}",
                                       seconds_text(Clock::now() - import_start)));
  return finalize_local_pipeline_after_import(run, *local.context, image_rows_saved);
}

Result<LocalPipelineResult> IngestionPipeline::execute_local_pipeline_to_bundle(Run& run) {
  ZARVO_INFO(kLog, "[Ingestion] Executing local pipeline to bundle for {}", run.video_id);
  ZARVO_ASSIGN_OR_RETURN(std::shared_ptr<scheduler::IngestionContext> context, prepare_run(run));

  const auto graph_start = Clock::now();
  Status graph = run_dag_pipeline(run, *context);
  // The nodes' coalesced updates go out before the lifecycle's own, which
  // are sent at once, so the interface never sees a node's status after them.
  coalescer_->flush_all();
  if (!graph) {
    ZARVO_ERROR(kLog, "Pipeline failed: {}", graph.error().message());
    if (is_cancellation_error(graph.error())) {
      update_job_status(run.video_id, IngestionPhase::kCanceled, 0, scheduler::kCanceledByUser);
    } else {
      update_job_status(run.video_id, IngestionPhase::kFailed, 0,
                        fmt::format("Error: {}", graph.error().message()), std::nullopt,
                        graph.error().message());
    }
    discard_run_rows(*context);
    strict_cleanup_after_video(run.video_id);
    return std::unexpected(graph.error());
  }
  base::print_console_line(fmt::format("[Ingestion] DAG pipeline completed in {}",
                                       seconds_text(Clock::now() - graph_start)));
  // 90 is also where the import's progress callback begins, so changing one means changing the
  // other.
  update_job_status(run.video_id, IngestionPhase::kFinalizing, 90, "Saving results...");
  // Thumbnails are not worth losing a finished analysis for: a failure is logged and the bundle is
  // built from what is there.
  if (Status fixed = update_scenes_with_thumbnails(*context); !fixed) {
    ZARVO_ERROR(kLog, "Thumbnail update failed: {}", fixed.error().message());
  }
  auto bundle = build_local_result_bundle(run.video_id, run.options, *context);
  if (!bundle) {
    ZARVO_ERROR(kLog, "Build result bundle failed: {}", bundle.error().message());
    return std::unexpected(fail_run(run, context.get(), bundle.error()));
  }
  // The context travels with the result because the import's failure path and the finalizing stage
  // still need its outputs, its cancel token and its record of written vectors.
  return LocalPipelineResult{run.options, std::move(*bundle), run.media_path, run.video_id,
                             std::move(context)};
}

Result<std::shared_ptr<scheduler::IngestionContext>> IngestionPipeline::prepare_run(Run& run) {
  const records::IngestionOptions& options = run.options;
  // The model is checked before anything else is set up, so a missing model ends the run before a
  // package is loaded or old results are cleared. A cancel during this wait has no token to raise
  // and is noticed by the check at the end of this method.
  if (options.siglip) {
    // These updates take the coalescer and a different event from update_job_status, and they do
    // not touch the registry entry. The "log" key is always present and stays null unless a text
    // is given.
    auto progress = [&](int value, std::string_view message, std::optional<std::string> log) {
      scheduler::Payload payload = {{"videoId", run.video_id},
                                    {"phase", "indexing"},
                                    {"progress", value},
                                    {"message", message},
                                    {"log", nullptr}};
      if (log) payload["log"] = *log;
      coalescer_->emit("processing-progress", std::move(payload));
    };
    progress(0, "Verifying visual search...", std::nullopt);
    progress(2, "Checking visual search model cache...", std::nullopt);
    base::print_console_line("[Ingestion] SigLIP enabled - checking SigLIP model availability...");
    progress(4, "Ensuring visual search model availability...", std::nullopt);
    progress(7, "Loading visual search model...", std::nullopt);
    Status ready = services_.seams.prepare_siglip_for_ingestion
                       ? services_.seams.prepare_siglip_for_ingestion()
                       : Status(std::unexpected(scheduler::missing_seam_error("the model manager")));
    if (ready) {
      base::print_console_line("[Ingestion] \xE2\x9C\x93 SigLIP model loaded successfully");
      progress(9, "Visual search ready", std::nullopt);
    } else {
      const std::string e = ready.error().message();
      std::string text, code, line;
      // The kind of failure is read from the message, and the first match wins. `text` is worded
      // for the user, while `code` begins with a fixed prefix. An error of "failed to load: no
      // memory" gives a `code` that starts with "model_load_failed:" and repeats the original in
      // brackets.
      if (e.find("auto-download is disabled") != std::string::npos) {
        text =
            "SigLIP requires SigLIP model, but auto-download is disabled. Please enable "
            "auto-download in Settings > AI Models or download the SigLIP model manually.";
        code = "model_unavailable: visual search auto-download disabled and model missing";
        line = "[Ingestion] \xE2\x9A\xA0 " + text;
      } else if (e.find("failed to load") != std::string::npos) {
        text = fmt::format("visual search model failed to load: {}", e);
        code = fmt::format("model_load_failed: visual search model failed to load ({})", e);
        line = "[Ingestion] \xE2\x9C\x97 " + code;
      } else {
        text = fmt::format("Failed to ensure SigLIP model availability: {}", e);
        code = fmt::format("model_unavailable: failed to ensure visual search model ({})", e);
        line = "[Ingestion] \xE2\x9C\x97 " + text;
      }
      base::print_console_error_line(line);
      progress(9, "Visual search unavailable", code);
      // The interface would otherwise stay at "Initializing...".
      return std::unexpected(fail_run(run, nullptr, Error(text, ready.error().kind())));
    }
  }

  std::optional<records::ResolvedDerivedIngestionPackage> package;
  if (services_.seams.load_reusable_derived_package) {
    package = services_.seams.load_reusable_derived_package(run.video_id, run.media_path, options);
    if (package) {
      ZARVO_INFO("derived_staging",
                 "loaded reusable derived ingestion package video_id={} package_id={} "
                 "package_path={}",
                 run.video_id, package->manifest.package_id, package->package_path);
    }
  }

  auto context = std::make_shared<scheduler::IngestionContext>();
  context->app_handle = services_.app;
  context->video_id = run.video_id;
  context->video_path = run.media_path;
  context->options = options;
  context->tuning_overrides = run.bench_overrides;
  if (package) {
    context->derived_package =
        std::make_shared<const records::ResolvedDerivedIngestionPackage>(std::move(*package));
  }
  context->resource_manager = services_.resource_manager;
  context->embedding_engine = services_.embedding_engine;
  // The nodes get the pipeline's own registry, timings and coalescer, not fresh ones, so their
  // progress lands in the same job entry and phase record as the lifecycle's updates.
  context->job_registry = jobs_;
  context->phase_timings = timings_;
  context->coalescer = coalescer_;
  context->db_pool = services_.pool;
  context->shared_runtime = services_.shared_runtime;
  // Without node seams the context keeps those it was built with.
  if (services_.node_seams) context->seams = services_.node_seams;
  context->force_rerun = run.force;
  // Earlier scenes and faces stay until the import replaces them.
  context->skip_stored_scene_resume = options.scene_detection || options.scene_description;
  context->ignore_stored_faces = options.face_detection;
  // From here on cancel_job can reach the running nodes through the token. The assignment also
  // replaces a token left under the same id, which might already be canceled.
  cancel_flags_->insert_or_assign(run.video_id, context->cancel);

  // Runs before the clearing below, so the stored metadata, thumbnails and proxy path are picked
  // up first.
  hydrate_context_from_db(*context);

  if (is_searchable_run(options) && services_.pool) {
    if (services_.seams.clear_analysis_results) {
      Status cleared = services_.seams.clear_analysis_results(*services_.pool, run.video_id, options);
      if (!cleared) {
        base::print_console_line(fmt::format(
            "[Ingestion] Failed to clear previous analysis results: {}", cleared.error().message()));
      }
    }
    // Checkpoints are dropped only for a forced run, and only for the steps that its options name.
    // A failure here or in the clearing above is printed and the run goes on.
    if (run.force) {
      const std::set<std::string> steps = rerun_step_set(options);
      if (!steps.empty()) {
        std::vector<std::string> names(steps.begin(), steps.end());
        Status deleted =
            scheduler::clear_specific_step_checkpoints(*services_.pool, run.video_id, names);
        if (!deleted) {
          base::print_console_line(fmt::format("[Ingestion] Failed to clear step checkpoints: {}",
                                               deleted.error().message()));
        } else {
          std::vector<std::string> quoted;
          for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
          base::print_console_line(fmt::format("[Ingestion] Cleared checkpoints for steps: [{}]",
                                               fmt::join(quoted, ", ")));
        }
      }
    }
  }

  // Catches a cancel from any point of the preparation, the model load included, before the graph
  // starts its costly work.
  if (run_cancelled(run, context.get())) return std::unexpected(cancel_run(run, context.get()));
  return context;
}

// Gives the run what earlier ones stored, so that it does not start from nothing. It only fills
// gaps and never overwrites an output already in the context; without a database, a readable row
// or any row at all, the context stays as it is.
void IngestionPipeline::hydrate_context_from_db(scheduler::IngestionContext& context) {
  if (!services_.pool) return;
  db::DbPool pool = *services_.pool;
  const std::string query = db::resolve_videos_read_query(
      pool,
      "SELECT duration, has_audio, title, rating, thumbnail_path, candidate_thumbnail_paths, tags, "
      "file_size, codec_name, pixel_format, bit_rate, recorded_at, recorded_at_source, "
      "recorded_at_confidence, original_metadata_json, proxy_path, proxy_status FROM {videos} "
      "WHERE id = ?");
  auto fetched = pool.fetch_optional(query, context.video_id);
  if (!fetched || !*fetched) return;
  const db::sqlite::Row& row = **fetched;
  const auto thumbnail = column<std::string>(row, "thumbnail_path");
  auto candidates =
      parse_candidate_thumbnails_json(column<std::string>(row, "candidate_thumbnail_paths"));
  // Makes sure that the stored thumbnail is also offered as a candidate, even when the stored list
  // is empty or does not contain it.
  if (thumbnail) push_candidate_thumbnail_if_missing(candidates, {*thumbnail, 0.0});
  {
    auto slot = context.outputs->thumbnail_path.write();
    if (!slot.value) slot.value = thumbnail;
  }
  {
    auto list = context.outputs->candidate_thumbnails.lock();
    for (auto& c : candidates) push_candidate_thumbnail_if_missing(list.value, std::move(c));
  }
  {
    auto slot = context.outputs->metadata.write();
    const auto duration = column<double>(row, "duration");
    const auto has_audio = column<std::int64_t>(row, "has_audio");
    // Duration and the audio flag must both be known, or no metadata is restored at all, however
    // many other columns are filled. The slot then stays empty and does not look complete when it
    // is not.
    if (!slot.value && duration && has_audio) {
      records::VideoMetadata m;
      m.duration = *duration;
      m.has_audio = *has_audio != 0;
      // SQLite integers are signed. A stored -1 cast to unsigned would become
      // 18446744073709551615, so negative sizes and bit rates are treated as unknown.
      if (auto v = column<std::int64_t>(row, "file_size"); v && *v >= 0) {
        m.file_size = static_cast<std::uint64_t>(*v);
      }
      if (auto v = column<std::int64_t>(row, "bit_rate"); v && *v >= 0) {
        m.bit_rate = static_cast<std::uint64_t>(*v);
      }
      m.title = column<std::string>(row, "title");
      // The range is checked before the cast, which would otherwise wrap: 300 would turn into a
      // rating of 44.
      if (auto v = column<std::int64_t>(row, "rating"); v && *v >= 0 && *v <= 255) {
        m.rating = static_cast<std::uint8_t>(*v);
      }
      if (auto text = column<std::string>(row, "tags")) {
        const nlohmann::json tags = nlohmann::json::parse(*text, nullptr, false);
        // All or nothing: ["a", "b"] is taken, while ["a", 3] is ignored as a whole. An empty
        // array passes and gives an empty list, and the type check is what lets the conversion
        // below run without throwing.
        if (tags.is_array() && std::all_of(tags.begin(), tags.end(),
                                           [](const nlohmann::json& t) { return t.is_string(); })) {
          m.tags = tags.get<std::vector<std::string>>();
        }
      }
      m.codec_name = column<std::string>(row, "codec_name");
      m.pixel_format = column<std::string>(row, "pixel_format");
      m.recorded_at = column<std::string>(row, "recorded_at");
      m.recorded_at_source = column<std::string>(row, "recorded_at_source");
      m.recorded_at_confidence = column<double>(row, "recorded_at_confidence");
      m.original_metadata_json = column<std::string>(row, "original_metadata_json");
      slot.value = std::move(m);
    }
  }
  const auto proxy_path = column<std::string>(row, "proxy_path");
  // Both columns are needed. A NULL status compares unequal to "ready", so a path on its own, for
  // instance from a proxy that was never finished, is not staged.
  if (column<std::string>(row, "proxy_status") == std::optional<std::string>("ready") && proxy_path) {
    (void)context.try_stage_ready_proxy_path(*proxy_path);
  }
}

Status IngestionPipeline::run_dag_pipeline(Run& run, scheduler::IngestionContext& context) {
  namespace names = scheduler::node_names;
  const records::IngestionOptions options = run.options;
  // Frames from a reusable package count only if they serve the visual search task. The answer
  // goes into the graph switches and so can change which nodes are planned.
  const bool has_frames =
      context.derived_package && context.derived_package->has_visual_frames_for_task("visualSearch");
  const GraphSwitches switches = derive_graph_switches(options, has_frames);
  const auto& steps = services_.seams.steps;
  scheduler::DagScheduler dag(context.shared_from_this());
  for (const PlannedNode& node : plan_ingestion_graph(options, switches)) {
    // Sent while the graph is being put together, before any node runs, so these messages show the
    // plan going by and not work being done.
    context.update_status(IngestionPhase::kPreprocessing, node.progress, node.message);
    using K = GraphNodeKind;
    // There is no default case: a new GraphNodeKind without a branch here would show its message
    // but add nothing to the graph.
    switch (node.kind) {
      case K::kAnnouncement:
        break;
      case K::kMetadata: {
        // make_step does not fit here, because this factory takes an argument: the metadata step
        // has to know whether the run needs a proxy.
        StepPtr step = steps.metadata ? steps.metadata(switches.needs_proxy) : nullptr;
        if (!step) step = std::make_shared<MissingStep>(names::kMetadata);
        dag.push_step(step, node.dependencies, node.requirements);
        break;
      }
      case K::kProxy:
        dag.push_task(std::make_shared<scheduler::ProxyTask>(run.video_id));
        break;
      case K::kMomentPrescan:
        dag.push_task(std::make_shared<scheduler::MomentPrescanTask>(options, run.video_id,
                                                                     node.dependencies));
        break;
      case K::kRareEvents:
        dag.push_task(std::make_shared<scheduler::RareEventScanTask>(options, run.video_id,
                                                                     node.dependencies));
        break;
      case K::kThumbnail:
        // Nodes added with push_step carry the plan's resource requirements along. Those added
        // with push_task get only what their constructors are given, so a requirement set in the
        // plan for such a node is not passed on here.
        dag.push_step(make_step(steps.thumbnail, node.name), node.dependencies, node.requirements);
        break;
      case K::kTranscription:
        dag.push_task(std::make_shared<scheduler::TranscriptionTask>(
            options.time_range, node.dependencies, true, options.analyze_from_proxy));
        break;
      case K::kDerivedVisualSearch:
        dag.push_task(std::make_shared<scheduler::DerivedVisualSearchTask>(node.dependencies));
        break;
      case K::kOptimizedPipeline:
        dag.push_task(std::make_shared<scheduler::OptimizedPipelineTask>(options, run.video_id,
                                                                         node.dependencies));
        break;
      case K::kSmartChapters:
        // Steps that use the language model are wrapped in LlmTask and take only dependencies. The
        // step inside still comes from make_step, so a missing factory shows up when the node
        // runs.
        dag.push_task(std::make_shared<scheduler::LlmTask>(make_step(steps.smart_chapters, node.name),
                                                           node.dependencies));
        break;
      case K::kChapterProcessing:
        dag.push_step(make_step(steps.chapter_processing, node.name), node.dependencies,
                      node.requirements);
        break;
      case K::kTitles:
        dag.push_task(
            std::make_shared<scheduler::LlmTask>(make_step(steps.titles, node.name), node.dependencies));
        break;
      case K::kSummary:
        dag.push_task(
            std::make_shared<scheduler::LlmTask>(make_step(steps.summary, node.name), node.dependencies));
        break;
      case K::kSceneSignals:
        dag.push_step(make_step(steps.scene_signals, node.name), node.dependencies,
                      node.requirements);
        break;
      case K::kObjectEnrichment:
        dag.push_task(std::make_shared<scheduler::ObjectEnrichmentTask>(node.dependencies));
        break;
      case K::kIndexing:
        dag.push_step(make_step(steps.indexing, node.name), node.dependencies, node.requirements);
        break;
    }
  }
  // Nothing has run until this call, and its status is the outcome of the whole graph. The caller
  // decides from the error's text whether it was a cancel.
  return dag.execute_dag();
}

// --- finalizing -----------------------------------------------------------------

std::optional<records::IngestionPerformanceSummary> IngestionPipeline::build_performance_summary(
    std::string_view video_id, records::IngestionOutputs& outputs) {
  const std::optional<records::VideoMetadata> metadata = outputs.metadata.get();
  const auto durations = scheduler::snapshot_ingestion_phase_durations_ms(*timings_, video_id);
  const std::optional<records::VisualPrefilterSummary> prefilter =
      outputs.visual_prefilter_summary.get();
  records::IngestionPerformanceSummary summary;
  // Adds up active time, not elapsed time, so phases that overlap count in full. A prefilter of
  // 1200 ms with 3000 ms of transcription and 500 ms of finalizing gives 4700.
  std::uint64_t total = prefilter ? prefilter->duration_ms : 0;
  // Stops at the largest value instead of wrapping, so a broken duration cannot turn the total
  // into a small, believable number.
  auto saturating_add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  };
  // The list fixes the order in the summary and which phases may appear; a phase missing from it
  // is left out of the total too. Phases that took 0 ms are skipped.
  for (const char* id : {"preprocessing", "proxy", "transcription", "analysis", "vision",
                         "face-detection", "embedding", "speaker-matching", "finalizing"}) {
    if (!durations) break;
    auto it = durations->find(id);
    if (it == durations->end() || it->second == 0) continue;
    summary.phases.push_back({id, it->second});
    total = saturating_add(total, it->second);
  }
  // With neither phases nor a prefilter there is nothing to report. The caller then leaves the
  // stored performance column as it was.
  if (summary.phases.empty() && !prefilter) return std::nullopt;
  summary.total_active_ms = total;
  summary.completed_at_ms = unix_millis_now();
  if (metadata) {
    summary.media_duration_seconds = metadata->duration;
    summary.file_size_bytes = metadata->file_size;
  }
  summary.prefilter = prefilter;
  return summary;
}

Result<std::string> IngestionPipeline::finalize_local_pipeline_after_import(
    Run& run, scheduler::IngestionContext& context, bool image_rows_saved) {
  const std::string& id = run.video_id;
  const records::IngestionOptions& options = run.options;
  ZARVO_INFO(kLog, "[Ingestion] Finalizing imported local results for {}", id);
  // The results are already imported, so a cancel from here on stops the rest of the work without
  // undoing the import.
  if (run_cancelled(run, &context)) return std::unexpected(cancel_run(run, &context));

  {
    // The braces end this read access before persist_video_vectors is handed the same outputs
    // further down.
    auto transcript = context.outputs->transcription.read();
    if (transcript.value && !transcript.value->segments.empty() && services_.app) {
      // The subtitle file is an extra: a failure to write it is only logged, and a transcript
      // without segments produces no file.
      auto written = write_transcription_srt_artifact(*services_.app, id, transcript.value->to_srt());
      if (!written) {
        ZARVO_WARN(kLog, "[Ingestion] Failed to write subtitle artifact for {}: {}", id,
                   written.error().message());
      } else {
        ZARVO_DEBUG(kLog, "[Ingestion] Wrote subtitle artifact for {} to {}", id, written->string());
      }
    }
  }

  update_job_status(id, IngestionPhase::kFinalizing, 95, "Persisting embeddings...");
  // A missing seam counts as success here, unlike the import seam, so a program without vector
  // indexing can still finish a run.
  Status vectors = services_.seams.persist_video_vectors
                       ? services_.seams.persist_video_vectors(id, options, *context.outputs)
                       : Status(ok());
  if (!vectors) {
    const std::string e = vectors.error().message();
    ZARVO_ERROR(kLog, "[Embeddings] ERROR: Failed to persist vectors for video {}: {}", id, e);
    ZARVO_INFO(kLog, "[Embeddings] Leaving vector persistence failure for queue retry handling: {}",
               id);
    // Passes false for the saved vectors because persisting failed. Only the search vectors are
    // taken back, and only if the import kept any.
    return std::unexpected(fail_after_import(run, false, image_rows_saved, vectors.error(), "Save Error: "));
  }
  if (run_cancelled(run, &context)) return std::unexpected(cancel_run(run, &context));

  if (options.siglip) {
    if (run_cancelled(run, &context)) return std::unexpected(cancel_run(run, &context));
    update_job_status(id, IngestionPhase::kFinalizing, 98, "Finishing visual search refinement...");
    Status refined = services_.seams.start_visual_search_refinement
                         ? services_.seams.start_visual_search_refinement(context, options)
                         : Status(ok());
    if (!refined) {
      const std::string e = refined.error().message();
      // Looser than is_cancellation_error: any message with "canceled" in it counts, so
      // "Refinement canceled" ends as a cancel here although it has neither of the two full
      // phrases. The token is checked as well, in case the error is worded in another way.
      if (context.cancel.is_cancelled() || lower_ascii(e).find("canceled") != std::string::npos) {
        return std::unexpected(cancel_run(run, &context));
      }
      // The vectors were stored above, so true has them all removed. The video then does not keep
      // index rows from a run that is reported as failed.
      return std::unexpected(fail_after_import(run, true, image_rows_saved, refined.error(), "Save Error: "));
    }
  }

  // Comes after the vectors and the refinement on purpose: a row marked ready earlier could be
  // offered for search before its index entries exist.
  if (is_searchable_run(options) && services_.pool) {
    auto promoted = services_.pool->execute(
        "UPDATE videos SET status = 'ready', updated_at = CURRENT_TIMESTAMP WHERE id = ?", id);
    if (!promoted) {
      // Reported like the other failures so the interface does not stay at
      // "Persisting embeddings...".
      return std::unexpected(fail_after_import(
          run, true, image_rows_saved,
          Error(fmt::format("Failed to promote searchable video {} to ready after vector persistence: {}", id,
                            promoted.error().message())),
          "Error: "));
    }
  }

  const bool release = options.release_models_after_processing;
  update_job_status(id, IngestionPhase::kFinalizing, 96,
                    release ? "Releasing resources..." : "Keeping models warm...");
  if (release) {
    strict_cleanup_after_video(id);
  } else {
    base::print_console_line(
        fmt::format("[Ingestion] Keeping models warm after successful video {}", id));
  }
  // The phase change is recorded before the summary is built, so that finalizing has ended by the
  // time the durations are read. update_job_status would do this only after the summary had been
  // put together.
  scheduler::track_ingestion_phase_transition(*timings_, id, IngestionPhase::kCompleted);
  std::optional<records::IngestionPerformanceSummary> summary =
      build_performance_summary(id, *context.outputs);
  // The result of this write is ignored, since the summary is only informative and the video is
  // already marked ready.
  if (summary && services_.pool) {
    (void)services_.pool->execute(
        "UPDATE videos SET ingestion_performance = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        records::to_json_text(*summary), id);
  }
  // Needed here because update_job_status flushes by itself only for canceled and failed.
  // Otherwise a waiting node update could reach the interface after "Done".
  coalescer_->flush_all();
  update_job_status(id, IngestionPhase::kCompleted, 100, "Done", std::nullopt, std::nullopt,
                    summary);
  base::print_console_line(fmt::format("[Ingestion] Total ingestion completed in {}",
                                       seconds_text(Clock::now() - run.start_instant)));
  // The ordered type keeps the keys as written, so for the id abc the caller gets
  // {"status":"queued","videoId":"abc"}.
  nlohmann::ordered_json result = {{"status", "queued"}, {"videoId", id}};
  return result.dump();
}

}  // namespace zarvo::ingestion::jobs
