#include "media/source_bounds.h"

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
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
    return fmt::format("out of memory (the decoder may map {} GiB): {}", kToolAddressSpace >> 30,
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
  return decoder_threads_for(video->codecpar->width, video->codecpar->height);
}

std::optional<std::string> decode_failure_cause(std::string_view stderr_text) {
  if (std::optional<std::string> memory = out_of_memory_cause(stderr_text)) return memory;
  return picture_bound_cause(stderr_text);
}

}  // namespace zarvo::media
