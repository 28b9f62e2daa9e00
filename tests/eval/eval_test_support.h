// Helpers shared by the evaluation tests: scratch folders, hand-built WAV
// bytes and the committed fixtures.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace zarvo::eval::testing {

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(ZARVO_TEST_SOURCE_DIR) / "eval" / "fixtures" / name;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A fresh folder under the test binary folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name)
      : path_(std::filesystem::path(ZARVO_TEST_BINARY_DIR) / "scratch" /
              (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void put_u16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& b, std::uint32_t v) {
  put_u16(b, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(b, static_cast<std::uint16_t>(v >> 16));
}

// A RIFF/WAVE file with one fmt chunk and one data chunk.
inline std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::string_view data, std::uint16_t block_align = 0) {
  if (block_align == 0) block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  std::string b = "RIFF";
  put_u32(b, 0);
  b += "WAVEfmt ";
  put_u32(b, 16);
  put_u16(b, format);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * block_align);
  put_u16(b, block_align);
  put_u16(b, bits);
  b += "data";
  put_u32(b, static_cast<std::uint32_t>(data.size()));
  b += data;
  if (data.size() % 2) b.push_back('\0');
  return b;
}

inline std::string pcm16(const std::vector<std::int16_t>& values) {
  std::string b;
  for (auto v : values) put_u16(b, static_cast<std::uint16_t>(v));
  return b;
}

}  // namespace zarvo::eval::testing
