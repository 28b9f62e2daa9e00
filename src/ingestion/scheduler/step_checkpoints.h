// Rows of ingestion_step_checkpoints: how far a resumable step got, its
// partial outputs and whether it finished or failed. A rerun reads them back;
// the job lifecycle clears the rows of steps it reruns from scratch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "db/pool.h"
#include "db/sqlite/connection.h"

namespace zarvo::ingestion::scheduler {

enum class StepCheckpointStatus { kCompleted, kPartial, kFailed };

// "completed", "partial", "failed".
std::string_view checkpoint_status_text(StepCheckpointStatus status);

// Writes the (video, step) row on `connection` (the writer's, for callers
// inside a writer job). The first save's started_at is kept by later ones;
// completed_at is set for completed and failed saves and cleared by partial
// ones. Outputs absent store NULL.
Status save_step_checkpoint(db::sqlite::Connection& connection, std::string_view video_id,
                            std::string_view step_name, StepCheckpointStatus status,
                            double progress, const std::optional<nlohmann::json>& step_outputs,
                            const std::optional<std::string>& error_message);

// Deletes the rows of `step_names` for the video.
Status clear_specific_step_checkpoints(db::DbPool& pool, std::string_view video_id,
                                       const std::vector<std::string>& step_names);

}  // namespace zarvo::ingestion::scheduler
