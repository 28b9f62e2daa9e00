/*
 * Walks the input one sequence at a time: the lead byte fixes the width, the bytes after it are
 * checked in order, and the first fault ends the scan.
 */
#include "media_worker/utf8_error.h"

#include <cstdint>

#include <fmt/format.h>

namespace zarvo::media_worker {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The bounds of the second byte, which rule out overlong forms, surrogates
// and code points above U+10FFFF.
bool second_byte_fits(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

int sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  // Zero marks a byte that cannot begin a sequence: a continuation byte, 0xC0 or 0xC1, or anything
  // from 0xF5 up.
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto first = static_cast<std::uint8_t>(bytes[i]);
    const int width = sequence_width(first);
    if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (int k = 1; k < width; ++k) {
      if (i + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<std::uint8_t>(bytes[i + k]);
      const bool fits = k == 1 ? second_byte_fits(first, b) : is_continuation(b);
      // Here k counts the good bytes before the bad one: E2 82 41 at index 0 fails at k = 2 and
      // reports 2 bytes, while E2 82 alone runs out of input and is reported as incomplete.
      if (!fits) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

}  // namespace zarvo::media_worker
