// Hides user file paths in free text before it is stored or logged: Unix,
// drive-letter and UNC paths become "<redacted-path>".
#pragma once

#include <string>
#include <string_view>

namespace zarvo::base {

// A path counts only at the start of the text or after white space, a quote
// or an opening bracket; it ends at white space, a quote, a closing bracket,
// a comma, a colon or a semicolon.
std::string redact_sensitive_paths(std::string_view text);

}  // namespace zarvo::base
