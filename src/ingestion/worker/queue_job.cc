/*
 * Runs one claimed ingestion job from permit to settled row. process_next_queue_job takes a permit
 * and then a lease; process_claimed_job checks the payload, marks the job running and starts a
 * heartbeat thread. The pipeline then runs on the calling thread while a watcher thread can cancel
 * it, and the three share one JobSignals, whose flags are set before its notifier is fired. Errors
 * travel as text: settle and the classifiers decide from the message whether a job is ended,
 * retried or left to another owner. Both threads are joined before the row is settled, and the NAS
 * autotune state is updated last.
 */
#include "ingestion/worker/queue_job.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/console.h"
#include "concurrency/deadline.h"
#include "concurrency/notifier.h"
#include "concurrency/thread.h"
#include "ingestion/worker/failure_settlement.h"
#include "ingestion/worker/options_warning.h"
#include "ingestion/worker/source_recovery.h"
#include "llm/chat_compat.h"
#include "queue/ingestion_queue_store.h"
#include "queue/nas_autotune_controller.h"
#include "queue/nas_autotune_store.h"
#include "queue/nas_autotune_text.h"
#include "records/options_loader.h"
#include "records/user_notice.h"
#include "records/work_order.h"
#include "storage/storage_class.h"

namespace zarvo::ingestion::worker {
namespace {

using db::sqlite::Transaction;
using std::chrono::seconds;

constexpr seconds kClaimWriteLimit{15};
constexpr std::int64_t kDeferredPriority = 100;
constexpr std::int64_t kDeferredMaxAttempts = 5;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

enum class AutotuneOutcome { kSuccess, kSkip, kFailure };

bool is_lease_lost(std::string_view text) { return text.starts_with(kLeaseLostPrefix); }

// A cancelled run or a lost lease says nothing about how well the source copes with load, so
// neither may count as a failed interval.
AutotuneOutcome classify_queue_autotune_outcome(const Status& result) {
  if (result) return AutotuneOutcome::kSuccess;
  const std::string& text = result.error().message();
  if (records::is_cancellation_error(text) || is_lease_lost(text)) return AutotuneOutcome::kSkip;
  return AutotuneOutcome::kFailure;
}

// Shared by the job's three threads; each flag is written once.
struct JobSignals {
  // Wakes the heartbeat and the watcher alike, so a thread that wakes must look at the flags to
  // learn whether it was meant; whoever sets a flag sets it before notifying.
  concurrency::Notifier wake;
  std::atomic<bool> body_done{false};
  std::atomic<bool> lease_lost{false};
  // On the normal path this is set after the watcher has been joined, so the lease is still
  // renewed while a body cancelled by a stop winds down.
  std::atomic<bool> stop_heartbeat{false};
};

// Renews the lease until told to stop or until the store no longer refreshes it. With the default
// timings, a beat that fails 30 s into a 120 s lease leaves about 90 s in which it is tried again
// at 5 s intervals.
void run_heartbeat(const QueueJobContext& ctx, const std::string& job_id, JobSignals& signals) {
  queue::IngestionQueueStore store(ctx.services.db);
  auto period = ctx.timings.heartbeat_period;
  for (;;) {
    // Taken before the flag is read: a notify that lands between the check and the wait makes the
    // ticket stale, so wait_until returns at once instead of sleeping a whole period.
    const auto ticket = signals.wake.ticket();
    if (signals.stop_heartbeat.load()) return;
    signals.wake.wait_until(ticket, concurrency::Deadline::after(*ctx.clock, period));
    if (signals.stop_heartbeat.load()) return;
    auto beat = store.heartbeat(job_id, ctx.lease_owner, ctx.timings.lease_secs);
    if (!beat) {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Heartbeat failed for {}: {}", job_id, beat.error().message()));
      period = ctx.timings.heartbeat_retry;
      continue;
    }
    // The call worked but refreshed no lease. This is not retried like a failed call: the thread
    // flags the loss, wakes the watcher to cancel the run, and ends.
    if (!*beat) {
      signals.lease_lost.store(true);
      signals.wake.notify();
      base::print_console_error_line(
          fmt::format("[QueueWorker] Heartbeat lease was not refreshed for {}", job_id));
      return;
    }
    period = ctx.timings.heartbeat_period;
  }
}

// A failed query, a missing video and a NULL media_type all answer false, so such a job goes on to
// the video pipeline rather than failing here.
Result<bool> is_photo_stack_by_id(const WorkerServices& services, const std::string& video_id) {
  auto row = services.pool.fetch_optional("SELECT media_type FROM videos WHERE id = ?", video_id);
  if (!row || !*row) return false;
  auto media_type = (*row)->get<std::optional<std::string>>(std::size_t{0});
  return media_type && *media_type == std::optional<std::string>("photo_stack");
}

// The body of a job. Unless the lease was lost or the worker stopped, returning ok makes settle
// mark the job succeeded, which is also how a photo stack and a duplicate run end; an error goes
// through settle's failure branches.
Status run_job_logic(const QueueJobContext& ctx, const records::QueueJob& job,
                     const records::IngestionJobSpec& spec, bool force) {
  const WorkerServices& services = ctx.services;
  ZARVO_ASSIGN_OR_RETURN(bool photo_stack, is_photo_stack_by_id(services, job.video_id));
  if (photo_stack) {
    base::print_console_line(fmt::format(
        "[QueueWorker] Skipping video pipeline for photo_stack {}: photo ingestion not yet "
        "implemented",
        job.video_id));
    return services.db.write_tx(
        "worker.photo_stack_mark_ready", kClaimWriteLimit,
        [id = job.video_id](Transaction& tx) -> Status {
          ZARVO_TRY(tx.execute(
              "UPDATE videos SET status = 'ready', updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              id));
          return ok();
        });
  }
  ZARVO_ASSIGN_OR_RETURN(auto order,
                         records::IngestionWorkOrder::from_queue_spec(job.id, job.video_id, spec));
  base::print_console_line(
      fmt::format("[QueueWorker] Processing {} with work order {} and options: {}", job.video_id,
                  order.job_id, records::to_json_text(order.options)));
  if (!order.options.siglip) {
    base::print_console_line(fmt::format(
        "[QueueWorker] SigLIP disabled by policy for {} (transcription={}, scene_detection={}, "
        "face_detection={})",
        job.video_id, order.options.transcription, order.options.scene_detection,
        order.options.face_detection));
  }
  records::ExternalWorkerProfile profile;
  profile.worker_id = "local-inline";
  profile.capabilities = records::local_worker_capabilities();
  ZARVO_TRY(order.prepare_for_worker(profile));
  if (is_blank(order.media.path)) {
    return make_error("ingestion work order media URI is required for local execution");
  }
  Status run = ctx.runner->run_local_pipeline_with_bundle_import(job.video_id, order.media.path,
                                                                 order.options, force);
  if (run) {
    base::print_console_line(
        fmt::format("[QueueWorker] Job {} completed and saved to DB.", job.video_id));
    return ok();
  }
  // Another run doing the job makes a plain job a duplicate. A forced job
  // that could not take the video over did not run at all: it fails like any
  // other run, so it is retried (its spec still forces) instead of settled.
  if (!force && is_already_running_error(run.error().message())) {
    // Returning ok here settles the duplicate as succeeded, so a deferred successor is still
    // promoted and no attempt is spent on a retry.
    base::print_console_line(fmt::format("[QueueWorker] Duplicate run skipped for {}: {}",
                                         job.video_id, run.error().message()));
    return ok();
  }
  base::print_console_error_line(fmt::format("[QueueWorker] Ingestion failed for {}: {}",
                                             job.video_id, run.error().message()));
  return run;
}

struct NasSource {
  std::string source_id;
  queue::NasAutotuneAggressiveness aggressiveness;
};

// Returns the source whose autotune state this job should update, or nothing when autotuning is
// off, the video row is gone, it has no source or path, or the path is not on NAS or network
// storage. Errors come from the video query; unreadable settings fall back to the defaults
// instead.
Result<std::optional<NasSource>> find_nas_source(const WorkerServices& services,
                                                 const std::string& video_id) {
  auto settings = queue::load_nas_autotune_settings(services.pool);
  const queue::NasAutotuneSettings nas = settings.value_or(queue::NasAutotuneSettings{});
  if (!nas.enabled) return std::optional<NasSource>();
  ZARVO_ASSIGN_OR_RETURN(auto row, services.pool.fetch_optional(
                                       "SELECT v.source_id, s.path FROM videos v LEFT JOIN "
                                       "sources s ON s.id = v.source_id WHERE v.id = ? LIMIT 1",
                                       video_id));
  if (!row) return std::optional<NasSource>();
  ZARVO_ASSIGN_OR_RETURN(auto source_id, row->get<std::optional<std::string>>(std::size_t{0}));
  ZARVO_ASSIGN_OR_RETURN(auto path, row->get<std::optional<std::string>>(std::size_t{1}));
  if (!source_id || !path) return std::optional<NasSource>();
  const storage::StorageClass kind = storage::determine_storage_class(*path);
  if (kind != storage::StorageClass::Nas && kind != storage::StorageClass::NetworkShare) {
    return std::optional<NasSource>();
  }
  return std::optional<NasSource>(NasSource{*source_id, nas.aggressiveness});
}

// Feeds one job into the source's stored controller as one interval. A success after 90 s gives
// files=1, retries=0, timeouts=0; a run that failed with a timeout message gives files=0,
// retries=1, timeouts=1. The job is settled by then, so a failed save is logged and goes no
// further.
void update_queue_autotune_state(const QueueJobContext& ctx, const NasSource& source,
                                 const Status& result, double elapsed_secs) {
  const std::uint64_t max = std::max<std::uint64_t>(ctx.max_parallel_jobs, 1);
  queue::NasAutotuneController controller(1, max, max, source.aggressiveness);
  db::DbPool pool = ctx.services.pool;
  auto stored = queue::load_persisted_state(pool, queue::kQueueAutotuneDomain, source.source_id);
  if (stored && *stored) controller.restore_from_persisted(**stored);
  // Set again after the restore, because the stored state may come from a time when a different
  // number of parallel jobs was allowed.
  controller.set_bounds(1, max);
  queue::NasIntervalSample sample;
  sample.files = result ? 1 : 0;
  sample.elapsed_secs = std::max(elapsed_secs, 0.001);
  sample.prepare_latency_ms = sample.elapsed_secs;
  sample.retries = result ? 0 : 1;
  sample.timeouts = !result && queue::is_timeout_error_message(result.error().message()) ? 1 : 0;
  const queue::NasAutotuneDecision decision = controller.record_interval(sample);
  if (auto saved = queue::save_persisted_state(ctx.services.db, queue::kQueueAutotuneDomain,
                                               source.source_id, decision);
      !saved) {
    base::print_console_error_line(
        fmt::format("[QueueWorker] Failed to update NAS autotune state for source {}: {}",
                    source.source_id, saved.error().message()));
  }
}

// Queues the spec that was waiting behind this job. It runs after settlement and returns nothing:
// a missing, unparsable or refused successor cannot change the outcome of the job that has ended.
void promote_deferred_successor(const QueueJobContext& ctx, const records::QueueJob& job) {
  if (!job.next_spec_json) return;
  auto spec = records::parse_job_spec(*job.next_spec_json);
  if (!spec) {
    base::print_console_error_line(
        fmt::format("[QueueWorker] Ignoring invalid deferred spec for {}: {}", job.video_id,
                    spec.error().message()));
    return;
  }
  queue::IngestionQueueStore store(ctx.services.db);
  auto submitted = store.enqueue_or_merge(job.video_id, spec->file_path, *job.next_spec_json,
                                          kDeferredPriority, kDeferredMaxAttempts);
  if (!submitted) {
    base::print_console_error_line(
        fmt::format("[QueueWorker] Failed to promote deferred job for {}: {}", job.video_id,
                    submitted.error().message()));
  }
}

// A body that throws ends as a failed run: the watcher only stops once the
// body is done, so an exception that unwound past it would leave the job's
// thread waiting on that join for good.
Status run_job_logic_caught(const QueueJobContext& ctx, const records::QueueJob& job,
                            const records::IngestionJobSpec& spec, bool force) {
  try {
    return run_job_logic(ctx, job, spec, force);
  } catch (const std::exception& e) {
    // The message gets a prefix of its own, so text from a thrown exception cannot begin with the
    // lease-lost or already-running prefix that settle looks for at the start.
    return make_error(fmt::format("ingestion job body failed: {}", e.what()));
  } catch (...) {
    return make_error("ingestion job body failed: unknown exception");
  }
}

// Who ended the run: kBody when the body returned by itself, the other two when the watcher
// cancelled it. kLeaseLost also covers a success that came after the lease was gone. kStopped
// releases the row, while the other two go through settle.
enum class JobEnd { kBody, kLeaseLost, kStopped };

// Runs the body on the calling thread (the worker's background thread, so
// the job keeps its background priority) while a watcher thread looks at the
// lease and the worker's stop and cancels the run when either ends it. The
// watcher is joined before this returns: an abandoned body must not overlap
// the next claim, and it must not cancel a later run of the same video.
Result<std::pair<JobEnd, Status>> run_body_with_lease_watch(const QueueJobContext& ctx,
                                                            const records::QueueJob& job,
                                                            const records::IngestionJobSpec& spec,
                                                            JobSignals& signals) {
  const bool force = spec.reset_policy == records::IngestionResetPolicy::kFresh;
  // Written by the watcher before it cancels, read after it is joined.
  JobEnd watched = JobEnd::kBody;
  // Held until the function returns. Without it a stop would be noticed only at the next poll, up
  // to lease_poll (250 ms by default) later.
  auto stop_registration = signals.wake.notify_on_cancel(ctx.stop);
  ZARVO_ASSIGN_OR_RETURN(
      concurrency::Thread watcher,
      concurrency::start_thread({.name = "zarvo-queue-watch"}, [&ctx, &job, &signals, &watched] {
        for (;;) {
          const auto ticket = signals.wake.ticket();
          // Looked at first, so once the body is done nothing is cancelled even if the lease went
          // at the same moment; cancel_job names just the video and could hit a later run of it.
          if (signals.body_done.load()) return;
          if (signals.lease_lost.load()) {
            watched = JobEnd::kLeaseLost;
            break;
          }
          if (ctx.stop.is_cancelled()) {
            watched = JobEnd::kStopped;
            break;
          }
          signals.wake.wait_until(ticket,
                                  concurrency::Deadline::after(*ctx.clock, ctx.timings.lease_poll));
        }
        ctx.runner->cancel_job(job.video_id);
      }));
  Status body_result = run_job_logic_caught(ctx, job, spec, force);
  signals.body_done.store(true);
  signals.wake.notify();
  watcher.join();
  JobEnd end = watched;
  // The watcher may have seen body_done first and missed a lease lost shortly before. A success
  // must then not be settled on a row that may have a new owner; a failed body keeps its own error
  // text.
  if (end == JobEnd::kBody && signals.lease_lost.load() && body_result) end = JobEnd::kLeaseLost;
  return std::pair<JobEnd, Status>(end, std::move(body_result));
}

// The settlement table; returns whether the deferred successor is promoted.
Result<bool> settle(const QueueJobContext& ctx, const records::QueueJob& job, const Status& result) {
  // A lost lease is handled before the failure branches that write to the row. The answer is true
  // when the job is over for good (success, skippable failure, retries used up) and false when the
  // row is left to another owner, the user stopped the job, or it will be retried.
  queue::IngestionQueueStore store(ctx.services.db);
  if (result) {
    ZARVO_TRY(store.mark_succeeded(job.id, ctx.lease_owner));
    return true;
  }
  const std::string& text = result.error().message();
  if (is_lease_lost(text)) {
    base::print_console_error_line(fmt::format(
        "[QueueWorker] Job {} stopped after losing queue lease; leaving row for current owner",
        job.video_id));
    return false;
  }
  if (records::is_cancellation_error(text)) {
    ZARVO_ASSIGN_OR_RETURN(auto state, store.settle_user_abort(job.id, ctx.lease_owner));
    if (state == records::QueueJobState::kPaused) {
      base::print_console_error_line(fmt::format(
          "[QueueWorker] Job {} paused by user; deferred work remains blocked", job.video_id));
    } else {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Job {} canceled by user and settled as {}", job.video_id,
                      records::debug_name(state)));
    }
    return false;
  }
  auto skippable = is_skippable_job_failure(ctx.services, job.video_id, text);
  if (!skippable) {
    base::print_console_error_line(
        fmt::format("[QueueWorker] Failed to classify failure for {}: {}", job.video_id,
                    skippable.error().message()));
  }
  // When the classification itself failed, the error text alone decides.
  if (skippable.value_or(records::is_skippable_media_error(text))) {
    if (auto handled = handle_job_failure(ctx.services, job.video_id, text); !handled) {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Failed to record skippable failure for {}: {}", job.video_id,
                      handled.error().message()));
    }
    // A skippable failure is recorded on the video, yet the queue row ends as succeeded, so it is
    // not retried and the successor may go ahead.
    ZARVO_TRY(store.mark_succeeded(job.id, ctx.lease_owner));
    return true;
  }
  // A forced job that could not take the video over did not run: another run
  // is processing the video, so its status is that run's to set. The job is
  // only retried.
  if (!is_already_running_error(text)) {
    if (auto handled = handle_job_failure(ctx.services, job.video_id, text); !handled) {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Failed to record job failure for {}: {}", job.video_id,
                      handled.error().message()));
    }
  }
  const records::QueueFailureDisposition disposition = classify_queue_failure_disposition(text);
  ZARVO_ASSIGN_OR_RETURN(auto report,
                         store.mark_failed_or_retry(job.id, ctx.lease_owner, text,
                                                    ctx.timings.retry_cap_secs, disposition));
  const records::QueueFailureOutcome& outcome = report.outcome;
  if (outcome.resolution == records::QueueFailureResolution::kFailed) {
    base::print_console_error_line(
        fmt::format("[QueueWorker] Job {} exhausted retries (attempts={}/{})", job.video_id,
                    outcome.attempts, outcome.max_attempts));
    return true;
  }
  base::print_console_error_line(fmt::format(
      "[QueueWorker] Job {} scheduled for retry (attempts={}/{}, disposition={})", job.video_id,
      outcome.attempts, outcome.max_attempts, records::debug_name(outcome.resolution)));
  return false;
}

