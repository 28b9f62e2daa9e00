/*
 * Composes the whole engine in one function, hands it out through a shared slot, and takes it down
 * in a fixed order. `create` fills the members of a bare engine one by one, each after the parts
 * it is built from, and reports every completed stage to an optional callback. The queue worker,
 * idle unloader and repair worker start only near the end, once the pipeline, background runtime
 * and library hold are settled. The destructor stops those three first and then drops the members.
 * The dispose functions move that work onto a blocking pool thread, and `ZarvoEngineState` swaps
 * engines under a lock but disposes outside it.
 */
#include "engine/zarvo_engine.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "concurrency/blocking_pool.h"
#include "concurrency/thread.h"
#include "concurrency/thread_pool.h"
#include "db/state.h"
#include "ingestion/ai/ai_adapters.h"
#include "model_store/digest_overrides.h"
#include "model_store/model_resolver.h"
#include "runtime/hardware_profile.h"
#include "storage/workspace_paths.h"

namespace zarvo::engine {
namespace {

constexpr std::string_view kLogTarget = "zarvo::engine";

// Lets `create` report a stage without testing each time whether a callback was given.
class StepTrace {
 public:
  explicit StepTrace(const std::function<void(std::string_view)>& on_step) : on_step_(on_step) {}
  void operator()(std::string_view step) const {
    if (on_step_) on_step_(step);
  }

