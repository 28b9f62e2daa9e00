#include "base/path_redaction.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zarvo::base {
namespace {

// The three passes match what these regular expressions (Python syntax,
// UTF-8) would, one pass each, in this order:
//   unix     (?P<prefix>(^|[\s"'\(\[]))(?P<path>/[^\s"'\)\],:;]+)
//   windows  (?P<prefix>(^|[\s"'\(\[]))(?P<path>[A-Za-z]:\\[^\s"'\)\],:;]+)
//   unc      (?P<prefix>(^|[\s"'\(\[]))(?P<path>\\\\[^\s"'\)\],:;]+)
// They are matched by hand: a regex library would be one more process-wide
// dependency of the lowest module, and Oniguruma's POSIX entry points would
// take the place of the C library's regcomp/regexec in every program.
constexpr std::string_view kRedacted = "<redacted-path>";

enum class PathKind { kUnix, kWindows, kUnc };

// One character of `text` at `at`: its code point (U+FFFD for a malformed
// byte, which is then one character) and its length in bytes.
struct Char {
  UChar32 code;
  std::size_t size;
};

Char char_at(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  return {c < 0 ? 0xFFFD : c, static_cast<std::size_t>(i) - at};
}

// Unicode White_Space, as the regex \s of the patterns.
bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

bool is_delimiter(UChar32 c) {
  return is_space(c) || c == '"' || c == '\'' || c == '(' || c == '[';
}

bool is_path_char(UChar32 c) {
  return !is_space(c) && c != '"' && c != '\'' && c != ')' && c != ']' && c != ',' &&
         c != ':' && c != ';';
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the fixed opening of a path of `kind` at `at`, or 0.
std::size_t opening_at(PathKind kind, std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  switch (kind) {
    case PathKind::kUnix:
      return rest.starts_with('/') ? 1 : 0;
    case PathKind::kWindows:
      return rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\'
                 ? 3
                 : 0;
    case PathKind::kUnc:
      return rest.starts_with("\\\\") ? 2 : 0;
  }
  return 0;
}

// End of the path of `kind` starting at `at`, or npos when there is none
// (the opening must be followed by at least one path character).
std::size_t path_end(PathKind kind, std::string_view text, std::size_t at) {
  const std::size_t opening = opening_at(kind, text, at);
  if (opening == 0) return std::string_view::npos;
  std::size_t end = at + opening;
  while (end < text.size()) {
    const Char c = char_at(text, end);
    if (!is_path_char(c.code)) break;
    end += c.size;
  }
  return end > at + opening ? end : std::string_view::npos;
}

std::string redact_pass(PathKind kind, std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text before this is already in `out`
  std::size_t at = 0;      // where the next match may start
  while (at < text.size()) {
    // A match starts at the very beginning with an empty prefix, or at a
    // delimiter that it keeps.
    std::size_t path_start = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    if (at == 0) {
      end = path_end(kind, text, 0);
      if (end != std::string_view::npos) path_start = 0;
    }
    const Char c = char_at(text, at);
    if (path_start == std::string_view::npos && is_delimiter(c.code)) {
      end = path_end(kind, text, at + c.size);
      if (end != std::string_view::npos) path_start = at + c.size;
    }
    if (path_start == std::string_view::npos) {
      at += c.size;
      continue;
    }
    out.append(text.substr(copied, path_start - copied));
    out.append(kRedacted);
    copied = at = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_sensitive_paths(std::string_view text) {
  std::string out = redact_pass(PathKind::kUnix, text);
  out = redact_pass(PathKind::kWindows, out);
  return redact_pass(PathKind::kUnc, out);
}

}  // namespace zarvo::base
