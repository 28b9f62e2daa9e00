/*
 * Carries one job's reports and results to the places that others read them from. A report can
 * reach the job registry, the segment's database row and the user interface; the reporting methods
 * differ in which of these they touch and in whether an unchanged status still counts. Status
 * changes go through apply_runtime_status_update, row writes through spawn_segment_runtime_update
 * and events through send. Failed row writes are logged and event results ignored, so callers get
 * no error back. The setters and getters at the end work on the shared outputs one slot at a time,
 * which makes their order matter where two slots belong together.
 */
#include "ingestion/scheduler/context.h"

#include "base/log.h"

namespace zarvo::ingestion::scheduler {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::context";

// One UPDATE per report, straight on the pool. The stored percent only ever
// rises, so out-of-order updates cannot move it back.
constexpr const char* kSegmentUpdateSql =
    "UPDATE video_index_segments SET "
    "status_phase = COALESCE(?, status_phase), "
    "progress_percent = CASE WHEN ? IS NULL THEN progress_percent "
    "WHEN progress_percent IS NULL THEN ? "
    "ELSE MAX(progress_percent, ?) END, "
    "status_message = COALESCE(?, status_message), "
    "status_log = COALESCE(?, status_log), "
    "updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?";

}  // namespace

Error missing_seam_error(std::string_view what) {
  return Error(fmt::format("{} is not available in this program", what), ErrorKind::kUnavailable);
}

void IngestionContext::send(std::string_view event, Payload payload) const {
  if (!app_handle) return;
  if (coalescer) {
    coalescer->emit(event, std::move(payload));
    return;
  }
  // Delivery is best effort: the interface missing an event must not fail
  // the job that reported it.
  (void)app_handle->emit(event, payload);
}

// Touches neither the registry nor the segment row: without an interface the call has no effect at
// all. An absent progress leaves its key out of the event rather than sending zero.
void IngestionContext::emit_progress(std::string_view phase, std::string_view message,
                                     std::optional<std::int32_t> progress) const {
  if (!app_handle) return;
  Payload payload = Payload::object();
  payload["videoId"] = video_id;
  payload["phase"] = phase;
  payload["message"] = message;
  if (progress) payload["progress"] = *progress;
  // Progress never waits behind a writer of these slots: a busy slot
  // leaves its key out of this event.
  if (auto metadata = outputs->metadata.try_read(); metadata && metadata->value) {
    payload["videoDuration"] = metadata->value->duration;
  }
  // Each slot's read handle lives only for its own if statement, so neither is still held when the
  // event is sent.
  if (auto thumbnail = outputs->thumbnail_path.try_read(); thumbnail && thumbnail->value) {
    payload["thumbnail"] = *thumbnail->value;
  }
  send("ingestion-progress", std::move(payload));
}

// The result is filled inside the registry callback, so it stays empty when the callback does not
// run. Unlike the segment row, the entry follows the latest report even downwards: with 40 stored,
// a report of 30 sets 30 and counts as a change, while a repeated 40 with the same phase and
// message does not.
std::optional<std::pair<records::IngestionJobStatus, bool>> apply_runtime_status_update(
    JobRegistry& registry, PhaseTimingMap& timings, std::string_view video_id,
    records::IngestionPhase phase, std::optional<std::uint8_t> progress,
    const std::optional<std::string>& message) {
  std::optional<std::pair<records::IngestionJobStatus, bool>> result;
  (void)registry.update(std::string(video_id), [&](records::IngestionJobStatus& status) {
    bool changed = false;
    if (status.phase != phase) {
      // Entry lock, then the timing map's shard lock: no code takes them
      // the other way round.
      track_ingestion_phase_transition(timings, video_id, phase);
      status.phase = phase;
      changed = true;
    }
    if (progress && status.progress != *progress) {
      status.progress = *progress;
      changed = true;
    }
    if (message && status.message != *message) {
      status.message = *message;
      changed = true;
    }
    // The copy is taken while the entry is still being updated, so it shows exactly this update's
    // outcome and callers can build events from it afterwards.
    result.emplace(status, changed);
  });
  return result;
}

// The row update is issued before the registry is consulted, so it goes out even for a video with
// no registry entry; the two events then do not.
void IngestionContext::update_status(records::IngestionPhase phase, std::uint8_t progress,
                                     std::string_view message) const {
  const std::string id = phase_id(phase);
  spawn_segment_runtime_update(id, progress, std::string(message), std::nullopt);
  auto updated = apply_runtime_status_update(*job_registry, *phase_timings, video_id, phase,
                                             progress, std::string(message));
  if (!updated || !app_handle) return;
  const records::IngestionJobStatus& status = updated->first;
  send("ingestion-status-update", records::to_json_value(status));
  Payload progress_payload = Payload::object();
  progress_payload["videoId"] = video_id;
  progress_payload["phase"] = id;
  progress_payload["message"] = status.message;
  progress_payload["progress"] = status.progress;
  send("processing-progress", std::move(progress_payload));
}

