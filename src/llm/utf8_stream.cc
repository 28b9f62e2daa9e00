#include "llm/utf8_stream.h"

#include <cstdint>

#include "base/unicode.h"

namespace zarvo::llm {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` in a well-formed sequence (the ranges
// that exclude over-long forms, surrogates and values past U+10FFFF).
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// Number of bytes at the end of `text` that begin a well-formed character
// but do not finish it yet.
std::size_t incomplete_tail(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<std::uint8_t>(text[n - k]);
    if (is_continuation(b)) continue;
    const std::size_t need = sequence_length(b);
    if (need <= k) return 0;
    for (std::size_t j = 1; j < k; ++j) {
      const auto c = static_cast<std::uint8_t>(text[n - k + j]);
      if (j == 1 ? !second_byte_fits(b, c) : !is_continuation(c)) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::push(std::string_view bytes) {
  pending_.append(bytes);
  const std::size_t keep = incomplete_tail(pending_);
  std::string text = base::from_utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return text;
}

}  // namespace zarvo::llm
