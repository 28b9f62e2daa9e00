/*
 * Cuts one frame from a video with ffmpeg and puts it under the requested name only once a run has
 * left a file with content. generate_thumbnail splits a path into an open folder and a name for
 * generate_thumbnail_in, which does the work: it refuses bad requests, lets ffmpeg write into a
 * private folder inside the target folder, retries once without audio if the complaint points
 * there, and installs the result. The private folder goes away on return, so an early exit drops a
 * half-made picture with it.
 */
#include "media_worker/core/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/json/float_format.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media/source_bounds.h"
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
    // The match is case-sensitive and broad: "decoder" also fits a complaint about the video
    // stream, which costs one more run whose own error is then reported.
    if (text.find(hint) != std::string_view::npos) return true;
  }
  return false;
}

Result<CommandOutput> run_ffmpeg(const std::string& program, std::vector<std::string> args) {
  platform::process::Command command(program);
  media::bound_tool_child(command);
  command.args(args);
  // An error here means the run itself gave no result; an ffmpeg that ran and failed comes back as
  // a value with its status.
  return media_worker::run_command_with_timeout(std::move(command), kFfmpegLimit, media::kFileOutput);
}

// The same file by any name: "./", links, or the input itself.
bool same_file(std::string_view video, const std::string& output) {
  struct stat sa;
  struct stat sb;
  // stat follows links, so a link to the video compares equal. If either stat fails the answer is
  // false, as for an output that does not exist yet.
  if (::stat(std::string(video).c_str(), &sa) != 0 || ::stat(output.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// True when ffmpeg left a file with content at `name`.
bool written(const HeldFolder& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

}  // namespace

std::string thumbnail_seek_position(double offset_seconds) {
  // The finite test must come before the clamp, as std::max(NaN, 0.0) is NaN. An offset of -2.5
  // gives "0.000000" and 1.5 gives "1.500000".
  const double seek = std::isfinite(offset_seconds) ? std::max(offset_seconds, 0.0) : 0.0;
  return json::fixed(seek, 6);
}

Status check_thumbnail_width(std::uint32_t width) {
  if (width >= 1 && width <= kMaxThumbnailWidth) return ok();
  return make_errorf(ErrorKind::kInvalidInput, "thumbnail width {} is outside 1 to {}", width, kMaxThumbnailWidth);
}

std::vector<std::string> thumbnail_arguments(std::string_view input_argument, std::string_view output_argument,
                                             double offset_seconds, std::uint32_t width,
                                             bool without_audio, int decoder_threads) {
  std::vector<std::string> args = {"-v", "error"};
  if (without_audio) args.push_back("-an");
  const std::vector<std::string> bounds = media::source_decode_arguments(decoder_threads);
  args.insert(args.end(), bounds.begin(), bounds.end());
  // "-ss" stands before "-i" so that ffmpeg seeks in the input rather than decoding up to the
  // offset. For a 720x576 source with 16:15 pixels and width 320, the first scale gives
  // 2*trunc(720*16/15/2) = 768 by 576, setsar marks the pixels square, and the second scale gives
  // 320 by 240, as -1 derives the height from the aspect ratio.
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
  // Only the verdict is used here: ffmpeg is not handed this path but that of a file in the
  // private folder.
  if (Result<std::string> checked = media::tool_path_argument(output_path); !checked) {
    return make_errorf(checked.error().kind(), "invalid thumbnail output path: {}", checked.error().message());
  }
  const fs::path final_path{std::string(output_path)};
  Result<HeldFolder> folder = HeldFolder::open(final_path.parent_path());
  if (!folder) {
    return make_errorf(folder.error().kind(), "invalid thumbnail output path: {}: {}", output_path,
                       folder.error().message());
  }
  // A path ending in a slash has an empty filename, which generate_thumbnail_in refuses.
  return generate_thumbnail_in(video_path, *folder, final_path.filename().native(), offset_seconds, width);
}

Status generate_thumbnail_in(std::string_view video_path, const HeldFolder& folder, std::string_view name,
                             double offset_seconds, std::uint32_t width) {
  const std::string program = configured_ffmpeg_path().value_or("ffmpeg");
  if (program.empty()) return make_error("ffmpeg sidecar path is empty");
  ZARVO_TRY(check_thumbnail_width(width));

  ZARVO_ASSIGN_OR_RETURN(const std::string input, media::tool_path_argument(video_path));
  const std::string output_path = base::from_utf8_lossy((folder.path() / std::string(name)).string());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return make_errorf(ErrorKind::kInvalidInput, "thumbnail output path names no file: {}", output_path);
  }
  // The mark check below does not cover this case: a video the worker made itself carries the mark
  // and would count as replaceable.
  if (same_file(video_path, folder.entry(name))) {
    return make_errorf(ErrorKind::kInvalidInput, "thumbnail output is the input video: {}", output_path);
  }
  ZARVO_TRY(check_replaceable_output(folder, name));
  ZARVO_ASSIGN_OR_RETURN(const int threads, media::admit_source(video_path, "thumbnail source refused"));
  // ffmpeg writes by path: into a folder of our own, reached through its
  // descriptor, so no folder swapped on the way can redirect the file. The
  // output's extension picks the image codec ffmpeg would pick for it.
  ZARVO_ASSIGN_OR_RETURN(PrivateFolder staging, PrivateFolder::make(folder, ".tmp-thumb-"));
  // Of the requested name only the extension reaches ffmpeg: "clip%d.png" becomes "thumbnail.png".
  const std::string staged = "thumbnail" + fs::path(std::string(name)).extension().string();
  // This path leads through a descriptor held by this process, so staging must live until the last
  // ffmpeg run has ended.
  ZARVO_ASSIGN_OR_RETURN(const std::string output,
                         media::tool_path_argument(staging.folder().entry_for_tool(staged)));

  Result<CommandOutput> first =
      run_ffmpeg(program, thumbnail_arguments(input, output, offset_seconds, width, false, threads));
  if (!first) return make_errorf(first.error().kind(), "failed to run ffmpeg: {}", first.error().message());
  const std::string first_stderr = base::from_utf8_lossy(first->stderr_data);
  // Memory that ran out or pictures past the bound end a run without a
  // picture, whatever else the decoder said; a retry would meet them again.
  const std::optional<std::string> cause = media::decode_failure_cause(first_stderr);
  // A known cause alone is not fatal: if ffmpeg still succeeded and left a picture, that picture
  // is used.
  if (cause && (!first->status.success() || !written(staging.folder(), staged))) {
    return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed: {}", *cause);
  }
  if (!first->status.success()) {
    const std::string& stderr_text = first_stderr;
    if (!mentions_audio(stderr_text)) {
      return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed: {}", stderr_text);
    }
    (void)::unlinkat(staging.folder().fd(), staged.c_str(), 0);
    // The first run's leftover is unlinked before this, so that the check after the retry judges
    // the retry's own file.
    Result<CommandOutput> retry =
        run_ffmpeg(program, thumbnail_arguments(input, output, offset_seconds, width, true, threads));
    if (!retry) {
      return make_errorf(retry.error().kind(), "failed to run ffmpeg retry: {}", retry.error().message());
    }
    if (!retry->status.success()) {
      const std::string stderr_text = base::from_utf8_lossy(retry->stderr_data);
      return make_errorf(ErrorKind::kGeneric, "ffmpeg thumbnail generation failed (even without audio): {}",
                         media::decode_failure_cause(stderr_text).value_or(stderr_text));
    }
  }
  // A seek past the end succeeds without a frame: the old file must not pass for a new one.
  if (!written(staging.folder(), staged)) return make_error("ffmpeg finished but thumbnail file was not created");
  // The rename stays on one file system because staging lies inside the target folder. Syncing
  // that folder afterwards is what makes the new entry last through a crash.
  Status moved = install_output(staging.folder(), staged, folder, name);
  if (moved && ::fsync(folder.fd()) != 0) moved = std::unexpected(storage::os_error(errno));
  if (!moved) {
    return make_errorf(ErrorKind::kIo, "failed to move thumbnail into place at {}: {}", output_path,
                       moved.error().message());
  }
  return ok();
}

}  // namespace zarvo::media_worker::core
