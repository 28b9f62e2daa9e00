#include "ingestion/worker/worker_services.h"

namespace zarvo::ingestion::worker {

void emit_ignoring_failure(const platform::shell::AppHandle& app, std::string_view event,
                           const nlohmann::ordered_json& payload) {
  // The user interface may be gone or slow; the notice is not worth failing for.
  (void)app.emit(event, payload);
}

}  // namespace zarvo::ingestion::worker
