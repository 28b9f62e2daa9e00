#include "ingestion/visual/extraction_frame_tap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/parseutils.h>
}

#include "base/float_order.h"
#include "ingestion/visual/av_handles.h"
#include "media/ffmpeg_log.h"
#include "media/frame_extract.h"

namespace zarvo::ingestion::visual {
namespace {

// Each wait re-reads the abort flag this often: neither side can be left
// waiting on a partner that stopped without a word.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// How far before a time past the last frame the extraction's retry starts.
constexpr double kExtractionBackSeekSecs = 0.35;

std::unexpected<Error> av_failure(std::string_view what, int code) {
  return make_errorf(ErrorKind::kGeneric, "{}: {}", what, av_error_text(code));
}

// A seek argument as the extraction writes it (six decimals) and as ffmpeg
// reads it back, in microseconds.
std::int64_t parsed_seek_us(double seconds) {
  const std::string text = media::media_timestamp_arg(seconds);
  std::int64_t us = 0;
  if (av_parse_time(&us, text.c_str(), 1) < 0) return 0;
  return us;
}

// The time the extraction looks for: a time that is no number or lies
// before the start is the start.
double effective_seconds(double t) { return std::isfinite(t) && t > 0 ? t : 0.0; }

// The input seek of the extraction's two-stage seek, in seconds.
double coarse_seek_seconds(double t) {
  const double effective = effective_seconds(t);
  return effective > 1.0 ? effective - 1.0 : 0.0;
}

// The extraction seeks its input to `coarse` (keyframe, then exact) and
// drops output frames before `fine`: a frame is taken when its timestamp,
// shifted by the input seek and the container start, is at least `fine`.
std::int64_t selecting_pts(double t, AVRational tb, std::int64_t container_start_us) {
  const double effective = effective_seconds(t);
  const double coarse = coarse_seek_seconds(t);
  const double fine = std::max(0.0, effective - coarse);
  const std::int64_t offset = av_rescale_q(-(container_start_us + parsed_seek_us(coarse)), AV_TIME_BASE_Q, tb);
  return av_rescale_q(parsed_seek_us(fine), AV_TIME_BASE_Q, tb) - offset;
}

// When that seek finds no frame (a time past the last one), the extraction
// decodes from the start and takes the first frame at or after a point
// 0.35 s earlier.
std::int64_t backseek_selecting_pts(double t, AVRational tb, std::int64_t container_start_us) {
  const double backseek = std::max(0.0, effective_seconds(t) - kExtractionBackSeekSecs);
  const std::int64_t offset = av_rescale_q(-container_start_us, AV_TIME_BASE_Q, tb);
  return av_rescale_q(parsed_seek_us(backseek), AV_TIME_BASE_Q, tb) - offset;
}

}  // namespace

std::int64_t extraction_seek_point_us(double seconds, std::int64_t container_start_us,
                                      bool demuxer_seeks_by_decode_time) {
  std::int64_t at = parsed_seek_us(coarse_seek_seconds(seconds)) + container_start_us;
  if (demuxer_seeks_by_decode_time) at -= 3 * AV_TIME_BASE / 23;
  return at;
}

std::vector<double> distinct_sample_times(std::span<const double> times) {
  std::vector<double> sorted(times.begin(), times.end());
  std::stable_sort(sorted.begin(), sorted.end(), base::AscendingNanLast{});
  std::vector<double> distinct;
  for (double t : sorted) {
    if (!distinct.empty() && media::frame_time_key(distinct.back()) == media::frame_time_key(t)) continue;
    distinct.push_back(t);
  }
  return distinct;
}

Result<SharedJpeg> encode_frame_as_extracted_jpeg(const AVFrame& frame, int time_base_num, int time_base_den) {
  if (frame.width <= 0 || frame.height <= 0) {
    return make_errorf(ErrorKind::kInvalidInput, "Invalid video dimensions: {}x{}", frame.width, frame.height);
  }
  media::route_ffmpeg_log();
  // The conversion goes through a filter graph with ffmpeg's command-line
  // scaler flags so that range conversion and chroma rounding match it.
  std::unique_ptr<AVFilterGraph, GraphFreer> graph(avfilter_graph_alloc());
  if (!graph) return av_failure("Failed to convert frame", AVERROR(ENOMEM));
  graph->scale_sws_opts = av_strdup("flags=bicubic");
  // One frame per graph: slice threads would be started and stopped for
  // every sample without ever sharing work.
  graph->nb_threads = 1;
  const AVRational sar = frame.sample_aspect_ratio.den != 0 ? frame.sample_aspect_ratio : AVRational{0, 1};
  const std::string args =
      fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", frame.width, frame.height,
                  frame.format, std::max(time_base_num, 1), std::max(time_base_den, 1), sar.num, sar.den);
  // Full-range 4:2:0 is asked for as plain 4:2:0 with a full output range:
  // the scaler converts exactly as for the deprecated full-range format,
  // without warning about it on the console for every sample.
  AVFilterContext* source = nullptr;
  AVFilterContext* scale = nullptr;
  AVFilterContext* format = nullptr;
  AVFilterContext* sink = nullptr;
  int rc = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                        graph.get());
  if (rc >= 0) {
    rc = avfilter_graph_create_filter(&scale, avfilter_get_by_name("scale"), "range", "out_range=full:flags=bicubic", nullptr,
                                      graph.get());
  }
  if (rc >= 0) {
    rc = avfilter_graph_create_filter(&format, avfilter_get_by_name("format"), "format", "pix_fmts=yuv420p",
                                      nullptr, graph.get());
  }
  if (rc >= 0) {
    rc = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                      graph.get());
  }
  if (rc >= 0) rc = avfilter_link(source, 0, scale, 0);
  if (rc >= 0) rc = avfilter_link(scale, 0, format, 0);
  if (rc >= 0) rc = avfilter_link(format, 0, sink, 0);
  if (rc >= 0) rc = avfilter_graph_config(graph.get(), nullptr);
  if (rc < 0) return av_failure("Failed to convert frame", rc);
  rc = av_buffersrc_add_frame_flags(source, const_cast<AVFrame*>(&frame), AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc >= 0) rc = av_buffersrc_add_frame_flags(source, nullptr, 0);
  std::unique_ptr<AVFrame, FrameFreer> converted(av_frame_alloc());
  if (!converted) return av_failure("Failed to convert frame", AVERROR(ENOMEM));
  if (rc >= 0) rc = av_buffersink_get_frame(sink, converted.get());
  if (rc < 0) return av_failure("Failed to convert frame", rc);
  if (converted->format != AV_PIX_FMT_YUV420P) {
    return make_errorf(ErrorKind::kInternal, "Failed to convert frame: got pixel format {}", converted->format);
  }
  converted->format = AV_PIX_FMT_YUVJ420P;
  converted->color_range = AVCOL_RANGE_JPEG;

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return av_failure("Failed to encode frame", AVERROR_ENCODER_NOT_FOUND);
  std::unique_ptr<AVCodecContext, CodecFreer> encoder(avcodec_alloc_context3(codec));
  if (!encoder) return av_failure("Failed to encode frame", AVERROR(ENOMEM));
  encoder->width = converted->width;
  encoder->height = converted->height;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
  encoder->time_base = AVRational{1, 25};
  encoder->color_range = converted->color_range;
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * 2;
  encoder->thread_count = 1;
  if ((rc = avcodec_open2(encoder.get(), codec, nullptr)) < 0) return av_failure("Failed to encode frame", rc);
  converted->quality = encoder->global_quality;
  converted->pict_type = AV_PICTURE_TYPE_NONE;
  converted->pts = 0;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return av_failure("Failed to encode frame", AVERROR(ENOMEM));
  rc = avcodec_send_frame(encoder.get(), converted.get());
  if (rc >= 0) rc = avcodec_send_frame(encoder.get(), nullptr);
  if (rc >= 0) rc = avcodec_receive_packet(encoder.get(), packet.get());
  if (rc < 0) return av_failure("Failed to encode frame", rc);
  return std::make_shared<const std::vector<std::uint8_t>>(packet->data, packet->data + packet->size);
}

