// Where the ffmpeg and ffprobe executables are: the process-wide configured
// path and bundle root, the ordered candidate list, and ready-made commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process/command.h"

namespace zarvo::media {

inline constexpr std::string_view kNoHealthyFfmpeg =
    "No healthy ffmpeg runtime found (configured and bundled candidates failed)";
inline constexpr std::string_view kNoHealthyFfprobe =
    "No healthy ffprobe runtime found (configured and bundled candidates failed)";

// One ffmpeg file to try and where it came from ("configured" or "bundled").
struct FfmpegCandidate {
  std::string path;
  std::string_view source;
};

// The pair of tools a resolution settled on.
struct ResolvedAvTools {
  std::string ffmpeg_path;
  std::string ffprobe_path;
  std::string_view source;
};

void set_ffmpeg_path(std::string path);
void set_ffmpeg_bundle_root(std::filesystem::path root);
// Clears both settings, as at process start (tests and program set-up).
void reset_ffmpeg_tool_settings();
std::optional<std::string> configured_ffmpeg_path();

void push_ffmpeg_candidate(std::vector<FfmpegCandidate>& list, std::string path,
                           std::string_view source);
std::vector<std::filesystem::path> ffmpeg_candidate_roots();
std::vector<std::string> ffmpeg_candidate_file_names();
std::optional<std::string> ffprobe_path_from_ffmpeg(std::string_view ffmpeg_path);
bool is_ffmpeg_path_healthy(std::string_view path);
bool is_ffprobe_path_healthy(std::string_view path);

std::optional<ResolvedAvTools> resolve_ffmpeg_tools_internal(bool log_rejections);
Result<std::string> resolve_ffmpeg_path_string_internal(bool log_rejections);
Result<std::string> resolve_ffprobe_path_string_internal();
void prime_ffmpeg_path_from_bundled_sidecars();

// Without a healthy tool these carry the resolution's error text.
Result<std::string> get_ffmpeg_path_string();
Result<std::string> get_ffprobe_path_string();
Result<platform::process::Command> get_ffmpeg_command();
Result<platform::process::Command> get_ffmpeg_async_command();
platform::process::Command get_ffmpeg_async_command_with_path(const std::string& path);

// Media tools run at the lowest scheduling priority so indexing never
// competes with the user's foreground work, and with a one-thread OpenMP
// pool unless OMP_NUM_THREADS is set.
inline constexpr std::string_view kOpenMpThreadsVariable = "OMP_NUM_THREADS";
void configure_background_process(platform::process::Command& command);

}  // namespace zarvo::media
