// Crash-safe file replacement, the one way the system replaces a file that
// must survive a crash: the content goes to a fresh temporary file in the
// same folder, which is synced, renamed over the target, and the folder is
// synced so the rename itself is durable. Readers see the old file or the new
// one whole, never a mix, and after a crash the target holds one of them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace zarvo::storage {

// The step that failed, for callers whose messages name it.
enum class AtomicWriteStep { kCreateTemp, kWrite, kSync, kRename, kSyncFolder };

struct AtomicWriteError {
  AtomicWriteStep step;
  Error error;  // the system's own error, e.g. "File too large (os error 27)"
};

// Writes the content into `temp` (created exclusively, mode 0666 before the
// umask) through `write_content`, which gets the open descriptor; then syncs
// and closes it, renames it over `target` and syncs their folder. `temp` must
// be in the target's folder. On a failure before the rename the temporary file
// is removed and `target` is untouched; a failure of the final folder sync
// leaves the new content in place but not yet known to be durable.
std::expected<void, AtomicWriteError> replace_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temp,
    const std::function<Status(int fd)>& write_content);

// The same with the bytes in hand.
std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp,
                                                              std::string_view bytes);

// Replaces `target` with `bytes` through ".<name>.tmp.<uuid>" beside it. The
// folder must exist. The error is the failing step's system error.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zarvo::storage
