// ASCII-only text helpers for protocol words, settings, extensions and tool
// output: case folding, blank trimming and case-insensitive comparison that
// touch only the bytes 'A'-'Z' and the C locale's blanks, leaving every other
// byte (UTF-8 included) as it is. For Unicode-aware forms use base/unicode.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The C locale's isspace: space, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 0-15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_ascii_lower(std::string_view text);
void make_ascii_lower(std::string& text);

// Equal when they are after ASCII lower-casing.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// `text` without the ASCII blanks (is_ascii_space) at either end.
std::string_view trim_ascii(std::string_view text);

}  // namespace zarvo::base
