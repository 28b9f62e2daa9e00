/*
 * Writes and deletes the checkpoint rows that are keyed by video and step. Saving works on a
 * connection the caller already holds and reads the old row before replacing it, while clearing
 * borrows a connection from the pool. Database errors are returned to the caller at the first
 * statement that fails.
 */
#include "ingestion/scheduler/step_checkpoints.h"

#include <fmt/format.h>

#include "base/time.h"

namespace zarvo::ingestion::scheduler {

std::string_view checkpoint_status_text(StepCheckpointStatus status) {
  switch (status) {
    case StepCheckpointStatus::kCompleted:
      return "completed";
    case StepCheckpointStatus::kPartial:
      return "partial";
    case StepCheckpointStatus::kFailed:
      return "failed";
  }
  // Reached only for a value outside the enum, which then reads as unfinished.
  return "partial";
}

Status save_step_checkpoint(db::sqlite::Connection& connection, std::string_view video_id,
                            std::string_view step_name, StepCheckpointStatus status,
                            double progress, const std::optional<nlohmann::json>& step_outputs,
                            const std::optional<std::string>& error_message) {
  // Built from the pair, so repeated saves give the same id: video "v1" and step "Proxy" give
  // "v1_Proxy".
  const std::string id = fmt::format("{}_{}", video_id, step_name);
  const std::string now = base::now_rfc3339();
  std::optional<std::string> outputs_text;
  // Absent outputs stay NULL, but a present JSON null is stored as the text "null".
  if (step_outputs) outputs_text = step_outputs->dump();

  // The replace below writes a whole new row, so the first started_at must be read beforehand and
  // carried over. A missing row or a NULL value falls back to the current time.
  ZARVO_ASSIGN_OR_RETURN(
      auto existing,
      connection.fetch_optional(
          "SELECT started_at FROM ingestion_step_checkpoints WHERE video_id = ? AND step_name = ?",
          std::string(video_id), std::string(step_name)));
  std::string started_at = now;
  if (existing) {
    ZARVO_ASSIGN_OR_RETURN(auto stored, existing->get<std::optional<std::string>>(std::size_t{0}));
    if (stored) started_at = std::move(*stored);
  }
  std::optional<std::string> completed_at;
  if (status != StepCheckpointStatus::kPartial) completed_at = now;

  ZARVO_TRY(connection.execute(
      "INSERT OR REPLACE INTO ingestion_step_checkpoints (id, video_id, step_name, status, "
      "progress, step_outputs, error_message, started_at, completed_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, std::string(video_id), std::string(step_name),
      std::string(checkpoint_status_text(status)), progress, outputs_text, error_message,
      started_at, completed_at, now));
  return ok();
}

Status clear_specific_step_checkpoints(db::DbPool& pool, std::string_view video_id,
                                       const std::vector<std::string>& step_names) {
  if (step_names.empty()) return ok();  // nothing to clear; "IN ()" is not portable SQL
  std::string placeholders;
  // One placeholder per name: three names give "?,?,?". The names are bound as values and never
  // become part of the SQL text.
  for (std::size_t i = 0; i < step_names.size(); ++i) placeholders += i == 0 ? "?" : ",?";
  const std::string sql = fmt::format(
      "DELETE FROM ingestion_step_checkpoints WHERE video_id = ? AND step_name IN ({})",
      placeholders);
  return pool.with_connection([&](db::sqlite::Connection& c) -> Status {
    ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
    // SQLite numbers parameters from 1. The video id takes 1 and the names follow from 2, in the
    // order of the question marks.
    int index = 1;
    ZARVO_TRY(stmt.bind(index++, std::string(video_id)));
    for (const auto& name : step_names) ZARVO_TRY(stmt.bind(index++, name));
    ZARVO_TRY(stmt.run());
    return ok();
  });
}

}  // namespace zarvo::ingestion::scheduler
