// Where and why bytes stop being UTF-8, in the wording the worker reports
// ("invalid utf-8 sequence of 1 bytes from index 3").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::media_worker {

// None for valid UTF-8; else "invalid utf-8 sequence of {n} bytes from index
// {i}", or "incomplete utf-8 byte sequence from index {i}" when the text ends
// inside a sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace zarvo::media_worker
