// The user-facing texts of the usual reasons a step cannot read its video or
// reach its tools or model. Several name a disconnected drive or network
// share, because library videos often live on removable or network storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::ingestion::steps {

// None when `path` is a regular file this process can open for reading;
// otherwise "Input file unavailable: path not found (...)", "... path is not a
// file (...)" or "... cannot read '{path}': {system error}. ...".
std::optional<std::string> classify_input_path_issue(std::string_view path);

// A missing file, unreadable codec parameters, an I/O error or a stale handle
// become "Input file unavailable: ffprobe could not access ..." (error text
// trimmed); anything else "Bundled ffprobe unhealthy: {error}".
std::string map_ffprobe_runtime_error(std::string_view path, std::string_view error);

// "Bundled ffprobe unhealthy: {detail} (ffmpeg='{ffmpeg}', ffprobe='{ffprobe}')".
std::string format_tool_unavailable_error(std::string_view ffmpeg_path, std::string_view ffprobe_path,
                                          std::string_view detail);

// "Whisper model unavailable after provisioning attempt: {detail}".
std::string format_whisper_provision_error(std::string_view detail);

}  // namespace zarvo::ingestion::steps
