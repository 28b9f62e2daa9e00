// The static camera scan of one video from request to response: start-up
// checks, planning, the result cache, the background, the frame scan, the
// merged events and the progress events; and its registered entry, the one
// way the rest of the system starts a scan.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "platform/shell/app_handle.h"
#include "static_scan/progress.h"
#include "static_scan/records.h"

namespace zarvo::static_scan {

// The error is returned as is; the registered entry reports it.
Result<StaticCameraScanResponse> run_static_camera_scan(
    const StaticCameraScanRequest& request, platform::shell::AppHandle app,
    const std::shared_ptr<StaticCameraScanProgressReporter>& reporter,
    const concurrency::CancelToken& cancel);

// Keys the scan (the trimmed request key, else a fresh UUID), registers it
// for cancellation, runs it, sends the "failed" event on error and
// unregisters the key. The error text is the scan error's message.
// `caller_cancel`, when given, cancels the scan too (a job being cancelled
// must not wait for its whole scan).
std::expected<StaticCameraScanResponse, std::string> run_registered_static_camera_scan(
    const StaticCameraScanRequest& request, const platform::shell::AppHandle& app,
    const concurrency::CancelToken* caller_cancel = nullptr);

}  // namespace zarvo::static_scan
