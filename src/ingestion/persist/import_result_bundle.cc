/*
 * Runs an import in three phases: preparation that needs no database, one transaction that writes
 * the video's rows, and follow-up work once that transaction has committed. One ImportState passes
 * through all three: the first phase fills it, the second adds the face group, and the third reads
 * both, so the order is fixed. The two public entry points share these phases and differ in the
 * route, which is either the request's own pool or jobs of the database state's writer. A missing
 * video row ends the import as a success before the transaction begins, while a canceled one ends
 * it with an error.
 */
#include "ingestion/persist/import_result_bundle.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "db/state.h"
#include "ingestion/persist/import_rows.h"
#include "ingestion/persist/proxy_variant.h"
#include "ingestion/persist/scene_rows.h"
#include "runtime/moments_triage.h"

namespace zarvo::ingestion::persist {
namespace {

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::db::persist";

void print(std::string line) { base::print_console_line(line); }

// Prefixes the message and keeps the error's kind, so a caller that branches on the kind still
// can. A failure "disk full" under "Failed to persist rare events" reads "Failed to persist rare
// events: disk full".
Status wrap(Status status, std::string_view what) {
  if (status) return status;
  return make_error(fmt::format("{}: {}", what, status.error().message()), status.error().kind());
}

// What the steps before the transaction settle and the steps after the
// commit use.
struct ImportState {
  PersistPlan plan;
  ImportScope scope;
  ImportSnapshot snapshot;
  // Set by run_transaction, and only when faces are planned and the factory hook yields a group.
  // Null makes both the row writing and the after-commit step skip faces.
  std::unique_ptr<FaceImportGroup> faces;
  // Stays false without a proxy path or when the file check fails. It decides both the "ready"
  // status in the video row and whether the variant is recorded after the commit.
  bool proxy_valid = false;
  // Held by pointer, so the counter keeps its address while the state is moved out of
  // prepare_import.
  std::unique_ptr<ImportProgress> progress;
};

// A missing video is an outcome and not an error: both entry points turn it into ok and skip the
// after-commit steps. Cancellation travels as an error instead.
enum class TxOutcome { kCommitted, kVideoMissing };

// Steps that need no database: the plan, the snapshot, the progress counter
// and the staged proxy's file check and profile. A profile the recording
// would refuse fails here, before anything is written, instead of after the
// commit.
Result<ImportState> prepare_import(const ImportRequest& request) {
  print(fmt::format("[save_results] Saving results for video {}", request.video_id));
  ImportState state;
  state.plan = build_persist_plan(request.options);
  state.scope = import_scope_from_options(request.options);
  // Without outputs the snapshot stays empty, but the planned groups still run. Planned chapters,
  // for example, are then deleted within the scope and none are inserted.
  if (request.outputs) state.snapshot = take_import_snapshot(*request.outputs);
  state.progress = std::make_unique<ImportProgress>(import_progress_total(state.plan, state.snapshot),
                                                    request.progress);
  // A proxy file that fails the check does not fail the import; it only leaves proxy_valid false.
  // The profile is examined for a valid file alone, since no other is recorded.
  if (state.snapshot.proxy_path) {
    state.proxy_valid = is_valid_proxy_file(*state.snapshot.proxy_path);
    if (state.proxy_valid) {
      auto profile = accepted_proxy_profile(request.options.proxy_profile);
      if (!profile) {
        return std::unexpected(
            wrap(Status(std::unexpected(profile.error())), "Failed to persist proxy optimized variant").error());
      }
    }
  }
  return state;
}

// Hooks are optional, and an empty one counts as success.
Status run_group(const TxGroup& group, const ImportTxContext& context, std::string_view what) {
  if (!group) return ok();
  return wrap(group(context), what);
}

// Every group writes on the same transaction, and the first error returns at once, leaving the
// rollback to the caller's `tx`. `stored_has_audio` is the value read from the video row
// beforehand, needed when the run brings no metadata.
Status write_groups(const ImportRequest& request, ImportState& state, db::sqlite::Transaction& tx,
                    std::optional<bool> stored_has_audio) {
  auto& snap = state.snapshot;
  const auto& hooks = request.hooks;
  // The count is 0 or 1, so a database without a scenes table gives a false flag for the scene
  // writer and not an SQL error here.
  auto probe = tx.fetch_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", std::string_view("scenes"));
  if (!probe) return wrap(Status(std::unexpected(probe.error())), "Failed to inspect scenes table");
  const bool scenes_table_exists = *probe > 0;

  const ImportTxContext ctx{tx, request.video_id, state.scope, state.plan, request.options, snap,
                            *state.progress};
  if (state.plan.transcriptions) ZARVO_TRY(persist_transcript_rows_with_tx(ctx));
  if (state.plan.scenes) {
    ZARVO_TRY(persist_scene_rows_with_tx(tx, request.video_id, state.scope, scenes_table_exists, snap.scenes));
  }
  // Either the prescan or a non-empty candidate list is enough. The canonical moments depend on
  // the same condition and run after the prescan hook, so an error there keeps them from running.
  if (snap.visual_moment_prescan || !snap.visual_moment_candidates.empty()) {
    ZARVO_TRY(run_group(hooks.write_visual_moment_prescan, ctx, "Failed to persist visual moment prescan"));
    if (!snap.visual_moment_candidates.empty()) {
      print(fmt::format("[save_results] Inserted {} visual moment candidates",
                        snap.visual_moment_candidates.size()));
    }
    ZARVO_TRY(run_group(hooks.write_visual_canonical_moments, ctx,
                        "Failed to persist visual canonical moments"));
  }
  if (snap.moment_atlas) {
    ZARVO_TRY(run_group(hooks.write_moment_atlas, ctx, "Failed to persist visual moment atlas"));
  }
  // With the mode on, the hook runs even when no event was found. With the mode off, it still runs
  // if the snapshot carries a summary or events.
  if (request.options.rare_event_mode != records::RareEventMode::kOff || snap.rare_event_summary ||
      !snap.rare_events.empty()) {
    ZARVO_TRY(run_group(hooks.write_rare_events, ctx, "Failed to persist rare events"));
    if (!snap.rare_events.empty()) {
      print(fmt::format("[save_results] Inserted {} rare events", snap.rare_events.size()));
    }
  }
  // Planned scenes alone trigger this hook, even when the snapshot has no scene map.
  if (state.plan.scenes || snap.scene_map || snap.visual_moment_prescan) {
    ZARVO_TRY(run_group(hooks.write_scene_map, ctx, "Failed to persist scene map artifact"));
  }
  if (state.plan.faces && state.faces) ZARVO_TRY(state.faces->write_rows(ctx));
  if (state.plan.chapters) ZARVO_TRY(persist_chapter_rows_with_tx(ctx));
  return persist_video_row_with_tx(ctx, stored_has_audio, state.proxy_valid);
}

// From the face preparation to the commit, on `pool`.
Result<TxOutcome> run_transaction(db::DbPool& pool, const ImportRequest& request, ImportState& state) {
  // The face group prepares on the pool before pool.begin(), so this work is not part of the
  // transaction, and a failure here returns before one is opened.
  if (state.plan.faces && request.hooks.make_face_group) {
    state.faces = request.hooks.make_face_group();
    if (state.faces) {
      const ImportPrepareContext prepare{pool, request.video_id, request.video_path, state.scope,
                                         state.plan, request.options, state.snapshot};
      ZARVO_TRY(state.faces->prepare(prepare));
    }
  }
  if (request.hooks.verify_visual_inputs) request.hooks.verify_visual_inputs(state.snapshot);

  // has_audio is fetched along with the status because persist_video_row_with_tx falls back to it
  // when the snapshot has no metadata.
  ZARVO_ASSIGN_OR_RETURN(
      auto row, pool.fetch_optional("SELECT status, has_audio FROM videos WHERE id = ?", request.video_id));
  if (!row) {
    print(fmt::format("[save_results] Skipping save for video {}: record no longer exists in DB",
                      request.video_id));
    return TxOutcome::kVideoMissing;
  }
  ZARVO_ASSIGN_OR_RETURN(auto status, row->get<std::optional<std::string>>("status"));
  ZARVO_ASSIGN_OR_RETURN(auto has_audio, row->get<std::optional<bool>>("has_audio"));
  // A null status compares unequal to the text, so such a video is imported.
  if (status == "canceled") {
    print(fmt::format("[save_results] Skipping save for video {}: processing was canceled",
                      request.video_id));
    return make_error(std::string(kImportCanceledMessage), ErrorKind::kCancelled);
  }

  ZARVO_ASSIGN_OR_RETURN(auto tx, pool.begin());
  // Dropping `tx` uncommitted on an error rolls every group back.
  ZARVO_TRY(write_groups(request, state, tx, has_audio));
  ZARVO_TRY(tx.commit());
  return TxOutcome::kCommitted;
}

// Turns the scope into the range of moments to mark. A failure is logged and not returned, so it
// cannot fail an import whose rows are already committed.
void mark_moments_dirty(const ImportDbRoute& route, const ImportRequest& request,
                        const ImportScope& scope) {
  const auto& start = scope.window_start;
  const auto& end = scope.window_end;
  Status marked = route.write(kMarkMomentsDirtyLabel, [&](db::DbPool& pool) -> Status {
    if (start && end) return runtime::mark_video_moments_dirty_if_enabled(pool, request.video_id, *start, *end);
    // With one bound known, a one-second range next to it is marked: a start of 42 gives 42 to 43.
    if (start) return runtime::mark_video_moments_dirty_if_enabled(pool, request.video_id, *start, *start + 1.0);
    // The lower bound is kept at zero or above: an end of 90 gives 89 to 90, an end of 0.4 gives 0
    // to 0.4.
    if (end) {
      return runtime::mark_video_moments_dirty_if_enabled(pool, request.video_id,
                                                          std::max(*end - 1.0, 0.0), *end);
    }
    return runtime::mark_video_moments_dirty_full_if_enabled(pool, request.video_id);
  });
  if (!marked) {
    ZARVO_ERROR(kLogTarget, "[save_results] moments dirty-mark failed for video {}: {}", request.video_id,
                marked.error().message());
  }
}

// The steps run in sequence and a returned error skips the rest: if the face step fails, the proxy
// variant is not recorded, no moments are marked and no enrichment runs.
Status run_after_commit(const ImportDbRoute& route, const ImportRequest& request, ImportState& state) {
  const ImportPostCommitContext ctx{route, request.video_id, request.video_path, state.scope,
                                    state.plan, request.options, state.snapshot};
  if (state.plan.faces && state.faces) ZARVO_TRY(state.faces->after_commit(ctx));
  if (state.snapshot.proxy_path && state.proxy_valid) {
    const auto& snap = state.snapshot;
    ZARVO_TRY(wrap(route.write(kSaveProxyVariantLabel,
                               [&](db::DbPool& pool) {
                                 return record_proxy_variant_ready(pool, request.video_id, *snap.proxy_path,
                                                                   request.options.proxy_profile,
                                                                   snap.proxy_size_bytes);
                               }),
                   "Failed to persist proxy optimized variant"));
  }
  if (state.plan.transcriptions) mark_moments_dirty(route, request, state.scope);
  const auto& o = request.options;
  // Enrichment needs its own option, both scene options and a hook. It is handed the request's
  // outputs themselves, not the snapshot.
  if (o.long_video_enrichment && o.scene_detection && o.scene_description &&
      request.hooks.run_long_video_enrichment) {
    const EnrichmentContext enrichment{route,           request.video_id, request.video_path,
                                       request.outputs, request.app,      request.vision,
                                       request.options};
    ZARVO_TRY(request.hooks.run_long_video_enrichment(enrichment));
  }
  return ok();
}

Status missing_pool_error() {
  return make_error("the import has neither a database state nor a pool", ErrorKind::kInternal);
}

}  // namespace

ImportSnapshot take_import_snapshot(records::IngestionOutputs& o) {
  // Each guard is a named local so that it lives until the function returns; as a temporary it
  // would unlock before the next one is taken, and the copies could mix two states of the run.
  // Keep the order when adding a field, since taking these locks in differing orders can deadlock.
  auto metadata = o.metadata.read();
  auto scenes = o.scenes.lock();
  auto chapters = o.chapters.lock();
  auto transcription = o.transcription.read();
  auto thumbnail_description = o.thumbnail_description.read();
  auto summary = o.summary.read();
  auto prescan = o.visual_moment_prescan.read();
  auto candidates = o.visual_moment_candidates.lock();
  auto rare_event_summary = o.rare_event_summary.read();
  auto rare_events = o.rare_events.lock();
  auto atlas = o.moment_atlas.read();
  auto scene_map = o.scene_map.read();
  auto thumbnail_path = o.thumbnail_path.read();
  auto candidate_thumbnails = o.candidate_thumbnails.lock();
  auto faces = o.face_appearances.lock();
  auto speech = o.speech_activity.read();
  auto proxy_path = o.proxy_path.read();
  auto proxy_size = o.proxy_size_bytes.read();

  ImportSnapshot snap;
  snap.metadata = metadata.value;
  snap.scenes = scenes.value;
  snap.chapters = chapters.value;
  snap.transcription = transcription.value;
  snap.thumbnail_description = thumbnail_description.value;
  snap.summary = summary.value;
  snap.visual_moment_prescan = prescan.value;
  snap.visual_moment_candidates = candidates.value;
  snap.rare_event_summary = rare_event_summary.value;
  snap.rare_events = rare_events.value;
  snap.moment_atlas = atlas.value;
  snap.scene_map = scene_map.value;
  snap.thumbnail_path = thumbnail_path.value;
  snap.candidate_thumbnails = candidate_thumbnails.value;
  snap.face_appearances = faces.value;
  snap.speech_activity = speech.value;
  snap.proxy_path = proxy_path.value;
  snap.proxy_size_bytes = proxy_size.value;
  return snap;
}

// Speech spans are not counted. With 120 segments, 30 scenes and 8 chapters planned and faces
// unplanned, the total is 158.
std::uint64_t import_progress_total(const PersistPlan& plan, const ImportSnapshot& snapshot) {
  std::uint64_t total = 0;
  if (plan.transcriptions && snapshot.transcription) total += snapshot.transcription->segments.size();
  if (plan.scenes) total += snapshot.scenes.size();
  if (plan.faces) total += snapshot.face_appearances.size();
  if (plan.chapters) total += snapshot.chapters.size();
  return total;
}

Status save_results_once(const ImportRequest& request) {
  if (!request.pool) return missing_pool_error();
  ZARVO_ASSIGN_OR_RETURN(auto state, prepare_import(request));
  db::DbPool pool = *request.pool;
  ZARVO_ASSIGN_OR_RETURN(auto outcome, run_transaction(pool, request, state));
  if (outcome == TxOutcome::kVideoMissing) return ok();
  return run_after_commit(ImportDbRoute::direct(pool), request, state);
}

// Falls back to the request's pool when there is no application handle or when the handle has no
// DbState.
Status save_result_bundle(const ImportRequest& request) {
  std::shared_ptr<db::DbState> db_state;
  if (request.app) {
    if (auto found = request.app->try_state<db::DbState>()) db_state = std::move(*found);
  }
  if (!db_state) return save_results_once(request);

  ZARVO_ASSIGN_OR_RETURN(auto state, prepare_import(request));
  auto writer = db_state->writer();
  // The writer job covers run_transaction alone, face preparation included; prepare_import has
  // finished by then. The state is captured by reference, so the face group created inside the job
  // is there for run_after_commit.
  ZARVO_ASSIGN_OR_RETURN(auto outcome,
                         writer.write(kSaveResultBundleLabel, request.time_limit,
                                      [&](db::DbPool& pool) { return run_transaction(pool, request, state); }));
  if (outcome == TxOutcome::kVideoMissing) return ok();
  return run_after_commit(ImportDbRoute::through_writer(db_state->read_pool(), writer, request.time_limit),
                          request, state);
}

}  // namespace zarvo::ingestion::persist
