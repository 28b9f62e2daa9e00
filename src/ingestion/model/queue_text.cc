/*
 * Turns free text around the ingestion queue into forms the rest of the program can rely on:
 * stored payloads become job specs, failure messages become a small set of kinds, and file paths
 * in text are masked. The payload functions accept input that does not parse and report it on
 * stderr, one by wrapping it and the other by dropping it. Masking runs three regular expressions
 * in turn, compiled once and shared by later calls; a pattern that cannot be compiled ends the
 * process.
 */
#include "ingestion/model/queue_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <oniguruma.h>

#include "base/ascii.h"
#include "base/time.h"
#include "base/unicode.h"

namespace zarvo::ingestion::model {
namespace {

constexpr std::string_view kRedacted = "<redacted-path>";

// One compiled path pattern; lives for the whole process.
struct PathPattern {
  regex_t* regex = nullptr;
  int prefix_group = 0;
};

PathPattern compile_or_die(std::string_view pattern, const char* failure) {
  // A function static, so the library is initialized once, however many patterns follow.
  static const bool initialized = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1) == ONIG_NORMAL;
  }();
  PathPattern out;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  // A failed initialization is mapped to an error code so that it takes the same abort path as a
  // bad pattern.
  int rc = initialized ? onig_new(&out.regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                                  ONIG_ENCODING_UTF8, ONIG_SYNTAX_PYTHON, &info)
                       : ONIGERR_MEMORY;
  if (rc != ONIG_NORMAL) {
    std::fprintf(stderr, "%s\n", failure);
    std::abort();
  }
  const char* name = "prefix";
  int* groups = nullptr;
  // The group is found by name, so adding parentheses to a pattern does not shift it. The 6 is the
  // length of "prefix" and must change with the name.
  int count = onig_name_to_group_numbers(out.regex, reinterpret_cast<const OnigUChar*>(name),
                                         reinterpret_cast<const OnigUChar*>(name) + 6, &groups);
  if (count != 1) {
    std::fprintf(stderr, "%s\n", failure);
    std::abort();
  }
  out.prefix_group = groups[0];
  return out;
}

const std::array<PathPattern, 3>& path_patterns() {
  static const std::array<PathPattern, 3> patterns = {
      compile_or_die(R"((?P<prefix>(^|[\s"'\(\[]))(?P<path>/[^\s"'\)\],:;]+))",
                     "valid unix path regex"),
      compile_or_die(R"((?P<prefix>(^|[\s"'\(\[]))(?P<path>[A-Za-z]:\\[^\s"'\)\],:;]+))",
                     "valid windows path regex"),
      compile_or_die(R"((?P<prefix>(^|[\s"'\(\[]))(?P<path>\\\\[^\s"'\)\],:;]+))",
                     "valid unc path regex"),
  };
  return patterns;
}

// The match includes the character before the path, so that character is written back ahead of the
// marker. In the text at "/srv/a.mp4" the match starts at the quote, index 3; the output gets the
// three characters before it, the quote, the marker and finally the closing quote from the tail.
std::string replace_all(const PathPattern& pattern, std::string_view text) {
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  OnigRegion* region = onig_region_new();
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    onig_region_clear(region);
    // The search resumes at an offset but still receives the start of the whole text, so the
    // resume point is not mistaken for the beginning of the string.
    int pos = onig_search(pattern.regex, str, end, str + at, end, region, ONIG_OPTION_NONE);
    if (pos < 0) break;
    auto match_begin = static_cast<std::size_t>(region->beg[0]);
    auto match_end = static_cast<std::size_t>(region->end[0]);
    int g = pattern.prefix_group;
    out.append(text.substr(copied, match_begin - copied));
    if (region->beg[g] >= 0) {
      out.append(text.substr(static_cast<std::size_t>(region->beg[g]),
                             static_cast<std::size_t>(region->end[g] - region->beg[g])));
    }
    out.append(kRedacted);
    copied = match_end;
    // Matches always hold at least the path's first character.
    at = match_end > match_begin ? match_end : match_end + 1;
  }
  onig_region_free(region, 1);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<std::string> canonicalize_spec_json(std::string_view payload, std::string_view video_id,
                                           std::string_view file_path) {
  // A payload that parses is written out again in the spec's own form, and the file_path argument
  // is then ignored. Anything else is not rejected: it goes unparsed into options_json, paired
  // with that path.
  if (auto spec = parse_job_spec(payload)) return spec->serialize();
  fmt::print(stderr,
             "[IngestionQueueStore] promoting legacy options payload to canonical spec for video "
             "{}\n",
             video_id);
  IngestionJobSpec spec;
  spec.file_path = std::string(file_path);
  spec.options_json = std::string(payload);
  spec.reset_policy = IngestionResetPolicy::kResume;
  spec.submission_mode = IngestionSubmissionMode::kEnqueue;
  spec.request_source = IngestionRequestSource::kManual;
  spec.requested_at_ms = 0;
  return spec.serialize();
}

// Absent, blank and invalid payloads all give nullopt, so a caller cannot tell them apart; only
// the invalid one leaves a line on stderr.
std::optional<IngestionJobSpec> parse_optional_next_spec(const std::optional<std::string>& payload) {
  if (!payload || base::trim(*payload).empty()) return std::nullopt;
  auto spec = parse_job_spec(*payload);
  if (!spec) {
    fmt::print(stderr, "[IngestionQueueStore] dropping invalid deferred successor payload: {}\n",
               spec.error().message());
    return std::nullopt;
  }
  return std::move(*spec);
}

std::string_view normalize_failure_kind(std::string_view message) {
  struct Rule {
    std::array<std::string_view, 3> needles;
    std::string_view kind;
  };
  // Order matters because the first matching rule wins: "Connection timed out" gives "timeout"
  // although "connection" is also a needle of the network rule. The kinds are string literals, so
  // the returned view outlives the message.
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
      // Empty needles only pad the arrays to three. They must be skipped, since searching for an
      // empty string succeeds at position 0 and would label every unmatched message "timeout".
      if (!needle.empty() && lower.find(needle) != std::string::npos) return rule.kind;
    }
  }
  return "unknown";
}

std::string redact_sensitive_paths(std::string_view text) {
  std::string out(text);
  // Each pattern works on the previous one's output. The marker contains no slash or backslash, so
  // a later pass does not match inside it.
  for (const PathPattern& pattern : path_patterns()) out = replace_all(pattern, out);
  return out;
}


}  // namespace zarvo::ingestion::model
