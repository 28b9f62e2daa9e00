// JSON text writer for value trees: compact or two-space pretty output with
// the system's own number and string forms (format_f64 floats, minimal escapes).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarvo::json {

// Writes `value` as JSON text. indent < 0: compact, no white space at all
// ({"a":1,"b":[1.0,2.5]}); indent >= 0: one member or element per line,
// `indent` spaces per level, ": " between key and value, empty containers as
// {} and [], no trailing newline. Floats use format_f64 (non-finite -> null),
// integers are written in decimal. Strings escape only '"', '\\' and control
// characters; non-ASCII text and '/' are written as they are.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

// Appends `text` as a quoted JSON string with the escapes described above.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zarvo::json
