// Turns a job's stored options payload into options that can always run, and
// records what was found so the queue worker can warn and fail the job.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/ingestion_options.h"

namespace zarvo::records {

struct IngestionOptionsParseContext {
  std::string job_id;
  std::string source;         // "queue_claim", "source_recovery", ...
  std::string resolved_from;  // "json" or "defaults"
  std::vector<std::string> errors;
  std::string outcome;        // "success", "defaulted", "defaulted_invalid_json"
  std::string payload_state;  // "missing", "empty", "present"
  std::size_t payload_len = 0;
  bool used_defaults = false;

  // "{job_id}:{kind}": the key of a once-per-window warning.
  std::string warning_cache_key(std::string_view kind) const;
};

// Never fails: an unusable payload yields the fallback set, and the context
// says why.
std::pair<IngestionOptions, IngestionOptionsParseContext> load_and_validate_job_options(
    std::string_view job_id, const std::optional<std::string>& payload, std::string_view source);

// "invalid_ingestion_options:{source}:{payload_state}:{outcome}".
std::string invalid_ingestion_options_error_key(const IngestionOptionsParseContext& context);

}  // namespace zarvo::records
