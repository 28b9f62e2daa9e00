#include "media/av_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/time.h>
}

#include "media/ffmpeg_log.h"
#include "media/tool_argument.h"
#include "storage/file_io.h"

namespace zarvo::media {

namespace {

// The open's deadline lives in the context's user data (FFmpeg copies the
// callback into every I/O context it opens, so its argument must live as
// long as the input): a monotonic time in microseconds, 0 for none.
int past_deadline(void* context) {
  const auto* input = static_cast<const AVFormatContext*>(context);
  const auto deadline = reinterpret_cast<std::intptr_t>(input->opaque);
  return deadline != 0 && av_gettime_relative() > deadline ? 1 : 0;
}

// What FFmpeg would do to open the path, without blocking: a FIFO without a
// writer or a device is refused here, not waited on in the demuxer.
Status check_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage::os_error(errno));
  struct stat st{};
  const int stated = ::fstat(fd, &st);
  const int errnum = errno;
  ::close(fd);
  if (stated != 0) return std::unexpected(storage::os_error(errnum));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file", ErrorKind::kInvalidInput);
  return ok();
}

}  // namespace

Result<InputPtr> open_local_media(std::string_view path, std::string_view lead, std::chrono::milliseconds limit) {
  route_ffmpeg_log();
  Result<std::string> url = tool_path_argument(path);
  if (!url) return std::unexpected(std::move(url.error()).with_context(lead));
  if (Status regular = check_regular_file(std::string(path)); !regular) {
    return std::unexpected(std::move(regular.error()).with_context(lead));
  }
  const auto give_up = [lead, limit] {
    return make_errorf(ErrorKind::kTimeout, "{}: gave up after {} s opening the file", lead,
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  };
  auto failure = [&](int code) {
    if (code == AVERROR_EXIT) return give_up();
    return make_errorf(code == AVERROR(ENOENT) ? ErrorKind::kNotFound : ErrorKind::kIo, "{}: {}", lead,
                       av_error_text(code));
  };
  AVFormatContext* raw_input = avformat_alloc_context();
  if (raw_input == nullptr) return make_errorf(ErrorKind::kInternal, "{}: out of memory", lead);
  const std::int64_t deadline =
      av_gettime_relative() + std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  raw_input->opaque = reinterpret_cast<void*>(static_cast<std::intptr_t>(std::max<std::int64_t>(deadline, 1)));
  raw_input->interrupt_callback = AVIOInterruptCB{&past_deadline, raw_input};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&raw_input, url->c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return failure(opened);  // the context is freed by the failed open
  InputPtr input(raw_input);
  // What the container says before any decoder has looked: a decoder that
  // refuses the pictures sets the stream's size to 0x0.
  std::optional<std::pair<int, int>> declared;
  if (const AVStream* video = first_video_stream(*input)) {
    declared.emplace(video->codecpar->width, video->codecpar->height);
  }
  // The decoders that find the parameters take the same picture bound, one
  // thread each (FFmpeg's own choice when no options are given).
  std::vector<AVDictionary*> stream_options(input->nb_streams, nullptr);
  for (AVDictionary*& each : stream_options) {
    av_dict_set_int(&each, "max_pixels", kMaxPicturePixels, 0);
    av_dict_set(&each, "threads", "1", 0);
  }
  const int found = avformat_find_stream_info(input.get(), stream_options.empty() ? nullptr : stream_options.data());
  for (AVDictionary*& each : stream_options) av_dict_free(&each);
  if (found < 0) return failure(found);
  if (past_deadline(input.get()) != 0) return give_up();
  // Later reads are the callers' own, with no deadline.
  input->opaque = nullptr;
  if (declared) ZARVO_TRY(check_picture_size(declared->first, declared->second, lead));
  if (const AVStream* video = first_video_stream(*input)) {
    ZARVO_TRY(check_picture_size(video->codecpar->width, video->codecpar->height, lead));
  }
  return input;
}

Status check_picture_size(int width, int height, std::string_view lead) {
  if (width <= 0 || height <= 0) return ok();
  if (static_cast<std::int64_t>(width) * height <= kMaxPicturePixels) return ok();
  return make_errorf(ErrorKind::kInvalidInput, "{}: {}", lead, picture_bound_text(width, height));
}

std::string picture_bound_text(std::int64_t width, std::int64_t height) {
  return fmt::format(
      "pictures of {}x{} are larger than the 8192x8192 a video may have here (damaged or hostile parameter sets)",
      width, height);
}

void bound_decoder_memory(AVCodecContext& decoder) { decoder.max_pixels = kMaxPicturePixels; }

AVStream* first_video_stream(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return input.streams[i];
  }
  return nullptr;
}

