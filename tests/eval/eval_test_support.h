// Helpers shared by the evaluation tests: scratch folders, hand-built WAV
// bytes and the committed fixtures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "ai/model_catalog.h"
#include "base/hash.h"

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

// Standard error without the log's one warning per overridden digest,
// which a run with an override file prints before its own lines.
inline std::string without_override_warnings(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("is verified against an overriding digest") == std::string::npos) out += line + "\n";
  }
  return out;
}

// A digest override file for the files of `model_ids` present under
// `cache` (the tests' generated models are not the catalog's), named by
// ZARVO_MODEL_DIGEST_OVERRIDES while the object lives, as a user of their
// own files would set it. Runs of the programs started meanwhile inherit it.
class ScopedDigestOverrides {
 public:
  ScopedDigestOverrides(const std::filesystem::path& cache, std::vector<std::string> model_ids)
      : file_(cache.parent_path() / (cache.filename().string() + "-digests.json")) {
    const ai::ModelCatalog& catalog = ai::ModelCatalog::built_in();
    std::string text = "{";
    auto add = [&](const std::string& relative) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(cache / relative, ec)) return;
      base::Hasher hasher(base::HashAlgorithm::kSha256);
      hasher.update(read_file(cache / relative));
      text += (text.size() > 1 ? ", \"" : "\"") + relative + "\": \"" + hasher.finish_hex() + "\"";
    };
    for (const std::string& id : model_ids) {
      auto record = catalog.find_by_id(id);
      if (!record) continue;
      add(record->filename);
      for (const ai::AdditionalFile& aux : record->additional_files) add(aux.path);
    }
    write_file(file_, text + "}");
    ::setenv("ZARVO_MODEL_DIGEST_OVERRIDES", file_.c_str(), 1);
  }
  ~ScopedDigestOverrides() { ::unsetenv("ZARVO_MODEL_DIGEST_OVERRIDES"); }
  ScopedDigestOverrides(const ScopedDigestOverrides&) = delete;
  ScopedDigestOverrides& operator=(const ScopedDigestOverrides&) = delete;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace zarvo::eval::testing
