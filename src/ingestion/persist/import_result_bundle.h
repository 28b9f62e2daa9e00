// The result-bundle import: a finished run's outputs stored for its video
// in one transaction (transcripts and speech spans, scenes, visual moments,
// rare events, the scene map, faces, chapters, the video row), then, after
// the commit, the face-vector mirror, the proxy variant, the moment-triage
// dirty marks and the long-video enrichment.
//
// With the shell's database state the transaction runs as one job of the
// single writer; each later step's writes are writer jobs of their own and
// vision calls run outside any, so a long enrichment never holds every
// other write of the process back, nor runs into the import's time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/pool.h"
#include "db/writer.h"
#include "ingestion/persist/import_hooks.h"
#include "platform/shell/app_handle.h"
#include "records/ingestion_options.h"
#include "records/outputs.h"

namespace zarvo::ingestion::persist {

inline constexpr std::string_view kSaveResultBundleLabel = "ingestion.save_result_bundle";
inline constexpr std::string_view kSaveProxyVariantLabel = "ingestion.save_result_bundle.proxy_variant";
inline constexpr std::string_view kMarkMomentsDirtyLabel = "ingestion.save_result_bundle.moments_dirty";
inline constexpr std::chrono::milliseconds kSaveResultBundleTimeLimit{600'000};

// The error a run whose video was canceled meanwhile gets; the job
// lifecycle recognises it.
inline constexpr std::string_view kImportCanceledMessage = "Job was canceled";

struct ImportRequest {
  // With a DbState in its managed state, the import goes through the writer.
  std::optional<platform::shell::AppHandle> app;
  std::string video_id;
  std::string video_path;  // for the face repair payload and the enrichment
  // The job's pool, used when there is no DbState.
  std::optional<db::DbPool> pool;
  std::shared_ptr<records::IngestionOutputs> outputs;
  std::shared_ptr<llm::VisionEngine> vision;  // only the enrichment uses it
  records::IngestionOptions options;
  ImportProgress::Callback progress;  // optional: (rows written, rows expected)
  ImportHooks hooks = default_import_hooks();
  // The limit of the transaction's writer job and of each later one.
  db::WriteTimeLimit time_limit = kSaveResultBundleTimeLimit;
};

// The outputs' fields the import reads, copied with all their locks held at
// once (taken in the collector's declaration order).
ImportSnapshot take_import_snapshot(records::IngestionOutputs& outputs);

// Rows the progress counter expects: transcript segments, scenes (counted
// but never advanced), face appearances and chapters, each when planned.
std::uint64_t import_progress_total(const PersistPlan& plan, const ImportSnapshot& snapshot);

// Through the writer when the request's application handle holds a
// DbState, otherwise directly on the request's pool. Ok also when the video
// row is gone (nothing written); kImportCanceledMessage when its status is
// "canceled". An error after the commit fails the import although the
// committed rows stay.
Status save_result_bundle(const ImportRequest& request);

// The whole import directly on the request's pool.
Status save_results_once(const ImportRequest& request);

}  // namespace zarvo::ingestion::persist
