#include "media_worker/core/thumbnail.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/json/float_format.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media/tool_argument.h"
#include "media_worker/core/output_root.h"
#include "media_worker/ffmpeg_tools.h"
#include "storage/file_io.h"

namespace zarvo::media_worker::core {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kFfmpegLimit{30};

// Words in ffmpeg's complaints that point at the audio side of the file.
constexpr std::array<std::string_view, 4> kAudioHints = {"aac", "sampling rate", "audio", "decoder"};

bool mentions_audio(std::string_view text) {
  for (std::string_view hint : kAudioHints) {
    if (text.find(hint) != std::string_view::npos) return true;
  }
  return false;
}

Result<CommandOutput> run_ffmpeg(const std::string& program, std::vector<std::string> args) {
  platform::process::Command command(program);
  command.args(args);
  return run_command_with_timeout(std::move(command), kFfmpegLimit);
}

// The same file by any name: "./", links, or the input itself.
bool same_file(std::string_view a, std::string_view b) {
  struct stat sa;
  struct stat sb;
  if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A hidden sibling with the output's extension, so ffmpeg picks the image
// codec it would pick for the output. Removed unless moved into place.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const fs::path& final_path)
      : path_(final_path.parent_path() /
              (".tmp." + base::uuid_v4_simple() + final_path.extension().string())) {}
  ~TemporaryOutput() {
    if (!kept_) discard();
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  const fs::path& path() const { return path_; }
  void discard() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // True when ffmpeg left a file with content there.
  bool written() const {
    struct stat st;
    return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  // Only over a file the worker made (see install_output).
  Status move_to(const fs::path& final_path) {
    ZARVO_TRY(install_output(path_, final_path));
    kept_ = true;
    return storage::sync_directory(final_path.parent_path());
  }

 private:
  fs::path path_;
  bool kept_ = false;
};

}  // namespace

std::string thumbnail_seek_position(double offset_seconds) {
  const double seek = std::isfinite(offset_seconds) ? std::max(offset_seconds, 0.0) : 0.0;
  return json::fixed(seek, 6);
}

std::vector<std::string> thumbnail_arguments(std::string_view input_argument, std::string_view output_argument,
                                             double offset_seconds, std::uint32_t width,
                                             bool without_audio) {
  std::vector<std::string> args = {"-v", "error"};
  if (without_audio) args.push_back("-an");
  const std::vector<std::string> rest = {
      "-ss", thumbnail_seek_position(offset_seconds),
      "-i", std::string(input_argument),
      // Square pixels first (anamorphic sources), then the requested width.
      "-vf", fmt::format("scale=2*trunc(iw*sar/2):ih,setsar=1,scale={}:-1", width),
      "-vframes", "1",
      "-q:v", "31",
      // One file under exactly this name: "%d" in it is not a frame number.
      "-f", "image2", "-update", "1",
      "-y", std::string(output_argument)};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Status generate_thumbnail(std::string_view video_path, std::string_view output_path,
                          double offset_seconds, std::uint32_t width) {
  const std::string program = configured_ffmpeg_path().value_or("ffmpeg");
  if (program.empty()) return make_error("ffmpeg sidecar path is empty");

  ZARVO_ASSIGN_OR_RETURN(const std::string input, media::tool_path_argument(video_path));
  if (Result<std::string> checked = media::tool_path_argument(output_path); !checked) {
    return make_errorf(checked.error().kind(), "invalid thumbnail output path: {}", checked.error().message());
  }
  const fs::path final_path{std::string(output_path)};
  const std::string name = final_path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return make_errorf(ErrorKind::kInvalidInput, "thumbnail output path names no file: {}", output_path);
  }
  if (same_file(video_path, output_path)) {
    return make_errorf(ErrorKind::kInvalidInput, "thumbnail output is the input video: {}", output_path);
  }
  ZARVO_TRY(check_replaceable_output(final_path));
  TemporaryOutput temporary(final_path);
  ZARVO_ASSIGN_OR_RETURN(const std::string output, media::tool_path_argument(temporary.path().native()));

  Result<CommandOutput> first =
      run_ffmpeg(program, thumbnail_arguments(input, output, offset_seconds, width, false));
  if (!first) return make_errorf(first.error().kind(), "failed to run ffmpeg: {}", first.error().message());
  if (!first->status.success()) {
    const std::string stderr_text = base::from_utf8_lossy(first->stderr_data);
    if (!mentions_audio(stderr_text)) {
      return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed: {}", stderr_text);
    }
    temporary.discard();
    Result<CommandOutput> retry =
        run_ffmpeg(program, thumbnail_arguments(input, output, offset_seconds, width, true));
    if (!retry) {
      return make_errorf(retry.error().kind(), "failed to run ffmpeg retry: {}", retry.error().message());
    }
    if (!retry->status.success()) {
      return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed (even without audio): {}",
                         base::from_utf8_lossy(retry->stderr_data));
    }
  }
  // A seek past the end succeeds without a frame: the old file must not pass for a new one.
  if (!temporary.written()) return make_error("ffmpeg finished but thumbnail file was not created");
  if (Status moved = temporary.move_to(final_path); !moved) {
    return make_errorf(ErrorKind::kIo, "failed to move thumbnail into place at {}: {}", output_path,
                       moved.error().message());
  }
  return ok();
}

}  // namespace zarvo::media_worker::core
