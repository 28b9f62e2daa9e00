// Text helpers of the durable job queue: the canonical stored form of a job
// request and failure classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/job_spec.h"

namespace zarvo::queue {

// Re-serialises a spec; text that is not a spec is taken as a legacy
// options-only payload and wrapped (with a line on standard error).
Result<std::string> canonicalize_spec_json(std::string_view payload, std::string_view video_id,
                                           std::string_view file_path);

// A stored deferred successor; blank or unreadable text gives none (the
// unreadable case with a line on standard error).
std::optional<records::IngestionJobSpec> parse_optional_next_spec(const std::optional<std::string>& payload);

// "timeout", "permission", "missing_file", "network", "io" or "unknown".
std::string_view normalize_failure_kind(std::string_view message);

}  // namespace zarvo::queue
