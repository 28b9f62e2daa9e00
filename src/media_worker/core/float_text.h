// Numbers that ffprobe writes as text ("12.500000", "N/A"): the strict
// decimal grammar, with "inf"/"infinity"/"nan" in any case and an optional sign.
#pragma once

#include <optional>
#include <string_view>

namespace zarvo::media_worker::core {

// None for anything but a whole number text: no blanks, no hexadecimal.
// Literals beyond the range of a double give an infinity (or zero).
std::optional<double> parse_float_text(std::string_view text);

}  // namespace zarvo::media_worker::core
