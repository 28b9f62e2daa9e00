// Stored enum texts: the value whose name matches exactly, with the error
// stored rows report when a text is not one of the names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace zarvo::base {

// `names[i]` is the text of the enum value i.
template <typename E, std::size_t N>
Result<E> parse_exact(std::string_view text, const std::array<std::string_view, N>& names,
                      std::string_view enum_name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return make_errorf(ErrorKind::kParse, "invalid value \"{}\" for enum {}", text, enum_name);
}

// The text of `value`; the inverse of parse_exact.
template <typename E, std::size_t N>
std::string_view text_of_enum(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

}  // namespace zarvo::base