Result<DecoderPtr> open_picture_decoder(const AVStream& stream, bool export_motion_vectors) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return make_error("no decoder for the video codec", ErrorKind::kUnavailable);
  DecoderPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) return make_error("out of memory", ErrorKind::kInternal);
  int rc = avcodec_parameters_to_context(decoder.get(), stream.codecpar);
  if (rc < 0) return make_error(av_error_text(rc), ErrorKind::kUnavailable);
  decoder->pkt_timebase = stream.time_base;
  if (export_motion_vectors) decoder->export_side_data |= AV_CODEC_EXPORT_DATA_MVS;
  decoder->thread_count = decoder_threads_for(stream.codecpar->width, stream.codecpar->height);
  bound_decoder_memory(*decoder);
  if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
    return make_error(av_error_text(rc), ErrorKind::kUnavailable);
  }
  return decoder;
}

std::optional<double> stated_video_stream_seconds(std::string_view path) {
  Result<InputPtr> opened = open_local_media(path, "stated length");
  if (!opened) return std::nullopt;
  const AVStream* video = first_video_stream(**opened);
  if (video == nullptr) return std::nullopt;
  if (video->duration > 0 && video->duration != AV_NOPTS_VALUE && video->time_base.den > 0) {
    return static_cast<double>(video->duration) * av_q2d(video->time_base);
  }
  // "HH:MM:SS.fraction", as the Matroska muxers of FFmpeg and mkvmerge write it.
  const AVDictionaryEntry* tag = av_dict_get(video->metadata, "DURATION", nullptr, 0);
  if (tag == nullptr || tag->value == nullptr) return std::nullopt;
  unsigned hours = 0;
  unsigned minutes = 0;
  double seconds = 0;
  char end = 0;
  if (std::sscanf(tag->value, "%u:%u:%lf%c", &hours, &minutes, &seconds, &end) != 3) return std::nullopt;
  if (minutes >= 60 || !(seconds >= 0 && seconds < 60)) return std::nullopt;
  const double total = hours * 3600.0 + minutes * 60.0 + seconds;
  return total > 0 ? std::optional<double>(total) : std::nullopt;
}

double picture_sampling_seconds(std::string_view proxy, double stated) {
  if (!(stated > 0)) return stated;
  const std::optional<double> pictures = stated_video_stream_seconds(proxy);
  return pictures && *pictures > 0 && *pictures < stated ? *pictures : stated;
}

int decoder_threads_for(int width, int height) {
  constexpr long long kOneThreadPixels = 960LL * 540LL;
  // Frame threads each hold a picture in flight beside the references: at
  // the largest picture (96 MiB in 8-bit 4:2:0) a thread per core of a
  // 16-core machine would be 1.5 GiB, so their number is capped.
  constexpr long long kFrameThreadBytes = 1LL << 30;
  const long long pixels = static_cast<long long>(width) * height;
  if (width > 0 && height > 0 && pixels <= kOneThreadPixels) return 1;
  const long long largest = std::max<long long>(pixels, kMaxPicturePixels);
  const long long fitting = std::max(1LL, kFrameThreadBytes / (largest * 3 / 2));
  const long long cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(fitting, cores));
}

}  // namespace zarvo::media