 private:
  // A reference, not a copy: the callback must outlive the trace. In `create` it belongs to the
  // by-value `options`, whose other members are moved from later while `on_step` stays in place.
  const std::function<void(std::string_view)>& on_step_;
};

// The runtime joins its workers when its last holder lets go, except on a
// pool thread (the engine is normally dropped on one), where it leaves the
// joining to a detached thread. A thread of our own lets go instead, so the
// workers are joined before the engine's destructor returns.
void release_background_runtime(std::shared_ptr<ingestion::scheduler::BackgroundRuntime> runtime) {
  if (!runtime) return;
  // Off the pool, the by-value parameter can simply be reset here, and the runtime joins its
  // workers on this thread if this was the last holder.
  if (!concurrency::on_pool_thread()) return runtime.reset();
  auto releaser = concurrency::start_thread({.name = "zarvo-bg-release"},
                                            [held = std::move(runtime)]() mutable { held.reset(); });
  if (releaser) {
    // Without this join the function could return while `held.reset()` is still joining workers.
    releaser->join();
  } else {
    // The handle was already moved into the closure, so it goes away with the closure when no
    // thread could be started; there is nothing left to reset here.
    ZARVO_WARN(kLogTarget, "background runtime released without waiting: {}", releaser.error().message());
  }
}

// Takes the library for this process and settles what killed runs left
// there, when no other live process holds the library. Neither failing
// stops the engine: the library works as before, only its leftovers wait
// for a later start.
std::optional<LibraryHold> hold_library_and_settle(const platform::shell::AppHandle& app, const db::DbPool& pool,
                                                   const db::DbState& db) {
  // Settlement is tied to the database's folder: a path that is not absolute, or whose parent is
  // no existing directory, gets no hold and nothing is settled. The `error_code` overload turns a
  // failed lookup into "not a directory" instead of an exception.
  const std::filesystem::path& db_path = pool.path();
  std::error_code ec;
  if (!db_path.is_absolute() || !std::filesystem::is_directory(db_path.parent_path(), ec)) return std::nullopt;
  auto hold = LibraryHold::acquire(db_path);
  if (!hold) {
    ZARVO_WARN(kLogTarget, "library hold not taken, nothing that interrupted runs left is settled: {}",
               hold.error().message());
  }
  // Both folders are optional: a failed lookup leaves its field at the default and does not stop
  // the settlement.
  AbandonedRunFolders folders;
  if (auto lancedb = storage::active_workspace_lancedb_dir(app)) folders.lancedb_dir = *lancedb;
  if (auto data = app.app_data_dir()) folders.app_data_dir = *data;
  // Called even when the hold failed. The last argument is true only if the hold was taken and no
  // other process has the library; a failed hold short-circuits to false before `alone()` is
  // reached.
  if (auto settled = settle_abandoned_runs(db, folders, hold && hold->alone()); !settled) {
    ZARVO_WARN(kLogTarget, "could not settle the leftovers of interrupted runs: {}", settled.error().message());
  }
  if (!hold) return std::nullopt;
  // Comes after the settlement, which relies on the answer of `alone()`. A failure is only logged,
  // and the hold is still returned to the caller.
  if (auto shared = hold->share(); !shared) ZARVO_WARN(kLogTarget, "{}", shared.error().message());
  return std::move(*hold);
}

}  // namespace

// Every early return below drops the only lasting reference to the half-built engine, so its
// destructor also has to cope with members that are still null. Order matters throughout: a part
// must exist before it is dereferenced or copied into a later one.
Result<std::shared_ptr<ZarvoEngine>> ZarvoEngine::create(platform::shell::AppHandle app, db::DbPool pool,
                                                         ZarvoEngineOptions options) {
  const StepTrace step(options.on_step);
  // Refused before anything is built, since the queue worker cannot be constructed without a
  // pipeline.
  if (!options.make_ingestion_pipeline) {
    return make_error("ZarvoEngine needs an ingestion pipeline factory", ErrorKind::kInvalidInput);
  }
  auto db_state = app.try_state<db::DbState>();
  if (!db_state) return std::unexpected(std::move(db_state.error()));

  // Only checked: the clustering engine falls back to this folder, so a
  // missing one would fail the composition half-way.
  ZARVO_TRY(app.app_data_dir());
  step("app_data_dir");
  // The store verifies downloads and local files against this catalog, with
  // the digest override file of ZARVO_MODEL_DIGEST_OVERRIDES applied; a bad
  // override file is reported here rather than ignored.
  auto catalog = model_store::model_store_catalog();
  if (!catalog) return std::unexpected(std::move(catalog.error()));

  // Built in a bare engine: an early return releases whatever exists so far.
  std::shared_ptr<ZarvoEngine> engine(new ZarvoEngine());
  db::DbPool db_handle = pool;
  step("db_handle");
  // Made before the embedding, transcription, vision, chat and face engines because each is
  // constructed from `*model_lock_`; moving it below them would dereference null.
  engine->model_lock_ = std::make_shared<ai::ModelLock>();
  step("model_lock");
  engine->llm_engine_ = std::make_shared<llm::LlmEngine>();
  engine->llm_engine_->set_app_handle(app);
  step("llm_engine");
  engine->embedding_engine_ = std::make_shared<ai::EmbeddingEngine>(*engine->model_lock_);
  step("embedding_engine");
  engine->siglip_engine_ = std::make_shared<ai::SiglipEngine>();
  step("siglip_engine");
  engine->clap_engine_ = std::make_shared<perception::ClapEngine>();
  step("clap_engine");
  engine->transcription_engine_ = std::make_shared<perception::TranscriptionEngine>(app, *engine->model_lock_);
  step("transcription_engine");
  engine->vision_engine_ = std::make_shared<llm::VisionEngine>(app, *engine->model_lock_);
  step("vision_engine");
  engine->chat_engine_ = std::make_shared<llm::ChatLlamaServerEngine>(app, *engine->model_lock_);
  step("chat_engine");
  engine->face_detector_ = std::make_shared<perception::FaceDetector>(*engine->model_lock_);
  step("face_detector");
  engine->transnet_engine_ = std::make_shared<perception::TransNetEngine>();
  step("transnet_engine");
  engine->model_manager_ = std::make_shared<model_store::ModelManager>(app, std::move(*catalog));
  step("model_manager");
  engine->app_handle_ = std::make_shared<platform::shell::AppHandle>(app);
  step("app_handle");
  engine->resource_manager_ = std::make_shared<runtime::ResourceManager>(
      runtime::ResourceManager::from_profile(runtime::detected_profile(), options.resource_manager));
  step("resource_manager");
  engine->frame_cache_ = std::make_shared<FrameCache>();
  step("frame_cache");
  // Has to follow the vision, transcription and language model engines, which it receives. Without
  // a factory the member stays null, and the pipeline factory is handed that null.
  if (options.make_orchestrator) {
    engine->orchestrator_ = options.make_orchestrator(
        ModelOrchestratorParts{engine->vision_engine_, engine->transcription_engine_, engine->llm_engine_});
  }
  step("orchestrator");
  // The first step that can fail once the engine object exists.
  ZARVO_ASSIGN_OR_RETURN(auto clustering, perception::ClusteringEngine::create(app));
  engine->clustering_engine_ = std::move(clustering);
  step("clustering_engine");

  // The adapters wrap the same engine instances the pipeline receives below, so a model loaded
  // through one side is the one the other side sees.
  ingestion::ai::AiEngines ai_engines{
      .vision = ingestion::ai::adapt_vision_engine(engine->vision_engine_),
      .chat_server = ingestion::ai::adapt_chat_server_engine(engine->chat_engine_),
      .transcription = ingestion::ai::adapt_transcription_engine(engine->transcription_engine_),
      .embedding = ingestion::ai::adapt_embedding_engine(engine->embedding_engine_),
      .siglip = ingestion::ai::adapt_siglip_engine(engine->siglip_engine_),
      .clap = ingestion::ai::adapt_clap_engine(engine->clap_engine_),
      .text = ingestion::ai::adapt_text_engine(engine->llm_engine_),
      .face = ingestion::ai::adapt_face_detector(engine->face_detector_),
  };
  engine->ai_services_ = std::make_shared<ingestion::ai::AiServices>(ingestion::ai::AiServices::create(
      app, db_handle, ingestion::ai::adapt_model_store(engine->model_manager_),
      ingestion::ai::adapt_resolver(std::make_shared<const model_store::ModelResolver>(app)), std::move(ai_engines)));
  step("ai_services");

  ZARVO_ASSIGN_OR_RETURN(engine->ingestion_pipeline_,
                         options.make_ingestion_pipeline(IngestionPipelineParts{
                             .app = app,
                             .ai_services = *engine->ai_services_,
                             .db = db_handle,
                             .vision = engine->vision_engine_,
                             .chat = engine->chat_engine_,
                             .transcription = engine->transcription_engine_,
                             .embedding = engine->embedding_engine_,
                             .siglip = engine->siglip_engine_,
                             .clap = engine->clap_engine_,
                             .llm = engine->llm_engine_,
                             .face = engine->face_detector_,
                             .transnet = engine->transnet_engine_,
                             .orchestrator = engine->orchestrator_,
                             .clustering = engine->clustering_engine_,
                             .resource_manager = engine->resource_manager_,
                             .model_manager = engine->model_manager_,
                         }));
  // A factory can report success and still hand back a null pointer. That is turned into an error
  // here, before the queue worker takes the pipeline.
  if (!engine->ingestion_pipeline_) {
    return make_error("ingestion pipeline factory returned no pipeline", ErrorKind::kInternal);
  }
  step("ingestion_pipeline");

  db::DbPool worker_db_handle = pool;
  auto background = options.make_background_runtime ? options.make_background_runtime()
                                                    : ingestion::scheduler::BackgroundRuntime::create();
  if (!background) return std::unexpected(std::move(background.error()));
  engine->background_runtime_ = std::make_shared<ingestion::scheduler::BackgroundRuntime>(std::move(*background));
  step("background_runtime");

  // Before the queue worker can start a run of this process.
  engine->library_hold_ = hold_library_and_settle(app, pool, **db_state);
  engine->owner_refresher_ = std::make_unique<queue::OwnerRefresher>(pool);
  step("library_hold");
  // The worker is stopped before the hold goes, in the destructor.
  if (engine->library_hold_ && !options.queue_worker.library_shared) {
    // Fills the callback only when the caller gave none and a hold exists. The captured raw
    // pointer stays valid because it points into the heap-allocated engine, which can be neither
    // copied nor moved.
    options.queue_worker.library_shared = [hold = &*engine->library_hold_] { return hold->others_hold(); };
  }

  engine->queue_worker_ = std::make_shared<ingestion::worker::QueueWorker>(
      ingestion::worker::WorkerServices{app, **db_state, worker_db_handle}, engine->ingestion_pipeline_,
      *engine->background_runtime_, std::move(options.queue_worker));
  // Jobs may run from here on. A failure in a later step destroys the engine, and its destructor
  // stops this worker again.
  ZARVO_TRY(engine->queue_worker_->start());
  step("queue_worker");

  engine->scanner_ = std::make_shared<ingestion::worker::Scanner>(std::make_shared<db::DbPool>(pool), app);
  step("scanner");
  engine->text_list_ = std::make_shared<concurrency::RwLocked<std::vector<std::string>>>();
  step("text_list");

  // The shot-boundary engine is registered but never idle-unloaded.
  const runtime::EngineSet unloadable{
      .vision = engine->vision_engine_,
      .chat = engine->chat_engine_,
      .transcription = engine->transcription_engine_,
      .embedding = engine->embedding_engine_,
      .siglip = engine->siglip_engine_,
      .clap = engine->clap_engine_,
      .face = engine->face_detector_,
      .transnet = nullptr,
  };
  engine->auto_unload_loop_ = options.start_auto_unload_loop
                                  ? options.start_auto_unload_loop(*engine->resource_manager_, unloadable)
                                  : engine->resource_manager_->start_auto_unload_loop(unloadable);
  step("auto_unload_loop");
  runtime::EngineSet registered = unloadable;
  registered.transnet = engine->transnet_engine_;
  if (options.register_engines) {
    options.register_engines(*engine->resource_manager_, registered);
  } else {
    engine->resource_manager_->register_engines(registered);
  }
  step("register_engines");

  // Tested before the replay is moved out, as the moved-from function could no longer tell whether
  // one was given.
  if (options.replay_face_embedding_sync) {
    engine->repair_worker_ = std::make_unique<RepairWorker>(pool, std::move(options.replay_face_embedding_sync),
                                                            std::move(options.repair_worker));
    ZARVO_TRY(engine->repair_worker_->start());
  } else {
    ZARVO_WARN(kLogTarget, "no face embedding replay configured: queued repair jobs wait for a later run");
  }
  step("repair_worker");
  return engine;
}

// Also runs for an engine that `create` gave up on. `owner_refresher_` and `library_hold_` are not
// reset in the body, so both outlast everything released here and go with the remaining member
// destruction.
ZarvoEngine::~ZarvoEngine() {
  // The loops first: each may be using members released below.
  if (queue_worker_) queue_worker_->stop();
  auto_unload_loop_.reset();
  repair_worker_.reset();

  // Each reset drops only this engine's own reference. An object shared with the pipeline or an
  // outside caller lives on until that holder lets go too.
  ai_services_.reset();
  model_manager_.reset();
  app_handle_.reset();
  vision_engine_.reset();
  chat_engine_.reset();
  transcription_engine_.reset();
  embedding_engine_.reset();
  siglip_engine_.reset();
  clap_engine_.reset();
  llm_engine_.reset();
  ingestion_pipeline_.reset();
  face_detector_.reset();
  orchestrator_.reset();
  queue_worker_.reset();
  // After the queue worker, which was constructed with this runtime.
  release_background_runtime(std::move(background_runtime_));
  clustering_engine_.reset();
  scanner_.reset();
  resource_manager_.reset();
  // After the five engines constructed from the lock; the shot-boundary engine below does not take
  // it.
  model_lock_.reset();
  transnet_engine_.reset();
  frame_cache_.reset();
  text_list_.reset();
}

void dispose_zarvo_engine(std::shared_ptr<ZarvoEngine> engine) {
  if (!engine) return;
  // A refused task is dropped at once, and the handle with it.
  Status started =
      concurrency::default_blocking_pool().execute([held = std::move(engine)]() mutable { held.reset(); });
  if (!started) ZARVO_WARN(kLogTarget, "engine released on the calling thread: {}", started.error().message());
}

bool dispose_zarvo_engine_and_wait(std::shared_ptr<ZarvoEngine> engine) {
  if (!engine) return false;
  // Has to be taken before the move below empties `engine`. It observes the engine without keeping
  // it alive.
  std::weak_ptr<ZarvoEngine> watched = engine;
  auto released = concurrency::default_blocking_pool().submit([held = std::move(engine)]() mutable {
    // Reset inside the task body, before the result is returned, so that the wait below cannot
    // finish while the handle is still held.
    held.reset();
    return true;
  });
  if (auto done = released.wait(); !done) {
    ZARVO_WARN(kLogTarget, "engine release task did not run: {}", done.error().message());
  }
  // Read from the reference count, not from the task's outcome. With one other holder the count
  // goes from 2 to 1 and the answer is false; as the last reference it goes from 1 to 0 and the
  // answer is true.
  return watched.expired();
}

ZarvoEngineState::ZarvoEngineState(Disposer disposer) : slot_(std::make_shared<Slot>()) {
  // Filled in here and not changed afterwards, so `install` can call it without a null check and
  // without the lock.
  slot_->disposer = disposer ? std::move(disposer) : Disposer(dispose_zarvo_engine);
}

// The returned reference keeps the engine alive for the caller even if the slot is replaced
// meanwhile; the replaced engine is then destroyed only when that caller lets go.
std::shared_ptr<ZarvoEngine> ZarvoEngineState::get() const {
  auto engine = try_get();
  if (!engine) base::log_fatal_and_abort(kLogTarget, "ZarvoEngineState must be initialized");
  return engine;
}

// The pointer is copied while the shared lock is held, so readers do not block each other and
// cannot see a half-finished swap.
std::shared_ptr<ZarvoEngine> ZarvoEngineState::try_get() const {
  std::shared_lock lock(slot_->mu);
  return slot_->engine;
}

// Const because only the shared slot changes, not the handle. The first install finds the slot
// empty and passes null to the disposer, which a custom disposer has to accept; the default one
// returns at once.
void ZarvoEngineState::install(std::shared_ptr<ZarvoEngine> engine) const {
  std::shared_ptr<ZarvoEngine> previous;
  {
    std::unique_lock lock(slot_->mu);
    previous = std::exchange(slot_->engine, std::move(engine));
  }
  // Outside the lock: disposal may wait on threads that read this slot.
  slot_->disposer(std::move(previous));
}

// Bypasses the disposer: the caller now decides where the engine is released, for instance through
// `dispose_zarvo_engine_and_wait`. Until the next install, `get` aborts and `try_get` returns
// null.
std::shared_ptr<ZarvoEngine> ZarvoEngineState::take() const {
  std::unique_lock lock(slot_->mu);
  return std::exchange(slot_->engine, nullptr);
}

}  // namespace zarvo::engine
