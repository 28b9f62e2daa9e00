/*
 * Renders strings, paths and durations for messages. Both quoting functions decode one code point
 * at a time and share append_escaped; they differ in the single quote and in how they show invalid
 * bytes. Their loops end only because decode_utf8 moves pos forward, on failure too. Durations are
 * split into a whole part and a remainder of the chosen unit, which decimal_with_unit prints with
 * integer arithmetic, so no digit is rounded.
 */
#include "base/debug_text.h"

#include <cstdint>

#include <unicode/uchar.h>

#include "base/unicode.h"

namespace zarvo::base {
namespace {

// Separators other than the ASCII space, controls, format characters,
// surrogates, private use and unassigned code points are shown escaped.
bool is_printable(char32_t c) {
  // The ASCII space belongs to U_SPACE_SEPARATOR as well, so it has to be let through before the
  // switch.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Combining marks would otherwise attach to the quote or backslash before
// them.
bool is_grapheme_extended(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

void append_escaped(std::string& out, char32_t c, bool escape_single_quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\'':
      out += escape_single_quote ? "\\'" : "'";
      return;
    default:
      break;
  }
  if (is_grapheme_extended(c) || !is_printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    append_escaped(out, decode_utf8(text, pos).value_or(kReplacementChar), false);
  }
  out += '"';
  return out;
}

std::string debug_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (std::optional<char32_t> c = decode_utf8(bytes, pos)) {
      append_escaped(out, *c, true);
      continue;
    }
    // pos now lies past the rejected bytes, so start to pos covers exactly those; a stray 0xFF is
    // written as \xFF.
    for (std::size_t i = start; i < pos; ++i) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
    }
  }
  out += '"';
  return out;
}

namespace {

// `whole` units plus `fraction`/(10 * `divisor`) of one, fraction digits
// written until nothing is left.
std::string decimal_with_unit(uint64_t whole, uint64_t fraction, uint64_t divisor,
                              std::string_view unit) {
  // The fraction must be below 10 * divisor so that each quotient is a single digit. For 5,050,000
  // ns, whole is 5, fraction 50,000 and divisor 100,000: the digits are 0, then 5, giving
  // "5.05ms". Leading zeros are kept, and trailing ones never appear because the loop stops at a
  // zero remainder.
  std::string out = fmt::to_string(whole);
  if (fraction > 0) {
    out += '.';
    while (fraction > 0 && divisor > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
  constexpr uint64_t kNanosPerSec = 1'000'000'000;
  constexpr uint64_t kNanosPerMilli = 1'000'000;
  constexpr uint64_t kNanosPerMicro = 1'000;
  // Clamped before the cast, since a negative count would wrap to a huge unsigned value.
  const uint64_t total = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  const uint64_t secs = total / kNanosPerSec;
  const uint64_t nanos = total % kNanosPerSec;
  if (secs > 0) return decimal_with_unit(secs, nanos, kNanosPerSec / 10, "s");
  if (nanos >= kNanosPerMilli) {
    return decimal_with_unit(nanos / kNanosPerMilli, nanos % kNanosPerMilli, kNanosPerMilli / 10,
                             "ms");
  }
  if (nanos >= kNanosPerMicro) {
    // 1,500 ns gives whole 1 and fraction 500, shown as "1.5" with the micro sign.
    return decimal_with_unit(nanos / kNanosPerMicro, nanos % kNanosPerMicro, kNanosPerMicro / 10,
                             "\u00B5s");
  }
  return decimal_with_unit(nanos, 0, 1, "ns");
}

}  // namespace zarvo::base
