// Scoring of transcripts against reference texts: one normal form for both
// sides, then character and word error rates over a shared edit distance.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::eval {

// Full lower-casing, then letters and digits kept, runs of white space made
// one space, everything else dropped; no normalisation form is applied, so
// precomposed and decomposed spellings stay different.
std::string normalize_text(std::string_view text);

// Levenshtein distance with unit costs; memory grows with the hypothesis only.
template <typename T, typename Eq = std::equal_to<T>>
std::uint64_t edit_distance(std::span<const T> reference, std::span<const T> hypothesis, Eq eq = {}) {
  const std::size_t m = hypothesis.size();
  std::vector<std::uint64_t> previous(m + 1);
  std::vector<std::uint64_t> current(m + 1, 0);
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::uint64_t substitution = previous[j - 1] + (eq(reference[i - 1], hypothesis[j - 1]) ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    previous.swap(current);
  }
  return previous[m];
}

// Character error rate over code points; not clamped (insertions can push it
// above 1.0).
double cer(std::string_view reference, std::string_view hypothesis);
// Word error rate; absent when the reference has fewer than two words.
std::optional<double> wer(std::string_view reference, std::string_view hypothesis);

}  // namespace zarvo::eval