ExtractionFrameTap::ExtractionFrameTap(std::vector<double> times, CancelFlag abort_flag, std::size_t capacity)
    : times_(std::move(times)), abort_flag_(std::move(abort_flag)), capacity_(std::max<std::size_t>(capacity, 1)) {}

ExtractionFrameTap::~ExtractionFrameTap() {
  for (auto& p : queue_) free_pending(p);
  for (auto& [index, frame] : backseek_frames_) av_frame_free(&frame);
}

void ExtractionFrameTap::free_pending(Pending& pending) {
  if (pending.frame != nullptr) av_frame_free(&pending.frame);
}

void ExtractionFrameTap::begin_stream(int time_base_num, int time_base_den, std::int64_t container_start_us,
                                  bool from_file_start) {
  time_base_num_ = std::max(time_base_num, 1);
  time_base_den_ = std::max(time_base_den, 1);
  from_file_start_ = from_file_start;
  const AVRational tb{time_base_num_, time_base_den_};
  thresholds_.clear();
  backseek_thresholds_.clear();
  thresholds_.reserve(times_.size());
  backseek_thresholds_.reserve(times_.size());
  for (double t : times_) {
    thresholds_.push_back(selecting_pts(t, tb, container_start_us));
    backseek_thresholds_.push_back(backseek_selecting_pts(t, tb, container_start_us));
  }
}

void ExtractionFrameTap::push(Pending pending) {
  std::unique_lock lock(mu_);
  while (!closed_ && queue_.size() >= capacity_ && !aborted()) changed_.wait_for(lock, kWaitSlice);
  if (closed_ || aborted()) {
    free_pending(pending);
    return;
  }
  queue_.push_back(pending);
  changed_.notify_all();
}

