#include "media_worker/core/thumbnail.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/json/float_format.h"
#include "base/unicode.h"
#include "media_worker/ffmpeg_tools.h"

namespace zarvo::media_worker::core {
namespace {

constexpr std::chrono::seconds kFfmpegLimit{30};

// Words in ffmpeg's complaints that point at the audio side of the file.
constexpr std::array<std::string_view, 4> kAudioHints = {"aac", "sampling rate", "audio", "decoder"};

bool mentions_audio(std::string_view text) {
  for (std::string_view hint : kAudioHints) {
    if (text.find(hint) != std::string_view::npos) return true;
  }
  return false;
}

bool path_exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<CommandOutput> run_ffmpeg(const std::string& program, std::vector<std::string> args) {
  platform::process::Command command(program);
  command.args(args);
  return run_command_with_timeout(std::move(command), kFfmpegLimit);
}

}  // namespace

std::string thumbnail_seek_position(double offset_seconds) {
  const double seek = std::isfinite(offset_seconds) ? std::max(offset_seconds, 0.0) : 0.0;
  return json::fixed(seek, 6);
}

std::vector<std::string> thumbnail_arguments(std::string_view video_path, std::string_view output_path,
                                             double offset_seconds, std::uint32_t width,
                                             bool without_audio) {
  std::vector<std::string> args = {"-v", "error"};
  if (without_audio) args.push_back("-an");
  const std::vector<std::string> rest = {
      "-ss", thumbnail_seek_position(offset_seconds),
      "-i", std::string(video_path),
      // Square pixels first (anamorphic sources), then the requested width.
      "-vf", fmt::format("scale=2*trunc(iw*sar/2):ih,setsar=1,scale={}:-1", width),
      "-vframes", "1",
      "-q:v", "31",
      "-f", "image2",
      "-y", std::string(output_path)};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Status generate_thumbnail(std::string_view video_path, std::string_view output_path,
                          double offset_seconds, std::uint32_t width) {
  const std::string program = configured_ffmpeg_path().value_or("ffmpeg");
  if (program.empty()) return make_error("ffmpeg sidecar path is empty");

  Result<CommandOutput> first =
      run_ffmpeg(program, thumbnail_arguments(video_path, output_path, offset_seconds, width, false));
  if (!first) return make_errorf(first.error().kind(), "failed to run ffmpeg: {}", first.error().message());
  if (!first->status.success()) {
    const std::string stderr_text = base::from_utf8_lossy(first->stderr_data);
    if (!mentions_audio(stderr_text)) {
      return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed: {}", stderr_text);
    }
    Result<CommandOutput> retry =
        run_ffmpeg(program, thumbnail_arguments(video_path, output_path, offset_seconds, width, true));
    if (!retry) {
      return make_errorf(retry.error().kind(), "failed to run ffmpeg retry: {}", retry.error().message());
    }
    if (!retry->status.success()) {
      return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed (even without audio): {}",
                         base::from_utf8_lossy(retry->stderr_data));
    }
  }
  if (!path_exists(output_path)) return make_error("ffmpeg finished but thumbnail file was not created");
  return ok();
}

}  // namespace zarvo::media_worker::core
