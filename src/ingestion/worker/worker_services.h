// The handles every queue-worker operation works through: the application
// (events, notices), the database slot (the single writer) and the read pool.
#pragma once

#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/state.h"
#include "platform/shell/app_handle.h"

namespace zarvo::ingestion::worker {

struct WorkerServices {
  platform::shell::AppHandle app;
  db::DbState db;
  mutable db::DbPool pool;  // a shared handle; its queries are not const
};

// Errors are informational to the user interface: a failed emit never stops
// the work that raised it.
void emit_ignoring_failure(const platform::shell::AppHandle& app, std::string_view event,
                           const nlohmann::ordered_json& payload);

}  // namespace zarvo::ingestion::worker
