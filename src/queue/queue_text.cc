/*
 * Brings queue texts into uniform shapes: job payloads into canonical specs, deferred successors
 * into optional specs, error messages into short failure kinds. Text that does not fit is not an
 * error in itself: the first is wrapped, the second dropped with a console line, the third called
 * "unknown".
 */
#include "queue/queue_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/console.h"
#include "base/time.h"
#include "base/unicode.h"

namespace zarvo::queue {

Result<std::string> canonicalize_spec_json(std::string_view payload, std::string_view video_id,
                                           std::string_view file_path) {
  // A payload that parses is written out again from its own content; the file_path argument is
  // then not used.
  if (auto spec = records::parse_job_spec(payload)) return spec->serialize();
  base::print_console_error_line(fmt::format(
      "[IngestionQueueStore] promoting legacy options payload to canonical spec for video {}",
      video_id));
  records::IngestionJobSpec spec;
  spec.file_path = std::string(file_path);
  // The unparsed text is carried over whole and unchecked as the options of a fresh spec.
  spec.options_json = std::string(payload);
  spec.reset_policy = records::IngestionResetPolicy::kResume;
  spec.submission_mode = records::IngestionSubmissionMode::kEnqueue;
  spec.request_source = records::IngestionRequestSource::kManual;
  spec.requested_at_ms = 0;
  return spec.serialize();
}

std::optional<records::IngestionJobSpec> parse_optional_next_spec(const std::optional<std::string>& payload) {
  // Absent and blank both mean no successor and print nothing.
  if (!payload || base::trim(*payload).empty()) return std::nullopt;
  auto spec = records::parse_job_spec(*payload);
  if (!spec) {
    base::print_console_error_line(fmt::format(
        "[IngestionQueueStore] dropping invalid deferred successor payload: {}",
        spec.error().message()));
    return std::nullopt;
  }
  return std::move(*spec);
}

std::string_view normalize_failure_kind(std::string_view message) {
  struct Rule {
    std::array<std::string_view, 3> needles;
    std::string_view kind;
  };
  // The order decides, since the first matching rule wins: "network timeout" gives "timeout", not
  // "network".
  static constexpr std::array<Rule, 5> kRules = {{
      {{"timeout", "timed out", ""}, "timeout"},
      {{"permission", "access denied", ""}, "permission"},
      {{"not found", "no such file", ""}, "missing_file"},
      {{"network", "connection", "unavailable"}, "network"},
      {{"i/o", "io error", "stale file handle"}, "io"},
  }};
  const std::string lower = base::to_ascii_lower(message);
  for (const Rule& rule : kRules) {
    for (std::string_view needle : rule.needles) {
      // Empty needles only pad the arrays. They must be skipped, because find("") succeeds on
      // every text and the first rule would catch all messages.
      if (!needle.empty() && lower.find(needle) != std::string::npos) return rule.kind;
    }
  }
  return "unknown";
}

}  // namespace zarvo::queue
