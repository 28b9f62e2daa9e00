// Small readers for setting values stored as free text: trimmed (Unicode
// white space) and lower-cased in ASCII only, as the settings were written.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::queue {

std::string trimmed_ascii_lower(std::string_view text);

}  // namespace zarvo::queue
