/*
 * Turns number text into a double by taking off one sign, recognising the special words, and
 * letting strtod see only text that passed a strict grammar check. That check keeps out forms
 * strtod would accept, such as leading blanks, hexadecimal or a number followed by other text.
 */
#include "media_worker/core/float_text.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/ascii.h"

namespace zarvo::media_worker::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [. digits] [e|E [+|-] digits], with at least one digit before the
// exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exponent_start) return false;
  }
  // Anything left over refuses the text: "12.5s" stops at index 4 of 5.
  return i == s.size();
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  if (base::eq_ignore_ascii_case(body, "inf") || base::eq_ignore_ascii_case(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (base::eq_ignore_ascii_case(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal(body)) {
    // strtod rounds correctly; out-of-range literals come back as HUGE_VAL or 0.
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  // Negating last also covers the words and zero, so "-inf" and "-0" keep their sign.
  return negative ? -value : value;
}

}  // namespace zarvo::media_worker::core
