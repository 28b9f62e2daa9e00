#include "media/source_bounds.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "media/av_handles.h"
#include "media/av_input.h"

namespace zarvo::media {

namespace {

constexpr std::string_view kLogTarget = "app_lib::media::extract";

// How FFmpeg, the C library and the C++ runtime say that an allocation
// failed (strerror(ENOMEM) is FFmpeg's AVERROR(ENOMEM) text).
constexpr std::string_view kOutOfMemoryMarkers[] = {"Cannot allocate memory", "out of memory",
                                                    "std::bad_alloc", "failed to register TLS destructor"};
// FFmpeg's line when -max_pixels refuses a picture: "Picture size WxH
// exceeds specified max pixel count N, ...".
constexpr std::string_view kPictureSizeLead = "Picture size ";
constexpr std::string_view kPictureBoundWords = " exceeds specified max pixel count";
constexpr std::size_t kMaxQuotedLineBytes = 300;
// How the causes told here begin.
constexpr std::string_view kOutOfMemoryLead = "out of memory (the decoder may map";
constexpr std::string_view kPictureBoundWordsOfOurs = "a video may have here (damaged or hostile parameter sets)";

std::string_view line_at(std::string_view text, std::size_t at) {
  const std::size_t start = text.rfind('\n', at);
  const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
  const std::size_t end = text.find('\n', at);
  return base::trim(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

std::optional<std::string> out_of_memory_cause(std::string_view text) {
  const std::string lower = base::to_ascii_lower(text);
  for (std::string_view marker : kOutOfMemoryMarkers) {
    const std::size_t at = lower.find(base::to_ascii_lower(marker));
    if (at == std::string::npos) continue;
    return fmt::format("{} {} GiB): {}", kOutOfMemoryLead, kToolAddressSpace >> 30,
                       base::prefix_bytes(line_at(text, at), kMaxQuotedLineBytes));
  }
  return std::nullopt;
}

std::optional<std::string> picture_bound_cause(std::string_view text) {
  for (std::size_t at = text.find(kPictureBoundWords); at != std::string_view::npos;
       at = text.find(kPictureBoundWords, at + 1)) {
    const std::size_t lead = text.rfind(kPictureSizeLead, at);
    if (lead == std::string_view::npos) continue;
    const std::string_view size = text.substr(lead + kPictureSizeLead.size(), at - lead - kPictureSizeLead.size());
    const std::size_t x = size.find('x');
    if (x == std::string_view::npos) continue;
    unsigned width = 0;
    unsigned height = 0;
    const auto w = std::from_chars(size.data(), size.data() + x, width);
    const auto h = std::from_chars(size.data() + x + 1, size.data() + size.size(), height);
    if (w.ec != std::errc() || w.ptr != size.data() + x || h.ec != std::errc() ||
        h.ptr != size.data() + size.size()) {
      continue;
    }
    return picture_bound_text(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height));
  }
  return std::nullopt;
}

// The size a JPEG picture states in its frame header (the SOFn markers,
// C0 to CF but for C4, C8 and CC, which are tables and an extension): its
// height, then its width, after the segment's length and sample precision.
// None when the bytes hold no frame header before the picture data.
std::optional<std::pair<int, int>> jpeg_stated_size(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // a fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // the end, or the data, before a frame header
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a segment
      at += 2;
      continue;
    }
    const std::size_t length = (static_cast<std::size_t>(data[at + 2]) << 8) | data[at + 3];
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 9 > size) return std::nullopt;
      const int height = (data[at + 5] << 8) | data[at + 6];
      const int width = (data[at + 7] << 8) | data[at + 8];
      return std::pair{width, height};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// A Motion JPEG picture states its size only in its own header, which a
// decoder bounded by the picture limit refuses before the stream's
// parameters learn it (a container may state a small size beside it): the
// first picture's header is read here. The packets read before it are few:
// the first video packet is a picture.
Status check_first_jpeg_picture(AVFormatContext& input, const AVStream& video, std::string_view lead) {
  constexpr int kMaxPacketsBeforeThePicture = 64;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return make_error("out of memory reading the first picture", ErrorKind::kInternal);
  for (int read = 0; read < kMaxPacketsBeforeThePicture; ++read) {
    if (av_read_frame(&input, packet.get()) < 0) return ok();
    const bool ours = packet->stream_index == video.index;
    const std::optional<std::pair<int, int>> size =
        ours && packet->data != nullptr ? jpeg_stated_size(packet->data, static_cast<std::size_t>(packet->size))
                                        : std::nullopt;
    av_packet_unref(packet.get());
    if (!ours) continue;
    if (size) return check_picture_size(size->first, size->second, lead);
    return ok();
  }
  return ok();
}

}  // namespace

std::vector<std::string> source_decode_arguments(int decoder_threads) {
  std::vector<std::string> args = {"-max_pixels", std::to_string(kMaxPicturePixels)};
  if (decoder_threads > 0) args.insert(args.end(), {"-threads", std::to_string(decoder_threads)});
  return args;
}

void bound_tool_child(platform::process::Command& command) { command.address_space_limit(kToolAddressSpace); }

Result<int> admit_source(std::string_view path, std::string_view lead) {
  Result<InputPtr> opened = open_local_media(path, lead);
  if (!opened) {
    const ErrorKind kind = opened.error().kind();
    if (kind == ErrorKind::kInvalidInput || kind == ErrorKind::kTimeout) return std::unexpected(opened.error());
    ZARVO_DEBUG(kLogTarget, "Source header not read in process ({}); the tool reads it", opened.error().message());
    return decoder_threads_for(0, 0);
  }
  const AVStream* video = first_video_stream(**opened);
  if (video == nullptr) return decoder_threads_for(0, 0);
  if (video->codecpar->codec_id == AV_CODEC_ID_MJPEG) ZARVO_TRY(check_first_jpeg_picture(**opened, *video, lead));
  return decoder_threads_for(video->codecpar->width, video->codecpar->height);
}

std::optional<std::string> decode_failure_cause(std::string_view stderr_text) {
  if (std::optional<std::string> memory = out_of_memory_cause(stderr_text)) return memory;
  return picture_bound_cause(stderr_text);
}

bool names_decode_bound(std::string_view message) {
  return message.find(kOutOfMemoryLead) != std::string_view::npos ||
         message.find(kPictureBoundWordsOfOurs) != std::string_view::npos;
}

}  // namespace zarvo::media
