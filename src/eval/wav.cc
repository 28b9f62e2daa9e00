/*
 * Turns the bytes of a WAV file into mono float samples and converts such samples to another rate.
 * Decoding first walks the chunk list to find the format and the sample data, then picks one
 * decoder for the sample form and averages the channels of each frame. File access sits in a thin
 * wrapper around the in-memory decoder, so both follow the same checks. Resampling is a separate
 * step: decoding reports the stated rate and leaves the samples at it.
 */
#include "eval/wav.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/unicode.h"
#include "storage/file_io.h"

namespace zarvo::eval {
namespace {

std::string display(const std::filesystem::path& path) { return base::from_utf8_lossy(path.string()); }

// Assembles the value byte by byte in little-endian order, so neither alignment nor host byte
// order matters: bytes 0x80 0x3E give 0x3E80, or 16000. The caller must ensure that at + 1 is
// inside the buffer.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

struct Format {
  std::uint16_t audio_format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
};

using SampleDecoder = float (*)(const unsigned char*);

// 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0, 128 becomes 0.0 and 255
// becomes 0.9921875.
float pcm8(const unsigned char* p) { return static_cast<float>(static_cast<int>(p[0]) - 128) * 0.0078125f; }
// Dividing by 32767 maps the largest positive value to exactly 1.0; the lowest, -32768, lands
// slightly below -1.0.
float pcm16(const unsigned char* p) {
  const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  return static_cast<float>(v) / 32767.0f;
}
float pcm24(const unsigned char* p) {
  std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  // Extends the sign of the 24-bit value: 0xFFFFFF is 16777215, and subtracting 16777216 gives -1.
  if (v & 0x800000) v -= 0x1000000;
  return static_cast<float>(v) / 8388607.0f;
}
float pcm32(const unsigned char* p) {
  std::uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // The factor is 2^-31, so -2147483648 becomes -1.0.
  return static_cast<float>(static_cast<std::int32_t>(u)) * 4.656612873077393e-10f;
}
float ieee32(const unsigned char* p) {
  float f;
  // The copy avoids an unaligned or wrongly typed read; the value is neither scaled nor clamped.
  std::memcpy(&f, p, 4);
  return f;
}

}  // namespace

Error missing_fmt_chunk_error(const std::filesystem::path& path) {
  return Error(fmt::format("Missing WAV fmt chunk in {}", display(path)));
}
Error missing_data_chunk_error(const std::filesystem::path& path) {
  return Error(fmt::format("Missing WAV data chunk in {}", display(path)));
}

Result<DecodedWav> decode_wav(const std::filesystem::path& path) {
  auto bytes = storage::read_regular_file_bounded(path.native(), kMaxWavBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()).with_context(fmt::format("Failed to read {}", display(path))));
  return decode_wav_bytes(*bytes, path);
}

