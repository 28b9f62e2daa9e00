/*
 * Folds, compares and trims text byte by byte with the header's ASCII predicates, so the bytes of
 * multi-byte UTF-8 characters pass through unchanged and texts of different length are never
 * equal.
 */
#include "base/ascii.h"

namespace zarvo::base {

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  make_ascii_lower(out);
  return out;
}

void make_ascii_lower(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns a view into the caller's buffer, empty when the text is all blanks.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace zarvo::base
