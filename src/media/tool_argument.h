// How a media path is handed to ffmpeg and ffprobe. The tools read a bare
// argument as a URL, a file-name pattern or an option ("http://x",
// "concat:a|b", "x%d.jpg", "-report"); a "file:" URL of an absolute path is
// always just that file, whatever its name holds.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::media {

// "file:" followed by `path` made absolute against the current directory
// (not normalised: "a/../b" keeps the meaning the file system gives it).
// Errors: "media path is empty", "media path contains a NUL byte", and the
// system's text when the current directory cannot be read.
Result<std::string> tool_path_argument(std::string_view path);

}  // namespace zarvo::media
