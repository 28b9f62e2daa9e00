/*
 * Runs one pass of object enrichment over a video. It first makes sure a vision model is loaded,
 * then takes the queued jobs and, for each, fetches a frame, sends it with a prompt to the model
 * and parses the reply into objects. The objects of all jobs gather in one list, which is turned
 * into detections and tracks and written in a single replace at the end. A job that fails at any
 * of its steps is logged and passed over, so the others still count.
 */
#include "ingestion/steps/object_enrichment_task.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "db/state.h"
#include "ingestion/persist/object_enrichment_rows.h"
#include "ingestion/steps/object_enrichment_helpers.h"
#include "ingestion/steps/vision_reply_parser.h"
#include "media/frame_extract.h"

namespace zarvo::ingestion::steps {

namespace {

constexpr std::string_view kLogTarget = "zarvo::ingestion::steps::object_enrichment";

// Forwards each call to the shared engine and keeps no state of its own, so a model loaded through
// one wrapper shows up in the status of every other wrapper of the same engine.
class EngineVision final : public ObjectEnrichmentVision {
 public:
  explicit EngineVision(std::shared_ptr<llm::VisionEngine> engine) : engine_(std::move(engine)) {}
  llm::VisionStatus status() const override { return engine_->status(); }
  Status load_model(const std::filesystem::path& path) override {
    return engine_->load_model(path.string());
  }
  Result<std::vector<std::string>> describe_images_from_memory(
      std::vector<std::vector<std::uint8_t>> images, std::string_view prompt,
      const llm::VisionRequestOptions& options) override {
    return engine_->describe_images_from_memory(std::move(images), prompt, options);
  }

