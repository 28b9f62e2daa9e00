/*
 * Brings texts to a plain form and scores a transcript against its reference. cer and wer compare
 * what they are given as it stands, so both sides should go through normalize_text first. Each
 * divides the shared edit distance by the reference length, in code points for cer and in words
 * for wer.
 */
#include "eval/text_metrics.h"

#include <algorithm>

#include "base/unicode.h"

namespace zarvo::eval {
namespace {

bool is_kept(char32_t c) { return base::is_alphanumeric(c); }

// The views point into text, so its storage must outlive them. Bytes that do not decode count as
// part of a word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = base::decode_utf8(text, pos);
    const bool space = c && base::is_whitespace(*c);
    if (space) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  const std::string lowered = base::to_lower(text);
  std::string out;
  out.reserve(lowered.size());
  // Starting as if after a space drops leading white space. Dropped punctuation leaves the flag
  // alone, so "a - b" becomes "a b".
  bool last_was_space = true;
  for (char32_t c : base::code_points(lowered)) {
    if (is_kept(c)) {
      base::append_utf8(out, c);
      last_was_space = false;
    } else if (base::is_whitespace(c)) {
      if (!last_was_space) out.push_back(' ');
      last_was_space = true;
    }
  }
  return std::string(base::trim(out));
}

double cer(std::string_view reference, std::string_view hypothesis) {
  const std::vector<char32_t> ref = base::code_points(reference);
  const std::vector<char32_t> hyp = base::code_points(hypothesis);
  // Avoids a division by zero: any non-empty text against an empty reference scores 1.0.
  if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
  if (hyp.empty()) return 1.0;
  const std::uint64_t distance = edit_distance<char32_t>(ref, hyp);
  return static_cast<double>(distance) / static_cast<double>(ref.size());
}

std::optional<double> wer(std::string_view reference, std::string_view hypothesis) {
  const std::vector<std::string_view> ref = split_words(reference);
  if (ref.size() < 2) return std::nullopt;
  const std::vector<std::string_view> hyp = split_words(hypothesis);
  if (hyp.empty()) return 1.0;
  const std::uint64_t distance = edit_distance<std::string_view>(ref, hyp);
  return static_cast<double>(distance) / static_cast<double>(ref.size());
}

}  // namespace zarvo::eval
