// A small H.264 file whose parameter sets grow its pictures mid-stream, as a
// hostile or damaged file does: ten 320x240 pictures, then ten more whose
// sequence parameter set declares `width` x `height` (the same slices, so the
// file stays about 100 KB). With `grown_only` the large pictures come alone,
// so the header the demuxer reads states the large size. Made at test time
// with the real ffmpeg, the parameter set rewritten here. Below, a Motion
// JPEG file whose pictures state a size of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/command.h"
#include "support/files.h"

namespace zarvo::testing {

namespace grown_detail {

inline std::vector<std::string> split_nal_units(std::string_view stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i);
  }
  std::vector<std::string> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t from = starts[k] + 3;
    std::size_t to = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    while (to > from && stream[to - 1] == 0) --to;
    units.emplace_back(stream.substr(from, to - from));
  }
  return units;
}

inline std::string without_emulation_prevention(std::string_view in) {
  std::string out;
  int zeros = 0;
  for (char c : in) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline std::string with_emulation_prevention(std::string_view in) {
  std::string out;
  int zeros = 0;
  for (char c : in) {
    if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct BitReader {
  std::string_view bytes;
  std::size_t at = 0;
  std::size_t size() const { return bytes.size() * 8; }
  unsigned bits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++at) v = (v << 1) | ((static_cast<unsigned char>(bytes[at >> 3]) >> (7 - (at & 7))) & 1);
    return v;
  }
  unsigned golomb() {
    int zeros = 0;
    while (bits(1) == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  }
};

struct BitWriter {
  std::vector<int> out;
  void bits(int n, unsigned v) {
    for (int i = n - 1; i >= 0; --i) out.push_back((v >> i) & 1);
  }
  void golomb(unsigned v) {
    ++v;
    int n = 0;
    for (unsigned t = v; t != 0; t >>= 1) ++n;
    bits(n - 1, 0);
    bits(n, v);
  }
  std::string bytes() const {
    std::string b((out.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i]) b[i >> 3] = static_cast<char>(b[i >> 3] | (0x80 >> (i & 7)));
    }
    return b;
  }
};

// The baseline-profile parameter set with its size replaced: every other
// field, the timing information after it and the trailing bits stay.
inline std::string grown_parameter_set(const std::string& unit, int width, int height) {
  const std::string payload = without_emulation_prevention(std::string_view(unit).substr(1));
  BitReader r{payload};
  BitWriter w;
  const unsigned profile = r.bits(8);
  EXPECT_EQ(profile, 66u) << "the stream must be baseline profile";
  w.bits(8, profile);
  w.bits(8, r.bits(8));
  w.bits(8, r.bits(8));
  w.golomb(r.golomb());  // parameter set id
  w.golomb(r.golomb());  // frame number bits
  const unsigned order = r.golomb();
  w.golomb(order);
  EXPECT_NE(order, 1u) << "picture order type 1 is not rewritten here";
  if (order == 0) w.golomb(r.golomb());
  w.golomb(r.golomb());    // reference frames
  w.bits(1, r.bits(1));    // gaps allowed
  (void)r.golomb();
  (void)r.golomb();
  w.golomb(static_cast<unsigned>(width / 16 - 1));
  w.golomb(static_cast<unsigned>(height / 16 - 1));
  const unsigned frames_only = r.bits(1);
  w.bits(1, frames_only);
  if (frames_only == 0) w.bits(1, r.bits(1));
  w.bits(1, r.bits(1));  // direct 8x8 inference
  if (r.bits(1) != 0) {
    for (int i = 0; i < 4; ++i) (void)r.golomb();
  }
  w.bits(1, 0);  // no cropping
  while (r.at < r.size()) w.bits(1, r.bits(1));
  return unit.substr(0, 1) + with_emulation_prevention(w.bytes());
}

}  // namespace grown_detail

// `width` and `height` must be multiples of 16. The file is Matroska, so
// that every picture has a time and a seek finds the grown ones.
inline std::filesystem::path grown_pictures_clip(const std::filesystem::path& dir, const std::string& ffmpeg,
                                                 int width, int height, bool grown_only = false) {
  const std::filesystem::path small = dir / "small.h264";
  const std::filesystem::path grown = dir / "grown.h264";
  const std::filesystem::path out =
      dir / (std::to_string(width) + "x" + std::to_string(height) + (grown_only ? "-only" : "") + ".mkv");
  auto run = [&](std::vector<std::string> args) {
    platform::process::Command command(ffmpeg);
    command.args({"-hide_banner", "-v", "error", "-y"});
    command.args(args);
    auto done = command.run();
    EXPECT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().message());
  };
  run({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=0.4", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v",
       "baseline", "-preset", "ultrafast", "-g", "1", "-f", "h264", small.string()});
  const std::string stream = read_file(small);
  std::string sps, pps, idr;
  for (const std::string& unit : grown_detail::split_nal_units(stream)) {
    const int type = unit.empty() ? 0 : (unit[0] & 31);
    if (type == 7 && sps.empty()) sps = unit;
    if (type == 8 && pps.empty()) pps = unit;
    if (type == 5 && idr.empty()) idr = unit;
  }
  EXPECT_FALSE(sps.empty() || pps.empty() || idr.empty()) << "x264 wrote no parameter sets";
  const std::string start("\0\0\0\1", 4);
  std::string file = grown_only ? std::string() : stream;
  const std::string large = grown_detail::grown_parameter_set(sps, width, height);
  for (int i = 0; i < 10; ++i) file += start + large + start + pps + start + idr;
  write_file(grown, file);
  // The copy's own probe stays within the bound too (it would decode the
  // large pictures): the stream's parser still finds their size.
  run({"-max_pixels", "67108864", "-framerate", "25", "-i", grown.string(), "-c", "copy", out.string()});
  return out;
}

// A Motion JPEG file of five 320x240 pictures whose every picture header
// (its SOF0 frame marker) states `width` x `height` instead, in the
// container `extension` names ("avi", "mov"; "mjpeg" for the bare stream):
// the container, where it has a header, states 320x240 beside them.
inline std::filesystem::path mjpeg_stated_size_clip(const std::filesystem::path& dir, const std::string& ffmpeg,
                                                     const std::string& extension, int width, int height) {
  const std::filesystem::path out = dir / ("mjpeg-" + std::to_string(width) + "x" + std::to_string(height) + "." +
                                           extension);
  platform::process::Command command(ffmpeg);
  command.args({"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=0.2", "-c:v",
                "mjpeg", "-pix_fmt", "yuvj420p"});
  if (extension == "mjpeg") command.args({"-f", "mjpeg"});
  command.arg(out.string());
  auto done = command.run();
  EXPECT_TRUE(done && done->status.success()) << (done ? done->stderr_data : done.error().message());
  std::string bytes = read_file(out);
  // SOF0 with its length (17: three components), 8-bit samples, 240 lines
  // and 320 columns.
  const std::string frame_header("\xFF\xC0\x00\x11\x08\x00\xF0\x01\x40", 9);
  int patched = 0;
  for (std::size_t at = bytes.find(frame_header); at != std::string::npos; at = bytes.find(frame_header, at + 1)) {
    bytes[at + 5] = static_cast<char>(height >> 8);
    bytes[at + 6] = static_cast<char>(height & 0xff);
    bytes[at + 7] = static_cast<char>(width >> 8);
    bytes[at + 8] = static_cast<char>(width & 0xff);
    ++patched;
  }
  EXPECT_EQ(patched, 5) << "every picture's frame header";
  write_file(out, bytes);
  return out;
}

}  // namespace zarvo::testing
