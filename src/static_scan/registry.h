// Request keys and the process-wide registry through which a newer scan of a
// key cancels the older one still running under it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "concurrency/cancel_token.h"

namespace zarvo::static_scan {

// The whole message of the error a cancelled scan ends with.
inline constexpr std::string_view kStaticScanCancelledMessage = "__zarvo_background_task_canceled__";

Error static_camera_scan_cancelled_error();

// Trimmed of Unicode white space; an empty result is no key.
std::optional<std::string> normalize_request_key(std::optional<std::string_view> key);

// A fresh token stored under `key`; the token it displaces is cancelled.
concurrency::CancelToken register_static_camera_scan_cancellation(std::string key);

// Removes the entry of `key` only while it still holds `token`, so an older
// scan that ends after a newer one registered the same key leaves the newer
// scan cancellable. The token is not cancelled.
void unregister_static_camera_scan_cancellation(std::string_view key,
                                                const concurrency::CancelToken& token);

// Whether `key` currently has an entry (tests and diagnostics).
bool static_camera_scan_registered(std::string_view key);

}  // namespace zarvo::static_scan
