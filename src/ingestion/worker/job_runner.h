// The seam between the queue worker and the ingestion job lifecycle: the
// worker hands one leased job to a runner and can cancel it by video id.
#pragma once

#include <string_view>

#include "base/result.h"
#include "records/ingestion_options.h"

namespace zarvo::ingestion::worker {

class IngestionJobRunner {
 public:
  virtual ~IngestionJobRunner() = default;

  // Runs the video's job to its end, bundle import included; blocks. A
  // cancelled run fails with a text that is_cancellation_error accepts, a
  // second run of a running video with "Ingestion already running for ...".
  virtual Status run_local_pipeline_with_bundle_import(std::string_view video_id,
                                                       std::string_view media_path,
                                                       const records::IngestionOptions& options,
                                                       bool force) = 0;

  // Asks the video's running job to stop; it returns soon after. Safe to
  // call for a video with no running job.
  virtual void cancel_job(std::string_view video_id) = 0;

  // Whether a run of the video is under way in this process, whoever started
  // it (a queue job or a direct caller such as the bench flow).
  virtual bool has_running_job(std::string_view video_id) const = 0;
};

}  // namespace zarvo::ingestion::worker
