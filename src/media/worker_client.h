// Asking the media worker for facts on behalf of the rest of the system, and
// the texts its replies are reported with.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "media/quick_video_metadata.h"
#include "media/worker_protocol.h"
#include "platform/shell/app_handle.h"

namespace zarvo::media {

// Duration, size, codec and audio presence through the application's
// supervisor (the managed MediaWorkerState).
Result<QuickVideoMetadata> probe_video_metadata_via_worker(const platform::shell::AppHandle& app,
                                                           std::string_view path);

// "code: message"
std::string format_worker_error(std::string_view code, std::string_view message);
// "unexpected response to {operation} request: {reply in text form}"
std::string unexpected_response_error(std::string_view operation, const WorkerResponse& response);

}  // namespace zarvo::media
