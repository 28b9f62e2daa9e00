// The one rule for a relative file name read from outside (a catalog entry, a
// manifest, a model's reference to its weights): joined to a folder, it must
// name something inside that folder.
#pragma once

#include <string_view>

namespace zarvo::base {

// True for "/"-separated names whose every segment is a plain name: not
// empty, not "." or "..", no NUL; and which do not start with "/".
bool is_safe_relative_path(std::string_view relative);

}  // namespace zarvo::base