void IngestionContext::sync_runtime_status(records::IngestionPhase phase,
                                           std::optional<std::uint8_t> progress,
                                           std::optional<std::string> message) const {
  const std::string id = phase_id(phase);
  auto updated =
      apply_runtime_status_update(*job_registry, *phase_timings, video_id, phase, progress, message);
  // The registry decides here whether anything else happens: a repeated or unregistered status
  // writes no row and sends no event.
  if (!updated || !updated->second) return;
  std::optional<std::int64_t> percent;
  if (progress) percent = *progress;
  spawn_segment_runtime_update(id, percent, std::move(message), std::nullopt);
  if (app_handle) send("ingestion-status-update", records::to_json_value(updated->first));
}

// The phase is free text that goes to the row and the event, not to the registry. The row keeps
// just the latest line, since the update replaces status_log instead of appending to it.
void IngestionContext::emit_log(std::string_view phase, std::string_view line) const {
  spawn_segment_runtime_update(std::string(phase), std::nullopt, std::nullopt, std::string(line));
  if (!app_handle) return;
  Payload payload = Payload::object();
  payload["videoId"] = video_id;
  payload["phase"] = phase;
  payload["log"] = line;
  send("processing-progress", std::move(payload));
}

void IngestionContext::spawn_segment_runtime_update(std::optional<std::string> phase,
                                                    std::optional<std::int64_t> progress,
                                                    std::optional<std::string> message,
                                                    std::optional<std::string> log) const {
  if (!options.source_segment_id || !db_pool) return;
  // The task owns copies of all it uses, because it may run after the caller has returned and its
  // arguments are gone.
  auto run = [pool = *db_pool, segment_id = *options.source_segment_id, phase = std::move(phase),
              progress, message = std::move(message), log = std::move(log)]() mutable {
    // Arguments follow the order of the placeholders, and progress fills the three in the CASE.
    // With 40 stored, a report of 25 keeps 40; with nothing stored it writes 25; a null report
    // keeps what is there.
    auto updated = pool.execute(kSegmentUpdateSql, phase, progress, progress, progress, message,
                                log, segment_id);
    if (!updated) {
      base::logger(kLogTarget)->warn("Failed to update runtime state for segment {}: {}",
                                     segment_id, updated.error().message());
    }
  };
  if (shared_runtime) {
    // The caller never waits for the row; a pool that is shutting down
    // simply drops the update, as a dropped runtime would.
    if (Status queued = shared_runtime->execute(std::move(run)); !queued) {
      // The id is read from the options again because the local copy was moved into the task.
      base::logger(kLogTarget)->warn("Failed to update runtime state for segment {}: {}",
                                     *options.source_segment_id, queued.error().message());
    }
    return;
  }
  // Without a shared pool the caller waits for the database write.
  run();
}

void IngestionContext::set_rare_events(std::vector<records::VideoRareEvent> events) const {
  outputs->rare_events.replace(std::move(events));
}
void IngestionContext::set_rare_event_summary(
    std::optional<records::VideoRareEventSummary> summary) const {
  outputs->rare_event_summary.set(std::move(summary));
}
void IngestionContext::set_visual_moment_prescan_state(records::VisualMomentPrescanState state) const {
  outputs->visual_moment_prescan.set(std::move(state));
}
void IngestionContext::set_visual_moment_candidates(
    std::vector<records::VisualMomentCandidate> candidates) const {
  outputs->visual_moment_candidates.replace(std::move(candidates));
}
void IngestionContext::set_visual_moment_atlas(records::MomentAtlasArtifact atlas,
                                               std::vector<double> scene_boundaries) const {
  // Boundaries first: a reader that sees the new atlas sees its boundaries.
  outputs->moment_scene_boundaries.set(std::move(scene_boundaries));
  outputs->moment_atlas.set(std::move(atlas));
}
void IngestionContext::set_scene_map_artifact(records::SceneMapArtifact artifact) const {
  outputs->scene_map.set(std::move(artifact));
}
void IngestionContext::set_prefilter_summary(records::VisualPrefilterSummary summary) const {
  outputs->visual_prefilter_summary.set(std::move(summary));
}
void IngestionContext::clear_prefilter_summary() const {
  outputs->visual_prefilter_summary.set(std::nullopt);
}
// To get matching boundaries, read the atlas first and the boundaries after it: the setter stores
// them in the opposite order.
std::optional<records::MomentAtlasArtifact> IngestionContext::visual_moment_atlas() const {
  return outputs->moment_atlas.get();
}
std::vector<double> IngestionContext::moment_scene_boundaries() const {
  return outputs->moment_scene_boundaries.get();
}
std::vector<records::VisualMomentCandidate> IngestionContext::visual_moment_candidates() const {
  return outputs->visual_moment_candidates.snapshot();
}
// Slots are emptied one after another, so a concurrent reader can meet a partly cleared state. The
// prefilter summary is left alone; it has its own clear.
void IngestionContext::clear_visual_moment_prescan() const {
  outputs->visual_moment_prescan.set(std::nullopt);
  outputs->visual_moment_candidates.replace({});
  outputs->rare_event_summary.set(std::nullopt);
  outputs->rare_events.replace({});
  // The atlas goes before its boundaries, the reverse of setting them, so clearing never leaves an
  // atlas stored whose boundaries are already gone.
  outputs->moment_atlas.set(std::nullopt);
  outputs->moment_scene_boundaries.set({});
  outputs->scene_map.set(std::nullopt);
}

}  // namespace zarvo::ingestion::scheduler
