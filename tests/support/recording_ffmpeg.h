// An ffmpeg for the media layer that writes each call to a log before
// running the system's, so a test can tell whether a step started a child.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "media/tool_paths.h"
#include "support/files.h"

namespace zarvo::testing {

// Set as the media layer's ffmpeg while it lives; the system's after it.
class RecordingFfmpeg {
 public:
  RecordingFfmpeg() {
    write_file(script(), "#!/bin/sh\necho \"$@\" >> '" + log().string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod(script().c_str(), 0755);
    // The media layer takes an ffmpeg only beside its ffprobe.
    std::filesystem::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
    media::set_ffmpeg_path(script().string());
  }
  ~RecordingFfmpeg() { media::set_ffmpeg_path("/usr/bin/ffmpeg"); }
  RecordingFfmpeg(const RecordingFfmpeg&) = delete;
  RecordingFfmpeg& operator=(const RecordingFfmpeg&) = delete;

  // Each call's arguments, a line each; "" when none ran.
  std::string calls() const { return read_file(log()); }

 private:
  std::filesystem::path script() const { return dir_ / "ffmpeg"; }
  std::filesystem::path log() const { return dir_ / "calls.log"; }
  TempDir dir_{"zarvo-recording-ffmpeg"};
};

}  // namespace zarvo::testing
