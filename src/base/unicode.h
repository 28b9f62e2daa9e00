// Unicode text helpers over UTF-8 strings: case mapping, White_Space
// trimming, character classes, code point decoding and length limits.
//
// Case mapping is the locale-independent full mapping (final sigma included);
// "characters" below are Unicode scalar values, not grapheme clusters. Invalid
// UTF-8 is read the lossy way: each maximal ill-formed subsequence counts as
// one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Full lower-casing: "ΟΔΟΣ" -> "οδος", "İ" -> "i̇".
std::string to_lower(std::string_view text);
// Full upper-casing: "ß" -> "SS".
std::string to_upper(std::string_view text);

// Strip characters with the White_Space property from the ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
// White_Space property.
bool is_whitespace(char32_t c);

bool is_valid_utf8(std::string_view text);

// Decodes the character starting at `pos` and moves `pos` past it. On an
// ill-formed sequence returns nullopt and moves `pos` past its maximal
// subpart (at least one byte). `pos` must be < text.size().
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Every character of `text`, ill-formed parts as U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);

// Number of characters.
std::size_t char_count(std::string_view text);

// The first `max_chars` characters (all of `text` when shorter).
std::string_view prefix_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view text);

// `text` without an incomplete sequence at its very end: the first bytes of
// a character that the text stops inside (a lead byte and what follows it
// so far). Any other ill-formed bytes stay.
std::string_view without_cut_off_end(std::string_view text);

// `text` without the last bytes of a character that began before it: the
// continuation bytes it starts with (at most three, as a character has;
// more are ill-formed and stay).
std::string_view without_cut_off_start(std::string_view text);

}  // namespace zarvo::base
