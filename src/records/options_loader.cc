/*
 * Turns a stored payload into options plus a context describing how they were obtained. Missing,
 * blank and unparsable payloads all end in the fallback set, told apart by payload_state and
 * outcome.
 */
#include "records/options_loader.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace zarvo::records {

std::string IngestionOptionsParseContext::warning_cache_key(std::string_view kind) const {
  return fmt::format("{}:{}", job_id, kind);
}

std::pair<IngestionOptions, IngestionOptionsParseContext> load_and_validate_job_options(
    std::string_view job_id, const std::optional<std::string>& payload, std::string_view source) {
  IngestionOptionsParseContext context;
  context.job_id = std::string(job_id);
  context.source = std::string(source);
  // Copies the context into the result, so payload_state, payload_len and errors must be filled in
  // before this is called.
  auto defaulted = [&context](std::string outcome) {
    context.resolved_from = "defaults";
    context.outcome = std::move(outcome);
    context.used_defaults = true;
    return std::pair{IngestionOptions::fallback(), context};
  };

  if (!payload) {
    context.payload_state = "missing";
    return defaulted("defaulted");
  }
  // Counts bytes before trimming: a payload of three spaces is reported as "empty" with length 3.
  context.payload_len = payload->size();
  std::string_view trimmed = base::trim(*payload);
  if (trimmed.empty()) {
    context.payload_state = "empty";
    return defaulted("defaulted");
  }
  // Set before parsing, so invalid JSON is reported as "present" together with
  // "defaulted_invalid_json".
  context.payload_state = "present";
  auto parsed = parse_ingestion_options(trimmed);
  if (!parsed) {
    context.errors.push_back(parsed.error().message());
    return defaulted("defaulted_invalid_json");
  }
  context.resolved_from = "json";
  context.outcome = "success";
  return {std::move(*parsed), std::move(context)};
}

std::string invalid_ingestion_options_error_key(const IngestionOptionsParseContext& context) {
  return fmt::format("invalid_ingestion_options:{}:{}:{}", context.source, context.payload_state,
                     context.outcome);
}

}  // namespace zarvo::records
