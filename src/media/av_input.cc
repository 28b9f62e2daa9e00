#include "media/av_input.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "media/ffmpeg_log.h"
#include "media/tool_argument.h"

namespace zarvo::media {

Result<InputPtr> open_local_media(std::string_view path, std::string_view lead) {
  route_ffmpeg_log();
  Result<std::string> url = tool_path_argument(path);
  if (!url) return std::unexpected(std::move(url.error()).with_context(lead));
  auto failure = [lead](int code) {
    return make_errorf(code == AVERROR(ENOENT) ? ErrorKind::kNotFound : ErrorKind::kIo, "{}: {}", lead,
                       av_error_text(code));
  };
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw_input = nullptr;
  const int opened = avformat_open_input(&raw_input, url->c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return failure(opened);
  InputPtr input(raw_input);
  if (const int found = avformat_find_stream_info(input.get(), nullptr); found < 0) return failure(found);
  return input;
}

AVStream* first_video_stream(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return input.streams[i];
  }
  return nullptr;
}

int decoder_threads_for(int width, int height) {
  constexpr long long kOneThreadPixels = 960LL * 540LL;
  const long long pixels = static_cast<long long>(width) * height;
  return width > 0 && height > 0 && pixels <= kOneThreadPixels ? 1 : 0;
}

}  // namespace zarvo::media