Result<DecodedWav> decode_wav_bytes(std::string_view b, const std::filesystem::path& path) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return make_error(fmt::format("Only RIFF/WAVE fixtures are supported: {}", display(path)));
  }
  // The 12-byte header plus one 8-byte chunk header needs 20 bytes, so a shorter file cannot hold
  // any chunk.
  if (b.size() < 20) return std::unexpected(missing_fmt_chunk_error(path));

  std::optional<Format> format;
  // Begin and end offsets into b. If a chunk kind repeats, the last one wins, and the two kinds
  // may come in either order.
  std::optional<std::pair<std::size_t, std::size_t>> data;
  std::size_t o = 12;
  while (o + 8 <= b.size()) {
    const std::string_view id = b.substr(o, 4);
    const std::uint64_t size = u32_at(b, o + 4);
    const std::uint64_t body = o + 8;
    // The sum is taken in 64 bits, so a stated size near 4 GiB cannot wrap around and pass the
    // check.
    if (body + size > b.size()) return make_error(fmt::format("Invalid WAV chunk size in {}", display(path)));
    if (id == "data") {
      data = std::pair<std::size_t, std::size_t>(body, body + size);
    } else if (id == "fmt ") {
      if (size < 16) return make_error(fmt::format("Invalid WAV fmt chunk in {}", display(path)));
      format = Format{u16_at(b, body), u16_at(b, body + 2), u32_at(b, body + 4), u16_at(b, body + 12),
                      u16_at(b, body + 14)};
    }
    // Chunks are padded to an even length: a body of 5 bytes moves on by 6. A missing final pad
    // byte merely ends the loop.
    o = static_cast<std::size_t>(body + size + (size % 2));
  }
  if (!format) return std::unexpected(missing_fmt_chunk_error(path));
  if (!data) return std::unexpected(missing_data_chunk_error(path));
  const Format& f = *format;
  // Both values are divisors further down, so zero has to be refused before the frame count is
  // computed.
  if (f.channels == 0 || f.block_align == 0) {
    return make_error(fmt::format("Invalid WAV channel/block alignment in {}", display(path)));
  }
  const std::size_t data_len = data->second - data->first;
  // Integer division drops an incomplete last frame: 10 bytes at a block align of 4 give 2 frames.
  const std::size_t frames = data_len / f.block_align;
  if (f.bits_per_sample < 8) return make_error(fmt::format("Invalid WAV bit depth in {}", display(path)));
  DecodedWav out;
  out.sample_rate = f.sample_rate;
  // Data without one whole frame yields an empty result that keeps the stated rate, before the
  // sample form is looked at.
  if (data_len < f.block_align) return out;

  SampleDecoder decode = nullptr;
  if (f.audio_format == 3 && f.bits_per_sample == 32) decode = ieee32;
  else if (f.audio_format == 1 && f.bits_per_sample == 8) decode = pcm8;
  else if (f.audio_format == 1 && f.bits_per_sample == 16) decode = pcm16;
  else if (f.audio_format == 1 && f.bits_per_sample == 24) decode = pcm24;
  else if (f.audio_format == 1 && f.bits_per_sample == 32) decode = pcm32;
  if (decode == nullptr) {
    return make_error(fmt::format("Unsupported WAV format: audio_format={}, bits_per_sample={}{}", f.audio_format,
                                  f.bits_per_sample, kWavFormsAndConversion));
  }
  // The channel stride is the sample width, not block_align / channels: a
  // padded frame keeps its padding at the end.
  const std::size_t width = f.bits_per_sample / 8;
  // Frames narrower than their samples would overlap, and a header could
  // make every byte be read once per channel (65,535 times over at a block
  // align of 1): such a file is refused like a zero alignment.
  if (f.block_align < static_cast<std::size_t>(f.channels) * width) {
    return make_error(fmt::format("Invalid WAV channel/block alignment in {}", display(path)));
  }
  const auto* base = reinterpret_cast<const unsigned char*>(b.data());
  out.samples.reserve(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::size_t start = data->first + frame * f.block_align;
    float sum = 0.0f;
    for (std::size_t c = 0; c < f.channels; ++c) {
      const std::size_t at = start + c * width;
      if (at + width > b.size()) return make_error("Unexpected EOF in WAV sample");
      sum += decode(base + at);
    }
    // The mean, unlike the sum, keeps the mono signal in the range of its channels: 0.5 and -0.25
    // give 0.125.
    out.samples.push_back(sum / static_cast<float>(f.channels));
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> s, std::uint32_t from_rate, std::uint32_t to_rate) {
  const std::size_t len = s.size();
  if (len == 0 || from_rate == to_rate) return std::vector<float>(s.begin(), s.end());
  const std::uint64_t n = static_cast<std::uint64_t>(len) * to_rate / from_rate;
  // One sample going from 48000 to 16000 would truncate to 0 outputs; the floor keeps one.
  const std::size_t out_len = std::max<std::uint64_t>(n, 1);
  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto j = static_cast<std::size_t>(pos);
    // Past the last input there is no right neighbour, so the last sample is held. Three samples
    // from 8000 to 16000 give six outputs; the last has position 2.5, and both j and next are 2.
    const std::size_t next = std::min(j + 1, len - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(j));
    const float a = (1.0f - frac) * s[j];
    const float b = frac * s[next];
    out.push_back(a + b);
  }
  return out;
}

}  // namespace zarvo::eval
