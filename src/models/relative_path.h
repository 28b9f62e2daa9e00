// Joining a catalog's relative file name ("whisper-tiny/config.json") to a
// folder without ever leaving that folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zarvo::models {

// True for "/"-separated names whose every segment is a plain name: not
// empty, not "." or "..", no NUL; and which do not start with "/".
bool is_safe_relative_path(std::string_view relative);

// `dir` joined with `relative`, or "Unsafe model file name '{}'" for a name
// that is absolute or climbs out of `dir`.
Result<std::filesystem::path> join_relative(const std::filesystem::path& dir,
                                            std::string_view relative);

}  // namespace zarvo::models
