/*
 * Decodes, checks, trims, cuts and case-maps UTF-8 text that may be ill-formed. decode_utf8 is the
 * base: it reads one sequence, always moves the position forward and reports an ill-formed stretch
 * as one empty result, so the functions that loop over it come to an end and agree on what counts
 * as one character. Functions returning a string_view give a part of the caller's text, which must
 * outlive it. Character classes and case mapping come from ICU.
 */
#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace zarvo::base {
namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Case mapping through ICU's root locale so that no process locale (Turkish,
// Lithuanian) changes the result.
template <typename MapFn>
std::string map_case(std::string_view text, MapFn map) {
  // Declared outside the branch because text may point into it until the function returns.
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = from_utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
      nullptr, status);
  // ICU only fails here on allocation failure or over-long input; the text
  // unchanged is the least surprising answer then.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

// An ill-formed sequence isn't white space, so trimming stops there and keeps it.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    std::optional<char32_t> c = decode_utf8(text, next);
    if (!c || !is_whitespace(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t pos = start;
    std::optional<char32_t> c = decode_utf8(text, pos);
    // The decoded character must end exactly at the old end. For a space followed by a stray 0x80,
    // the step back lands on the space, but decoding stops one byte short, so both stay.
    if (!c || pos != end || !is_whitespace(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

// Wider than the digits 0 to 9: letter numbers such as Roman numeral signs and other numbers such
// as "½" count too.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Well-formed sequences as in the Unicode Standard's table of UTF-8 byte
// sequences: the second byte's range depends on the lead byte, which rules
// out overlong forms, surrogates and values above U+10FFFF.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // pos must be inside the text, as this byte is read unchecked.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int trail = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (in_range(lead, 0xC2, 0xDF)) {
    trail = 1;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    trail = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    trail = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < trail; ++k, ++i) {
    if (i >= text.size() || !in_range(byte(i), lo, hi)) {
      // The byte that broke the sequence isn't consumed, because it may start the next character:
      // E2 82 41 gives one failure covering two bytes, then "A".
      pos = i;
      return std::nullopt;
    }
    // Each trailing byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    value = (value << 6) | (byte(i) & 0x3F);
    // Only the second byte can have a narrowed range; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(decode_utf8(text, pos).value_or(kReplacementChar));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so kReplacementChar is written in
  // their place.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    decode_utf8(text, pos);
    ++count;
  }
  return count;
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) decode_utf8(text, pos);
  return text.substr(0, pos);
}

std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out; if it's a continuation byte, the cut is inside a
  // character and moves back. Limiting the three-byte euro sign to 2 bytes gives an empty result.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

std::string_view without_cut_off_end(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // An ill-formed part that starts with a lead byte and runs to the end
    // is the start of a character the text stops inside.
    if (!decode_utf8(text, pos) && pos == text.size()) {
      const auto lead = static_cast<unsigned char>(text[start]);
      // Stray bytes that can't begin a character, such as 0x80 or 0xFF, stay at the end; "ab"
      // followed by E2 82 gives "ab".
      if (lead >= 0xC2 && lead <= 0xF4) return text.substr(0, start);
    }
  }
  return text;
}

std::string_view without_cut_off_start(std::string_view text) {
  // A character has at most three bytes after its lead byte; more leading
  // continuation bytes than that belong to no character and stay.
  std::size_t cut = 0;
  while (cut < 3 && cut < text.size() && is_continuation(static_cast<unsigned char>(text[cut]))) ++cut;
  // A fourth continuation byte means the run isn't the tail of one cut character, so nothing is
  // removed.
  if (cut < text.size() && is_continuation(static_cast<unsigned char>(text[cut]))) return text;
  return text.substr(cut);
}

// Well-formed text comes back unchanged. A stretch that fails to decode becomes one
// kReplacementChar, however many bytes it spans.
std::string from_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (decode_utf8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementChar);
    }
  }
  return out;
}

}  // namespace zarvo::base
