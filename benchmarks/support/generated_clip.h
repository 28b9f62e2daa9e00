// Media the benchmarks generate with ffmpeg's test sources, made once per
// program in a scratch folder that is removed when the program exits.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process/command.h"

namespace zarvo::bench {

// A new folder under the temporary directory, removed with its contents when
// the value is destroyed. A benchmark cannot run without it: failing to make
// it ends the program.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a scratch folder from %s\n", pattern.c_str());
      std::exit(1);
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The arguments of an H.264 clip of ffmpeg's testsrc2 pattern: `size` such as
// "640x360", 25 frames per second, `seconds` long, a keyframe every `gop`
// frames (0 leaves it to the encoder).
inline std::vector<std::string> testsrc2_h264_args(std::string_view size, int seconds, int gop = 0) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "testsrc2=size=" + std::string(size) + ":rate=25:duration=" + std::to_string(seconds),
                                "-c:v", "libx264", "-preset", "ultrafast"};
  if (gop > 0) args.insert(args.end(), {"-g", std::to_string(gop)});
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  return args;
}

// One clip written by `ffmpeg` run quietly with `args` into `file_name`
// inside a scratch folder of its own. A failed encode ends the program with
// ffmpeg's message.
class GeneratedClip {
 public:
  GeneratedClip(const std::string& ffmpeg, std::string_view folder_prefix, std::string_view file_name,
                const std::vector<std::string>& args)
      : folder_(folder_prefix), path_(folder_.path() / file_name) {
    platform::process::Command command(ffmpeg);
    command.args({"-v", "error"});
    command.args(args);
    command.args({"-y", path_.string()});
    auto made = command.run();
    if (!made || !made->status.success()) {
      std::fprintf(stderr, "cannot make the benchmark clip: %s\n",
                   made ? made->stderr_data.c_str() : made.error().message().c_str());
      std::exit(1);
    }
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchFolder folder_;
  std::filesystem::path path_;
};

}  // namespace zarvo::bench