Result<QueueTurn> process_claimed_job(const QueueJobContext& ctx, const records::QueueJob& job) {
  const WorkerServices& services = ctx.services;
  if (ctx.on_step) ctx.on_step("claimed", job.video_id);
  auto spec = records::parse_job_spec(job.spec_json);
  if (!spec) {
    const std::string text =
        fmt::format("Invalid ingestion spec payload: {}", spec.error().message());
    if (auto handled = handle_job_failure(services, job.video_id, text); !handled) {
      base::print_console_error_line(
          fmt::format("[QueueWorker] Failed to persist invalid spec failure for {}: {}",
                      job.video_id, handled.error().message()));
    }
    // Failing to note the error on the video is just logged, but failing to end the row is
    // returned: an unsettled row could be claimed again and fail the same way.
    ZARVO_TRY(mark_queue_job_failed_terminal(services, job.id, ctx.lease_owner, text));
    return QueueTurn::kHandled;
  }
  const std::string file_path = is_blank(spec->file_path) ? job.file_path : spec->file_path;
  auto [options, parse_context] = records::load_and_validate_job_options(
      job.id, std::optional<std::string>(spec->options_json), "queue_claim");
  log_options_parse_warning_once(parse_context);
  // Defaults do not stand in for a bad payload, since running them could do analysis the payload
  // did not ask for. The job ends at once as terminal, without using up retries.
  if (parse_context.used_defaults) {
    ZARVO_TRY(fail_job_for_invalid_options(services, job.video_id, parse_context));
    ZARVO_TRY(mark_queue_job_failed_terminal(services, job.id, ctx.lease_owner,
                                             "Invalid ingestion options payload"));
    return QueueTurn::kHandled;
  }
  // Stored in the normalized form. The repair queries in queue_worker.cc later read siglip from
  // this column to judge whether the import was finished.
  const std::string options_json = records::to_json_text(options);
  ZARVO_TRY(services.db.write_tx("queue.set_video_status_for_claimed_job", kClaimWriteLimit,
                                 [status = std::string(claimed_video_status(options)), options_json,
                                  id = job.video_id](Transaction& tx) -> Status {
                                   ZARVO_TRY(tx.execute(
                                       "UPDATE videos SET status = ?, ingestion_options = ?, "
                                       "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                                       status, options_json, id));
                                   return ok();
                                 }));
  queue::IngestionQueueStore store(services.db);
  ZARVO_ASSIGN_OR_RETURN(bool running, store.mark_running(job.id, ctx.lease_owner));
  // The store did not move the row to running for this owner, so nothing may be run or settled
  // here.
  if (!running) return QueueTurn::kHandled;
  if (ctx.on_step) ctx.on_step("running", job.video_id);

  nlohmann::ordered_json starting = nlohmann::ordered_json::object();
  starting["videoId"] = job.video_id;
  starting["phase"] = "starting";
  starting["progress"] = 0.0;
  starting["message"] = "Starting background processing...";
  emit_ignoring_failure(services.app, "processing-progress", starting);
  if (!options.siglip) {
    nlohmann::ordered_json embedding = nlohmann::ordered_json::object();
    embedding["videoId"] = job.video_id;
    embedding["phase"] = "embedding";
    embedding["progress"] = 0.0;
    embedding["message"] = "SigLIP disabled by source/import policy";
    embedding["log"] =
        "disabled_by_policy_manual: source policy disabled SigLIP (manual/fast import)";
    emit_ignoring_failure(services.app, "processing-progress", embedding);
  }

  JobSignals signals;
  // Started before source recovery, so a slow recovery does not let the lease run out.
  ZARVO_ASSIGN_OR_RETURN(
      concurrency::Thread heartbeat,
      concurrency::start_thread({.name = "zarvo-queue-heartbeat"},
                                [&ctx, &job, &signals] { run_heartbeat(ctx, job.id, signals); }));
  // Every way out from here stops and joins the heartbeat first.
  auto stop_heartbeat = [&] {
    signals.stop_heartbeat.store(true);
    signals.wake.notify();
    if (heartbeat.joinable()) heartbeat.join();
  };

  if (auto recovered =
          recover_source_and_requeue_from_queue_state(services, job.video_id, file_path);
      !recovered) {
    base::print_console_error_line(
        fmt::format("[QueueWorker] Source recovery precheck failed for {}: {}", job.video_id,
                    recovered.error().message()));
  }
  auto nas_source = find_nas_source(services, job.video_id);
  if (!nas_source) {
    stop_heartbeat();
    return std::unexpected(std::move(nas_source).error());
  }

  const auto started = ctx.clock->now();
  auto ran = run_body_with_lease_watch(ctx, job, *spec, signals);
  if (!ran) {
    stop_heartbeat();
    return std::unexpected(std::move(ran).error());
  }
  auto [end, result] = std::move(*ran);
  const double elapsed_secs = std::chrono::duration<double>(ctx.clock->now() - started).count();
  // Joined before the row is settled or released, so no beat can touch it afterwards.
  stop_heartbeat();

  if (end == JobEnd::kStopped) {
    // An orderly stop is no verdict on the job: hand it back uncounted.
    auto released = store.release_for_stop(job.id, ctx.lease_owner);
    if (!released) return std::unexpected(std::move(released).error());
    return QueueTurn::kHandled;
  }
  if (end == JobEnd::kLeaseLost) {
    // Replaces whatever the body returned, success included, with a text that settle and the
    // autotune classifier recognise by its prefix.
    result = make_error(fmt::format("{}{}", kLeaseLostPrefix, job.id));
  }
  const AutotuneOutcome autotune = classify_queue_autotune_outcome(result);
  ZARVO_ASSIGN_OR_RETURN(bool promote, settle(ctx, job, result));
  if (promote) promote_deferred_successor(ctx, job);
  if (*nas_source && autotune != AutotuneOutcome::kSkip) {
    update_queue_autotune_state(ctx, **nas_source, result, elapsed_secs);
  }
  return QueueTurn::kHandled;
}

}  // namespace

// The same test makes a plain job a duplicate in run_job_logic and keeps settle from touching the
// video's status for a forced one. It is case-sensitive and matches at the start, so putting text
// in front of the runner's message would break both.
bool is_already_running_error(std::string_view error_text) {
  return error_text.starts_with("Ingestion already running for ");
}

records::QueueFailureDisposition classify_queue_failure_disposition(std::string_view error_text) {
  // The needles below must be lower case. "Searchable ingest produced no SigLIP vectors" is
  // terminal, since both parts match after lowering; "produced no SigLIP vectors" alone is
  // retryable.
  const std::string lower = base::to_ascii_lower(error_text);
  const bool terminal =
      llm::is_chat_model_compatibility_error(error_text) ||
      contains(lower, "invalid ingestion options") ||
      contains(lower, "resolved chat model is missing") ||
      (contains(lower, "searchable ingest") && (contains(lower, "produced no text vectors") ||
                                                contains(lower, "produced no siglip vectors")));
  return terminal ? records::QueueFailureDisposition::kTerminal
                  : records::QueueFailureDisposition::kRetryable;
}

Result<QueueTurn> process_next_queue_job(const QueueJobContext& context) {
  // The permit comes before the claim, so no job is leased that has no room to run; with none free
  // the queue is not even asked.
  auto permit = context.job_semaphore->try_acquire(1);
  if (!permit) return QueueTurn::kNoFreePermit;
  queue::IngestionQueueStore store(context.services.db);
  ZARVO_ASSIGN_OR_RETURN(auto claimed,
                         store.claim_next_job(context.lease_owner, context.timings.lease_secs));
  if (!claimed) return QueueTurn::kNothingToClaim;
  // The permit is held until the job is settled, on every path.
  return process_claimed_job(context, claimed->job);
}

}  // namespace zarvo::ingestion::worker
