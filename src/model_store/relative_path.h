// Joining a catalog's relative file name ("whisper-tiny/config.json") to a
// folder without ever leaving that folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/relative_path.h"
#include "base/result.h"

namespace zarvo::model_store {

using base::is_safe_relative_path;

// `dir` joined with `relative`, or "Unsafe model file name '{}'" for a name
// that is absolute or climbs out of `dir`.
Result<std::filesystem::path> join_relative(const std::filesystem::path& dir,
                                            std::string_view relative);

}  // namespace zarvo::model_store
