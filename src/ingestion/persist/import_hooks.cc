/*
 * Derives from a run's options what the import writes and which part of the video it replaces, and
 * runs post-commit jobs on the pool or through the writer.
 */
#include "ingestion/persist/import_hooks.h"

namespace zarvo::ingestion::persist {

PersistPlan build_persist_plan(const records::IngestionOptions& options) {
  PersistPlan plan;
  plan.transcriptions = options.transcription;
  // Description alone, with detection off, still turns scene writing on.
  plan.scenes = options.scene_detection || options.scene_description;
  plan.chapters = options.chapters;
  plan.faces = options.face_detection;
  plan.video_row = true;
  plan.transcription_status = options.transcription;
  return plan;
}

ImportScope import_scope_from_options(const records::IngestionOptions& options) {
  ImportScope scope;
  if (options.time_range) {
    scope.window_start = options.time_range->start;
    scope.window_end = options.time_range->end;
  }
  scope.source_segment = options.source_segment_id;
  return scope;
}

Status ImportDbRoute::write(std::string_view label, const Job& job) const {
  if (!writer_) return job(pool_);
  // The lambda holds `job` by reference, so it relies on the writer finishing before this call
  // returns.
  return writer_->write(label, time_limit_, [&job](db::DbPool& pool) -> Status { return job(pool); });
}

}  // namespace zarvo::ingestion::persist
