// Where a request may have the worker write: below the folder its launcher
// names in QUORREL_OUTPUT_ROOT, and never over an entry the worker did not
// make. Requests name their outputs, so without this a request could have
// a JPEG renamed over any file the worker's user can write.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zarvo::media_worker::core {

inline constexpr std::string_view kOutputRootVariable = "QUORREL_OUTPUT_ROOT";

// The extended attribute the worker puts on every file and folder it makes.
// An entry without it is somebody else's and is never replaced.
inline constexpr std::string_view kWorkerOutputAttribute = "user.zarvo.quorrel-output";

// The output root, created when missing, with its links resolved. Errors:
// "QUORREL_OUTPUT_ROOT must be set by the launcher", "QUORREL_OUTPUT_ROOT
// must not be empty", "failed to create worker output root {}: {}".
Result<std::filesystem::path> output_root();

// `path` made absolute (a relative path is taken from the current
// directory, as the tools take it), the links of its existing part resolved
// and ".." in the rest folded: where the file system would put the entry.
// "an empty path names no {what}" and "path contains a NUL byte" otherwise.
Result<std::filesystem::path> resolve_requested_path(std::string_view path, std::string_view what);

// `path` made absolute (a relative path is taken from the current
// directory, as the tools take it) with the links of its existing part
// resolved, when that lies strictly below the output root: the worker then
// writes at the returned path, never through a link the request named.
// "{path} lies outside the worker output root {root}" otherwise.
Result<std::filesystem::path> confine_to_output_root(std::string_view path);

// Marks an entry the worker made. Best effort: on a file system without
// user attributes the entry stays unmarked and is never replaced later.
void mark_worker_output(const std::filesystem::path& path);

// True when the entry itself (a link is not followed) carries the mark.
bool is_worker_output(const std::filesystem::path& path);

// Nothing is at `path`, or the worker made what is there; otherwise
// "refusing to replace {path}, which the worker did not make". Checked
// before the work, so a refused request costs no tool run, and again by
// install_output.
Status check_replaceable_output(const std::filesystem::path& path);

// Marks the worker's finished file `made` and renames it to `path`: over an
// entry there only when the worker made it, and when nothing is there,
// without replacing an entry that appears in the meantime.
Status install_output(const std::filesystem::path& made, const std::filesystem::path& path);

}  // namespace zarvo::media_worker::core