void ExtractionFrameTap::offer(const AVFrame& frame, std::int64_t pts) {
  if (next_offer_ >= times_.size() || thresholds_.size() != times_.size()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_ || finished_) return;
  }
  if (!seen_frame_) first_pts_ = pts;
  // Thresholds ascend with the times, and a time's retry threshold lies
  // before its own, so each frame adds at most the few times within 0.35 s.
  next_backseek_ = std::max(next_backseek_, next_offer_);
  while (next_backseek_ < times_.size() && pts >= backseek_thresholds_[next_backseek_]) {
    AVFrame* held = av_frame_clone(&frame);
    if (held != nullptr) backseek_frames_.emplace_back(next_backseek_, held);
    ++next_backseek_;
  }
  if (!seen_frame_) {
    seen_frame_ = true;
    if (!from_file_start_) {
      // The decode began at a keyframe after a seek: for times up to this
      // frame there may be earlier frames this decode never saw.
      std::size_t n = 0;
      while (next_offer_ + n < times_.size() && pts >= thresholds_[next_offer_ + n]) ++n;
      if (n > 0) {
        push(Pending{next_offer_, n, nullptr, time_base_num_, time_base_den_});
        next_offer_ += n;
        return;
      }
    }
  }
  std::size_t n = 0;
  while (next_offer_ + n < times_.size() && pts >= thresholds_[next_offer_ + n]) ++n;
  if (n == 0) return;
  AVFrame* held = av_frame_clone(&frame);
  // Without a reference the times stay unserved and are extracted instead.
  push(Pending{next_offer_, n, held, time_base_num_, time_base_den_});
  next_offer_ += n;
  while (!backseek_frames_.empty() && backseek_frames_.front().first < next_offer_) {
    av_frame_free(&backseek_frames_.front().second);
    backseek_frames_.pop_front();
  }
}

std::optional<double> ExtractionFrameTap::next_wanted_time() const {
  if (next_offer_ >= times_.size()) return std::nullopt;
  return times_[next_offer_];
}

void ExtractionFrameTap::restart_after_seek() {
  seen_frame_ = false;
  from_file_start_ = false;
  // A retry frame kept before the seek may not be the first one at or after
  // its threshold in the decode that follows; it is taken again from there.
  for (auto& [index, frame] : backseek_frames_) av_frame_free(&frame);
  backseek_frames_.clear();
  next_backseek_ = next_offer_;
}

void ExtractionFrameTap::finish(bool reached_end_of_file) {
  if (finish_called_) return;
  finish_called_ = true;
  // Every time still pending lies past the last frame. Its retry frame is
  // the right one only when the decode also saw a frame before it.
  while (!backseek_frames_.empty() && backseek_frames_.front().first < next_offer_) {
    av_frame_free(&backseek_frames_.front().second);
    backseek_frames_.pop_front();
  }
  while (reached_end_of_file && !backseek_frames_.empty() && backseek_frames_.front().first == next_offer_) {
    auto [index, frame] = backseek_frames_.front();
    backseek_frames_.pop_front();
    if (!from_file_start_ && !(first_pts_ < backseek_thresholds_[index])) {
      av_frame_free(&frame);
      break;
    }
    push(Pending{index, 1, frame, time_base_num_, time_base_den_});
    ++next_offer_;
  }
  for (auto& [index, frame] : backseek_frames_) av_frame_free(&frame);
  backseek_frames_.clear();
  std::lock_guard lock(mu_);
  finished_ = true;
  changed_.notify_all();
}

void ExtractionFrameTap::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& p : queue_) free_pending(p);
  queue_.clear();
  changed_.notify_all();
}

Result<std::optional<ExtractionFrameTap::Delivery>> ExtractionFrameTap::next() {
  if (next_delivery_ >= times_.size()) return std::optional<Delivery>();
  Pending pending;
  {
    std::unique_lock lock(mu_);
    while (queue_.empty() && !finished_ && !closed_) {
      if (aborted()) return make_error("Canceled by user", ErrorKind::kCancelled);
      changed_.wait_for(lock, kWaitSlice);
    }
    if (queue_.empty()) {
      // The producer is done: every time it did not reach is left to the
      // reader.
      Delivery rest{next_delivery_, times_.size() - next_delivery_, nullptr};
      next_delivery_ = times_.size();
      return std::optional<Delivery>(std::move(rest));
    }
    pending = queue_.front();
    queue_.pop_front();
    changed_.notify_all();
  }
  next_delivery_ = pending.first + pending.count;
  Delivery delivery{pending.first, pending.count, nullptr};
  if (pending.frame != nullptr) {
    auto jpeg = encode_frame_as_extracted_jpeg(*pending.frame, pending.time_base_num, pending.time_base_den);
    // A frame this encoder cannot take is extracted the usual way.
    if (jpeg) delivery.jpeg = std::move(*jpeg);
    free_pending(pending);
  }
  return std::optional<Delivery>(std::move(delivery));
}

}  // namespace zarvo::ingestion::visual
