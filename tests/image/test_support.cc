/*
 * Gives the image tests their inputs: whole files as bytes, binary PPMs as RGB images, and
 * pictures produced by running ffmpeg in a child process. Problems with a PPM's content, the
 * scratch folder or the ffmpeg run are recorded as test failures without throwing, so the caller
 * carries on with whatever value is returned.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zarvo::image::testing {

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Image read_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  uint32_t width = 0, height = 0, max_value = 0;
  in >> magic >> width >> height >> max_value;
  // Exactly one whitespace byte separates the header from the pixels, and >> leaves it unread.
  // Without this step each pixel byte would land one place late.
  in.get();
  std::vector<uint8_t> bytes(size_t{width} * height * 3);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(magic, "P6") << path;
  EXPECT_TRUE(in.good()) << "short PPM " << path;
  auto image = Image::from_bytes(width, height, PixelFormat::kRgb8, std::move(bytes));
  return image ? *image : Image();
}

std::filesystem::path fixture_dir() {
  return std::filesystem::path(ZARVO_TEST_SOURCE_DIR) / "image" / "fixtures";
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-image-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ffmpeg_picture(const std::vector<std::string>& args,
                                    const std::filesystem::path& output) {
  std::vector<std::string> argv_text = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must not grow or move any more. execvp needs the
  // closing null entry.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp("ffmpeg", argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "ffmpeg failed (status " << status << "); is the ffmpeg program installed?";
    return {};
  }
  return read_bytes(output);
}

}  // namespace zarvo::image::testing
