// Crash-safe file replacement: bytes go to a fresh sibling file that is synced
// and then renamed over the target, so readers see the old or the new file whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zarvo::storage {

// Replaces `target` with `bytes`: writes a uniquely named temporary file in the
// same folder (".<name>.tmp.<uuid>"), syncs it and renames it over `target`.
// The folder must exist. On failure the old `target` is untouched and the
// temporary file is removed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zarvo::storage
