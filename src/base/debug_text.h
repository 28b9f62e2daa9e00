// Debug renderings used in messages: quoted and escaped strings and paths,
// optional values as Some(...)/None, and durations with an adaptive unit
// ("2.5s", "850.3ms", "100µs", "10ns").
#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarvo::base {

// `text` in double quotes with \" \\ \n \r \t \0 escaped, and control,
// format, separator, unassigned and combining characters written as
// \u{hex}. Other characters, non-ASCII included, stay as they are. Invalid
// UTF-8 is shown with U+FFFD.
std::string debug_quote(std::string_view text);

// A path in double quotes, escaped like debug_quote except that ' is also
// escaped (\') and bytes that are not UTF-8 are written as \xNN.
std::string debug_path(const std::filesystem::path& path);

// "Some(<value>)" or "None", the value rendered by `render`.
template <typename T, typename Render>
std::string debug_option(const std::optional<T>& value, Render&& render) {
  if (!value) return "None";
  return "Some(" + std::string(render(*value)) + ")";
}

inline std::string debug_option(const std::optional<std::string>& value) {
  return debug_option(value, [](const std::string& s) { return debug_quote(s); });
}

template <std::integral T>
std::string debug_option(const std::optional<T>& value) {
  return debug_option(value, [](T v) { return fmt::to_string(v); });
}

// Seconds, milliseconds, microseconds or nanoseconds, whichever is the
// largest unit not above the value, with up to nine fraction digits and no
// trailing zeros: "61s", "1.000000001s", "1.5ms", "0ns". Negative values read
// as zero.
std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace zarvo::base
