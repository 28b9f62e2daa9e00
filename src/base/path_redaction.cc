#include "base/path_redaction.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <oniguruma.h>

namespace zarvo::base {
namespace {

constexpr std::string_view kRedacted = "<redacted-path>";

// One compiled path pattern; lives for the whole process.
struct PathPattern {
  regex_t* regex = nullptr;
  int prefix_group = 0;
};

PathPattern compile_or_die(std::string_view pattern, const char* failure) {
  static const bool initialized = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1) == ONIG_NORMAL;
  }();
  PathPattern out;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = initialized ? onig_new(&out.regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                                  ONIG_ENCODING_UTF8, ONIG_SYNTAX_PYTHON, &info)
                       : ONIGERR_MEMORY;
  if (rc != ONIG_NORMAL) {
    std::fprintf(stderr, "%s\n", failure);
    std::abort();
  }
  const char* name = "prefix";
  int* groups = nullptr;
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

std::string replace_all(const PathPattern& pattern, std::string_view text) {
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  OnigRegion* region = onig_region_new();
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    onig_region_clear(region);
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

std::string redact_sensitive_paths(std::string_view text) {
  std::string out(text);
  for (const PathPattern& pattern : path_patterns()) out = replace_all(pattern, out);
  return out;
}

}  // namespace zarvo::base
