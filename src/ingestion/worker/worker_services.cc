#include "ingestion/worker/worker_services.h"

namespace zarvo::ingestion::worker {

void emit_ignoring_failure(const platform::shell::AppHandle& app, std::string_view event,
                           const nlohmann::ordered_json& payload) {
  // The user interface may be gone or slow; the notice is not worth failing for.
  (void)app.emit(event, payload);
}

std::string ascii_lowered(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return copy;
}

}  // namespace zarvo::ingestion::worker
