// Base64 with the standard alphabet ("+", "/") and "=" padding.
//
// Decoding is strict: the padding must be exactly what the length needs, no
// blanks or line breaks, and no set bits left over in the last symbol, so each
// byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::base {

std::string base64_encode(std::span<const uint8_t> data);
std::string base64_encode(std::string_view data);

// Errors (kind kInvalidInput) read "Invalid symbol 10, offset 4.",
// "Invalid last symbol 66, offset 2.", "Invalid padding" or
// "Invalid input length: 5".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);
Result<std::string> base64_decode_to_string(std::string_view text);

}  // namespace zarvo::base
