// Helpers shared by the image tests: fixture files, PPM reading, and
// pictures made by the ffmpeg program in a scratch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"

namespace zarvo::image::testing {

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);

// Reads a binary (P6) PPM written by the fixture script.
Image read_ppm(const std::filesystem::path& path);

std::filesystem::path fixture_dir();

// A fresh empty folder under the system temp folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `ffmpeg -v error -y <args>` without a shell; fails the test (and
// returns empty bytes) when ffmpeg is missing or fails. Returns the bytes of
// `output`, which the arguments must write.
std::vector<uint8_t> ffmpeg_picture(const std::vector<std::string>& args,
                                    const std::filesystem::path& output);

}  // namespace zarvo::image::testing