 private:
  std::shared_ptr<llm::VisionEngine> engine_;
};

// Sends the engine's current state as an event. An absent loaded model or cold start reason
// becomes JSON null, so both keys are present in every payload.
void report_status(const ObjectEnrichmentServices& services) {
  const llm::VisionStatus status = services.vision->status();
  nlohmann::json payload = {
      {"isRunning", status.is_running},
      {"loadedModel", status.loaded_model ? nlohmann::json(*status.loaded_model) : nlohmann::json()},
      {"warmState", status.warm_state},
      {"coldStartReason",
       status.cold_start_reason ? nlohmann::json(*status.cold_start_reason) : nlohmann::json()}};
  services.model_manager->emit_engine_status(kObjectEnrichmentEngine, payload);
}

// Three outcomes: true when a model is loaded, false when no model id is resolved for the vision
// task, and an error when resolving, provisioning or loading fails. Provisioning must come before
// loading because it yields the path to load from.
Result<bool> ensure_vision_ready(const ObjectEnrichmentServices& services) {
  if (services.vision->status().loaded_model) return true;
  ZARVO_ASSIGN_OR_RETURN(std::optional<std::string> id,
                         services.model_manager->resolve_task_model_id(model_store::TaskType::kVision));
  if (!id) return false;
  Result<std::filesystem::path> path = services.model_store->ensure_model_available_by_id(*id);
  if (!path) {
    // The error keeps its kind and only gains a prefix, so callers can still tell failures apart
    // by kind.
    return make_errorf(path.error().kind(), "Failed to provision Vision model '{}': {}", *id,
                       path.error().message());
  }
  if (Status loaded = services.vision->load_model(*path); !loaded) {
    return make_errorf(loaded.error().kind(), "Failed to load vision model: {}",
                       loaded.error().message());
  }
  return true;
}

// The frame of a job: the job's cached frame, or a freshly extracted one that
// is cached for the nodes after this one.
std::optional<std::string> frame_for(scheduler::IngestionContext& context,
                                     const ObjectEnrichmentServices& services, double seconds) {
  // The lookup key is the job's time in seconds, the same value the insert below uses.
  if (scheduler::SharedFrame cached = context.frame_cache.get(seconds)) return *cached;
  Result<std::string> extracted = services.extract_frame
                                      ? services.extract_frame(context.video_path, seconds)
                                      : media::extract_frame_bytes(context.video_path, seconds);
  // The reason for a failed extraction is dropped here; the caller only sees that there is no
  // frame and skips the job.
  if (!extracted) return std::nullopt;
  // The insert has to precede the return, which moves the bytes out of `extracted`.
  context.frame_cache.insert(seconds, *extracted);
  return std::move(*extracted);
}

// Writes through one of two routes that share the same replace call. Once the writer is chosen its
// result is final: a failed or timed out write is returned and not tried again on the job's pool.
Status persist(scheduler::IngestionContext& context, const ObjectEnrichmentRecords& records) {
  auto replace = [&](db::DbPool& pool) {
    return persist::replace_object_enrichment(pool, context.video_id, persist::kObjectEnrichmentSource,
                                              records.detections, records.tracks);
  };
  // With a user interface the write goes through the process's single
  // writer; a run without one (or without a published database state)
  // writes on the job's own pool.
  if (context.app_handle) {
    // A failed lookup and a null state are treated alike: both fall through to the job's own pool.
    Result<std::shared_ptr<db::DbState>> state = context.app_handle->try_state<db::DbState>();
    if (state && *state) {
      return (*state)->writer().write(kObjectEnrichmentWriteLabel,
                                      std::chrono::milliseconds(kObjectEnrichmentWriteLimit), replace);
    }
  }
  if (!context.db_pool) return make_error("no database pool for this job", ErrorKind::kUnavailable);
  db::DbPool pool = *context.db_pool;
  return replace(pool);
}

}  // namespace

std::shared_ptr<ObjectEnrichmentVision> object_enrichment_vision(
    std::shared_ptr<llm::VisionEngine> engine) {
  return std::make_shared<EngineVision>(std::move(engine));
}

llm::VisionRequestOptions object_enrichment_request_options() {
  llm::VisionRequestOptions options;
  options.max_tokens = 320;
  options.temperature = 0.1f;
  options.top_p = 0.9f;
  options.max_image_side = 384;
  return options;
}

Result<bool> ensure_object_enrichment_ready(const ObjectEnrichmentServices& services) {
  // A model that is already loaded skips the "warming" event, but its status is still reported.
  if (services.vision->status().loaded_model) {
    report_status(services);
    return true;
  }
  // Sent before the load starts, since the calls below return only once it has ended. "Loading..."
  // stands in the model name's place until the next report.
  services.model_manager->emit_engine_status(kObjectEnrichmentEngine,
                                             {{"isRunning", false},
                                              {"loadedModel", "Loading..."},
                                              {"warmState", "warming"},
                                              {"coldStartReason", "model_unloaded"}});
  ZARVO_ASSIGN_OR_RETURN(bool ready, ensure_vision_ready(services));
  report_status(services);
  return ready;
}

Status run_object_enrichment_task(scheduler::IngestionContext& context,
                                  const ObjectEnrichmentServices& services) {
  // Readiness is settled before the queue is touched, so a run that ends here leaves its jobs
  // queued.
  ZARVO_ASSIGN_OR_RETURN(bool ready, ensure_object_enrichment_ready(services));
  if (!ready) return make_error(kObjectEnrichmentNotReady, ErrorKind::kUnavailable);

  std::vector<records::ObjectEnrichmentJob> jobs;
  {
    // The swap empties the shared list in one step, and the inner scope releases the lock before
    // the slow frame and model work begins.
    auto list = context.outputs->object_enrichment_jobs.lock();
    jobs.swap(list.value);
  }
  context.emit_progress("analysis", "Running object enrichment...", 0);

  const llm::VisionRequestOptions options = object_enrichment_request_options();
  // Collected across all jobs because tracks span scenes: objects with the same model track id at
  // 3 s and 40 s must reach the record builder together to form one track.
  std::vector<records::SceneObjectSignal> objects;
  for (const records::ObjectEnrichmentJob& job : jobs) {
    const double at = job.frame_time;
    std::optional<std::string> frame = frame_for(context, services, at);
    if (!frame) {
      ZARVO_WARN(kLogTarget, "[ObjectEnrichment] Missing frame bytes for video {} at {:.3f}s",
                 context.video_id, at);
      continue;
    }
    const std::string prompt = object_enrichment_vision_prompt(job.scene_description, job.objects);
    std::vector<std::vector<std::uint8_t>> images;
    // Each request carries exactly one image, copied from the frame's string into the byte vector
    // the engine takes.
    images.emplace_back(frame->begin(), frame->end());
    Result<std::vector<std::string>> reply =
        services.vision->describe_images_from_memory(std::move(images), prompt, options);
    if (!reply) {
      ZARVO_WARN(kLogTarget, "[ObjectEnrichment] Failed at video {} {:.3f}s: {}", context.video_id,
                 at, reply.error().message());
      continue;
    }
    // The emptiness check guards `front()`. Only the first reply text is parsed, with the frame's
    // time passed along; an empty list ends up in the same warning as an unparsable text.
    std::optional<SceneSignalOutput> parsed =
        reply->empty() ? std::nullopt : parse_structured_scene_signal_output(reply->front(), at);
    if (!parsed) {
      ZARVO_WARN(kLogTarget, "[ObjectEnrichment] No structured object output for video {} at {:.3f}s",
                 context.video_id, at);
      continue;
    }
    objects.insert(objects.end(), std::make_move_iterator(parsed->objects.begin()),
                   std::make_move_iterator(parsed->objects.end()));
  }

  // Stored even when empty, so a rerun that finds nothing removes the rows
  // of the earlier run.
  const ObjectEnrichmentRecords records =
      objects.empty() ? ObjectEnrichmentRecords{} : build_object_enrichment_records(objects);
  // `records` is passed by reference into the write, which finishes before this call returns. A
  // failure does not change the task's result.
  if (Status stored = persist(context, records); !stored) {
    ZARVO_WARN(kLogTarget, "[ObjectEnrichment] Failed to persist object enrichment for {}: {}",
               context.video_id, stored.error().message());
  }

  // Jobs queued while this ran belong to a scene pass whose frames were not
  // looked at; they are dropped rather than left for a later run.
  context.outputs->object_enrichment_jobs.lock().value.clear();
  context.emit_progress("analysis", "Object enrichment complete", 100);
  return ok();
}

std::function<Status(scheduler::IngestionContext&)> object_enrichment_task(
    ObjectEnrichmentServices services) {
  // The closure owns its copy of the services, whose shared pointers keep the engine, manager and
  // store alive as long as the task exists. The context is supplied anew on each call.
  return [services = std::move(services)](scheduler::IngestionContext& context) {
    return run_object_enrichment_task(context, services);
  };
}

}  // namespace zarvo::ingestion::steps
