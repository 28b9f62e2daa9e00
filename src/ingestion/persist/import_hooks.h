// What the result-bundle import hands the write groups it does not implement
// itself (faces and their vector mirror, visual moments, the moment atlas,
// the scene map, rare events, the long-video enrichment), and the small
// shared types every group sees: the persist plan, the import scope, the
// progress counter and the database route used after the commit.
//
// Groups inside the transaction get the open transaction and never commit
// it; an error they return rolls the whole import back. The frame checks
// each group's condition, wraps its error and prints its count line where
// the import owns those; a hook that is not set does nothing.
//
// This header only grows: fields and hooks are added, never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/transaction.h"
#include "db/writer.h"
#include "platform/shell/app_handle.h"
#include "records/ingestion_options.h"
#include "records/outputs.h"
#include "records/result_bundle.h"

namespace zarvo::llm {
class VisionEngine;
}

namespace zarvo::ingestion::persist {

// Which write groups an import runs, from the run's options.
struct PersistPlan {
  bool transcriptions = false;        // transcript and speech rows, moment dirty marks
  bool scenes = false;                // scene rows, the scene-map row
  bool chapters = false;              // chapter rows
  bool faces = false;                 // face rows and the face-vector mirror
  bool video_row = true;              // the video row's status
  bool transcription_status = false;  // the video row's transcription_status
  friend bool operator==(const PersistPlan&, const PersistPlan&) = default;
};

PersistPlan build_persist_plan(const records::IngestionOptions& options);

// The part of the video a run replaces: a time window from the option
// timeRange and/or the index segment from sourceSegmentId. Each group
// narrows its deletes to it with its own predicates.
struct ImportScope {
  std::optional<double> window_start;
  std::optional<double> window_end;
  std::optional<std::string> source_segment;

  bool whole_video() const { return !window_start && !window_end && !source_segment; }
  friend bool operator==(const ImportScope&, const ImportScope&) = default;
};

ImportScope import_scope_from_options(const records::IngestionOptions& options);

// Rows written so far against rows expected; the callback, when set, hears
// every advance.
class ImportProgress {
 public:
  using Callback = std::function<void(std::uint64_t done, std::uint64_t total)>;

  ImportProgress(std::uint64_t total, Callback callback)
      : total_(total), callback_(std::move(callback)) {}

  void advance(std::uint64_t rows) {
    done_ += rows;
    if (callback_) callback_(done_, total_);
  }
  std::uint64_t done() const { return done_; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  Callback callback_;
};

// How work after the commit reaches the database. On the writer route each
// write is a labelled job of the single writer of its own, so the writer is
// free between them (and during vision calls); without a writer the job runs
// at once on the import's pool.
class ImportDbRoute {
 public:
  using Job = std::function<Status(db::DbPool&)>;

  static ImportDbRoute direct(db::DbPool pool) { return ImportDbRoute(std::move(pool), {}, {}); }
  static ImportDbRoute through_writer(db::DbPool read_pool, db::DbWriterHandle writer,
                                      db::WriteTimeLimit time_limit) {
    return ImportDbRoute(std::move(read_pool), std::move(writer), time_limit);
  }

  // Runs `job` as the writer job `label` (or directly) and returns its
  // result, or the writer's own error.
  Status write(std::string_view label, const Job& job) const;
  // A pool for reads; never the writer's.
  db::DbPool& read_pool() const { return pool_; }
  bool uses_writer() const { return writer_.has_value(); }

 private:
  ImportDbRoute(db::DbPool pool, std::optional<db::DbWriterHandle> writer,
                db::WriteTimeLimit time_limit)
      : pool_(std::move(pool)), writer_(std::move(writer)), time_limit_(time_limit) {}

  mutable db::DbPool pool_;
  std::optional<db::DbWriterHandle> writer_;
  db::WriteTimeLimit time_limit_;
};

// The outputs as the import read them at its start: the fields the import
// and its groups use, copied under their locks. The image-text and audio
// embeddings, the chunk summaries and event anchors, the chapter
// thumbnails, the object enrichment jobs and the prefilter summary are left
// empty.
using ImportSnapshot = records::IngestionResultPayload;

// Before the transaction: the import's pool (nothing is written yet).
struct ImportPrepareContext {
  db::DbPool& pool;
  std::string_view video_id;
  std::string_view video_path;
  const ImportScope& scope;
  const PersistPlan& plan;
  const records::IngestionOptions& options;
  const ImportSnapshot& snapshot;
};

// Inside the transaction.
struct ImportTxContext {
  db::sqlite::Transaction& tx;
  std::string_view video_id;
  const ImportScope& scope;
  const PersistPlan& plan;
  const records::IngestionOptions& options;
  const ImportSnapshot& snapshot;
  ImportProgress& progress;
};

// After the commit.
struct ImportPostCommitContext {
  const ImportDbRoute& db;
  std::string_view video_id;
  std::string_view video_path;
  const ImportScope& scope;
  const PersistPlan& plan;
  const records::IngestionOptions& options;
  const ImportSnapshot& snapshot;
};

// Last, after the commit and the other post-commit steps.
struct EnrichmentContext {
  const ImportDbRoute& db;
  std::string_view video_id;
  std::string_view video_path;
  std::shared_ptr<records::IngestionOutputs> outputs;
  const std::optional<platform::shell::AppHandle>& app;
  std::shared_ptr<llm::VisionEngine> vision;
  const records::IngestionOptions& options;
};

// The face group, one object per import, so what it prepares before the
// transaction (the vector-store path and the vector records) stays with it
// until after the commit. Only made when plan.faces is set.
class FaceImportGroup {
 public:
  virtual ~FaceImportGroup() = default;
  // Before the transaction; an error fails the import with nothing written.
  virtual Status prepare(const ImportPrepareContext& context) = 0;
  // Inside the transaction, after the scene map and before the chapters;
  // prints its own count line and returns its own messages.
  virtual Status write_rows(const ImportTxContext& context) = 0;
  // First after the commit (mirror, repair job, track rebuild); an error
  // fails the import although its rows stay committed.
  virtual Status after_commit(const ImportPostCommitContext& context) = 0;
};

using TxGroup = std::function<Status(const ImportTxContext&)>;

struct ImportHooks {
  std::function<std::unique_ptr<FaceImportGroup>()> make_face_group;
  // Before the transaction: checks the visual-moment candidates and the
  // scene map in the import's own snapshot copy, replacing them with the
  // verified forms that the groups below then store.
  std::function<void(ImportSnapshot&)> verify_visual_inputs;
  // Prescan state and candidates; the frame wraps errors as "Failed to
  // persist visual moment prescan: {}" and prints the candidate count.
  TxGroup write_visual_moment_prescan;
  // Canonical moments; wrapped "Failed to persist visual canonical moments: {}".
  TxGroup write_visual_canonical_moments;
  // The atlas row, called when the snapshot has an atlas; wrapped "Failed to
  // persist visual moment atlas: {}".
  TxGroup write_moment_atlas;
  // The scene-map row (also with no map, to clear it); wrapped "Failed to
  // persist scene map artifact: {}".
  TxGroup write_scene_map;
  // Wrapped "Failed to persist rare events: {}".
  TxGroup write_rare_events;
  // Its error becomes the import's.
  std::function<Status(const EnrichmentContext&)> run_long_video_enrichment;
};

// The hooks the import uses unless told otherwise: every group built so
// far wired in.
ImportHooks default_import_hooks();

}  // namespace zarvo::ingestion::persist
