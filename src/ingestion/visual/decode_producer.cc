/*
 * Decodes one video, samples its frames through an FFmpeg filter graph and sends the frames at
 * detected cuts as JPEG to the vision and face stages. Producer::run opens the file and loops over
 * packets; decoded frames enter the graph in handle_decoded_frame, pull_sampled_frames takes the
 * samples out, and sampled_frame looks for cuts and calls dispatch. Timestamps are forced to rise
 * before they reach the graph. decode_producer does all this on the calling thread, while
 * DecodeProducerTask gives it a thread of its own, joined in wait or on destruction.
 */
#include "ingestion/visual/decode_producer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/base64.h"
#include "base/console.h"
#include "base/log.h"
#include "ingestion/visual/av_handles.h"
#include "media/av_input.h"
#include "media/ffmpeg_log.h"
#include "ingestion/visual/sampling_graph.h"
#include "ingestion/visual/stage_channel.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";
// Shortest gap between two timed status reports; the packet loop and the sampled frames share one
// timer for it.
constexpr auto kProgressInterval = std::chrono::milliseconds(300);

using SteadyClock = std::chrono::steady_clock;

std::unexpected<Error> av_failure(int code) { return make_error(av_error_text(code)); }

// Turns FFmpeg's "no timestamp" marker into an empty optional, so that it is not compared as if it
// were a very negative time.
std::optional<std::int64_t> ts(std::int64_t value) {
  if (value == AV_NOPTS_VALUE) return std::nullopt;
  return value;
}

std::string optional_text(std::optional<std::int64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The negated test also catches NaN, which gives 0 like a negative time. The upper bound is
// checked before the cast because converting a double that does not fit the integer type is
// undefined; 1.5 gives 1500.
std::uint64_t seconds_to_ms(double t) {
  if (!(t > 0)) return 0;
  const double ms = std::round(t * 1000.0);
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Microseconds are the unit avformat_seek_file expects when no stream is named. Values outside the
// 64-bit range stick to its ends, since casting them would be undefined; 2.5 gives 2500000.
std::int64_t seek_target_us(double range_start) {
  if (std::isnan(range_start)) return 0;
  const double us = range_start * 1'000'000.0;
  if (us >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (us <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

// The frame properties a filter graph was built for. ensure_graph compares them with each decoded
// frame, and a difference in any field calls for a new graph.
struct Geometry {
  int width = 0;
  int height = 0;
  int pixel_format = AV_PIX_FMT_NONE;
  int colour_space = AVCOL_SPC_UNSPECIFIED;
  int colour_range = AVCOL_RANGE_UNSPECIFIED;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

Geometry geometry_of(const AVFrame& frame) {
  return Geometry{frame.width, frame.height, frame.format, frame.colorspace, frame.color_range};
}

// FFmpeg gives a null name for a format it does not know; this and the two helpers below turn that
// into text that can be logged.
std::string pix_fmt_text(int format) {
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "none";
}

std::string colour_space_text(int space) {
  const char* name = av_color_space_name(static_cast<AVColorSpace>(space));
  return name != nullptr ? name : "none";
}

std::string colour_range_text(int range) {
  const char* name = av_color_range_name(static_cast<AVColorRange>(range));
  return name != nullptr ? name : "none";
}

// The graph owns both filter contexts, so source and sink are plain pointers that stay valid
// exactly as long as graph does. Moving the struct keeps them valid, because the contexts
// themselves do not move.
struct Graph {
  std::unique_ptr<AVFilterGraph, GraphFreer> graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  Geometry geometry;
};

// Holds the state of a single decode; run() is meant to be called once per object. io.clock and
// io.safety must be set beforehand, as they are used without a null check; decode_producer fills
// them in.
class Producer {
 public:
  Producer(DecodeProducerConfig config, DecodeProducerIo io)
      : config_(std::move(config)), io_(std::move(io)),
        detector_(config_.seed_method, config_.detection_threshold, config_.analysis_size,
                  io_.scene_embedder.get(), io_.shot_model.get()) {}

  Status run();
  // Whether the decode read the file to its end and drained its decoder.
  bool drained_to_end() const { return drained_to_end_; }

 private:
  // Tells run() whether to drain the decoder and the graph after the packet loop: yes at the end
  // of the file, no after an abort or once the range end is passed.
  enum class Stop { kEndOfFile, kEarly };

  void report(std::uint32_t progress, std::string message, bool with_preview, bool needs_application);
  Result<Graph> build_graph(const AVFrame& frame);
  Status ensure_graph(const AVFrame& frame);
  Status handle_decoded_frame(AVFrame& frame, const AVPacket* packet);
  Status pull_sampled_frames(bool draining);
  Status sampled_frame(const AVFrame& frame, double t);
  Result<std::vector<std::uint8_t>> to_rgb(const AVFrame& frame);
  Status dispatch(const SharedJpeg& jpeg, double t, std::uint64_t anchor_index, std::uint32_t width,
                  std::uint32_t height, bool& dispatched);
  Status finish_window(std::uint32_t width, std::uint32_t height);
  bool progress_due() const { return io_.clock->now() - progress_timer_ > kProgressInterval; }
  // Stream ticks to seconds: with a time base of 1/90000, a pts of 180000 is 2 s.
  double stream_seconds(std::int64_t pts) const { return static_cast<double>(pts) * av_q2d(time_base_); }

  // config_ and io_ must stay declared before detector_ and progress_timer_, whose initialisers
  // read them; members are initialised in order of declaration.
  DecodeProducerConfig config_;
  DecodeProducerIo io_;
  SceneCutDetector detector_;

  std::unique_ptr<AVFormatContext, FormatCloser> input_;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder_;
  std::unique_ptr<SwsContext, SwsFreer> scaler_;
  std::optional<Graph> graph_;
  AVRational time_base_{1, 1};
  int stream_index_ = -1;
  // True when detector_ decides on cuts from RGB pixels, false when the metadata written by the
  // graph's scene filter does. It also sets the pixel format asked of the graph, so it must be
  // right before build_graph runs.
  bool custom_ = false;
  // The last timestamp pushed into the graph; the next one has to be greater.
  std::optional<std::int64_t> last_pts_;
  // Stands in for the time of a sample that carries no pts of its own.
  std::optional<double> last_pushed_time_;
  std::uint64_t decoder_frame_count_ = 0;
  // Counts the samples taken from the graph, cut or not, and so gives the anchor index of a cut.
  // decoder_frame_count_ counts decoded frames before sampling, and frame_id_ only the frames
  // dispatched.
  std::int64_t sampled_index_ = 0;
  std::uint64_t frame_id_ = 0;
  // The latest preview picture as a data URL, repeated in later reports until another frame
  // replaces it.
  std::optional<std::string> preview_;
  SteadyClock::time_point progress_timer_ = io_.clock->now();
  SteadyClock::time_point started_ = SteadyClock::now();
  // Size of the latest sample, kept because finish_window runs when no frame is at hand.
  std::uint32_t last_width_ = 0;
  std::uint32_t last_height_ = 0;
  bool drained_to_end_ = false;
};

// Does nothing without a status callback. Reports marked needs_application are also dropped when
// the configuration has no application.
void Producer::report(std::uint32_t progress, std::string message, bool with_preview,
                      bool needs_application) {
  if (!io_.status || (needs_application && !config_.has_application)) return;
  io_.status(ProducerStatus{.phase = "analysis",
                            .progress = progress,
                            .message = std::move(message),
                            .current_frame = with_preview ? preview_ : std::nullopt});
}

// Takes size and format from the decoded frame and only the time base and pixel aspect from the
// stream and decoder. It leaves graph_ alone, so a failed build does not destroy the graph in use.
Result<Graph> Producer::build_graph(const AVFrame& frame) {
  const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
  const char* space = av_color_space_name(frame.colorspace);
  const char* range = av_color_range_name(frame.color_range);
  // A negative size becomes 0 here, which build_filter_buffer_args rejects with an error; a plain
  // cast would turn it into a huge width.
  auto args = build_filter_buffer_args(
      static_cast<std::uint32_t>(std::max(frame.width, 0)), static_cast<std::uint32_t>(std::max(frame.height, 0)),
      pix != nullptr ? std::optional<std::string_view>(pix) : std::nullopt, time_base_.num, time_base_.den,
      decoder_->sample_aspect_ratio.num, decoder_->sample_aspect_ratio.den,
      space != nullptr ? std::optional<std::string_view>(space) : std::nullopt,
      range != nullptr ? std::optional<std::string_view>(range) : std::nullopt);
  if (!args) return std::unexpected(args.error());
  ZARVO_DEBUG(kLogTarget,
              "[Ingestion] Building graph: method={} custom={} size={}x{} pix_fmt={} colorspace={} range={} time_base={}/{}",
              config_.seed_method, custom_, frame.width, frame.height, pix_fmt_text(frame.format),
              colour_space_text(frame.colorspace), colour_range_text(frame.color_range), time_base_.num,
              time_base_.den);

  auto sampling = build_sampling_graph(*args, SamplingGraphOptions{.face_enabled = config_.face_enabled,
                                                                     .rgb = custom_,
                                                                     .scdet_threshold = config_.scdet_threshold});
  if (!sampling) return std::unexpected(sampling.error());
  Graph g;
  g.graph = std::move(sampling->graph);
  g.source = sampling->source;
  g.sink = sampling->sink;
  g.geometry = geometry_of(frame);
  return g;
}

// Builds the graph at the first decoded frame and again whenever the geometry changes. If a build
// fails for a method other than "histogram", the run switches to "histogram" and tries once more
// with the same frame.
Status Producer::ensure_graph(const AVFrame& frame) {
  if (graph_) {
    const Geometry now = geometry_of(frame);
    if (now == graph_->geometry) return ok();
    ZARVO_DEBUG(kLogTarget, "[Ingestion] Graph rebuild due to format change: {}x{} {} {}/{} -> {}x{} {} {}/{}",
                graph_->geometry.width, graph_->geometry.height, pix_fmt_text(graph_->geometry.pixel_format),
                colour_space_text(graph_->geometry.colour_space), colour_range_text(graph_->geometry.colour_range),
                now.width, now.height, pix_fmt_text(now.pixel_format), colour_space_text(now.colour_space),
                colour_range_text(now.colour_range));
  }
  auto built = build_graph(frame);
  if (built) {
    graph_ = std::move(*built);
    ZARVO_INFO(kLogTarget,
               "Optimized pipeline graph built video_id={} elapsed_ms={} decode_frame_idx={} width={} height={} pixel_format={}",
               config_.video_id,
               std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_).count(),
               decoder_frame_count_, frame.width, frame.height, pix_fmt_text(frame.format));
    report(88, "Scene graph ready, analyzing frames...", false, false);
    custom_ = method_uses_custom_detector(config_.seed_method, io_.shot_model != nullptr);
    return ok();
  }
  Error last = built.error();
  bool fell_back = false;
  if (config_.seed_method != "histogram") {
    ZARVO_ERROR(kLogTarget, "[Ingestion] scdet graph init failed: {}. Falling back to histogram.", last.message());
    // The switch lasts for the rest of the run, because later rebuilds read the method from
    // config_ too.
    config_.seed_method = "histogram";
    // The detector is made anew for the new method, so nothing it gathered from earlier frames
    // carries over.
    detector_ = SceneCutDetector(config_.seed_method, config_.detection_threshold, config_.analysis_size,
                                 io_.scene_embedder.get(), io_.shot_model.get());
    // Has to be set before the second build, which reads it to ask for RGB output.
    custom_ = true;
    fell_back = true;
    auto again = build_graph(frame);
    if (again) {
      graph_ = std::move(*again);
      return ok();
    }
    last = again.error();
    ZARVO_ERROR(kLogTarget, "[Ingestion] Histogram graph init failed: {}", last.message());
  } else {
    ZARVO_ERROR(kLogTarget, "[Ingestion] Graph init failed: {}", last.message());
  }
  // With an earlier graph at hand a failed rebuild does not end the run; only a failure to build
  // the first graph is returned as an error.
  if (graph_) {
    if (fell_back) custom_ = true;
    return ok();
  }
  return std::unexpected(last);
}

// Gives the frame a rising timestamp, offers it to the tap, pushes it into the graph and handles
// whatever samples come out. packet is null while the decoder is being drained, which leaves the
// frame's own pts or a made-up one.
Status Producer::handle_decoded_frame(AVFrame& frame, const AVPacket* packet) {
  ++decoder_frame_count_;
  if (auto built = ensure_graph(frame); !built) return built;
  const auto frame_ts = ts(frame.pts);
  const auto packet_pts = packet != nullptr ? ts(packet->pts) : std::nullopt;
  const auto packet_dts = packet != nullptr ? ts(packet->dts) : std::nullopt;
  const std::int64_t pts = normalize_frame_pts(frame_ts, packet_pts, packet_dts, last_pts_);
  // Must see the same last_pts_ as the call above, so last_pts_ is updated only afterwards.
  if (frame_pts_was_clamped(frame_ts, packet_pts, packet_dts, last_pts_)) {
    const auto raw = frame_ts ? frame_ts : packet_pts ? packet_pts : packet_dts;
    ZARVO_DEBUG(kLogTarget, "[Ingestion] PTS clamped at frame {}: raw={} last={} -> {}", decoder_frame_count_,
                optional_text(raw), optional_text(last_pts_), pts);
  }
  // Written into the frame itself, so the tap and the graph both see the corrected time.
  frame.pts = pts;
  last_pts_ = pts;
  last_pushed_time_ = stream_seconds(pts);
  if (io_.siglip_tap) io_.siglip_tap->offer(frame, pts);
  // KEEP_REF makes the source take its own reference and leave this frame to the caller, which
  // unreferences it after each round.
  const int rc = av_buffersrc_add_frame_flags(graph_->source, &frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc < 0) return av_failure(rc);
  return pull_sampled_frames(false);
}

// One pushed frame can give no sample, one or several, so the sink is read until it has nothing
// more. draining is true only for the last call, after the source was told that the stream ended.
Status Producer::pull_sampled_frames(bool draining) {
  FramePtr out(av_frame_alloc());
  if (!out) return av_failure(AVERROR(ENOMEM));
  while (true) {
    const int rc = av_buffersink_get_frame(graph_->sink, out.get());
    if (rc < 0) break;  // EAGAIN, EOF or an error: nothing more now
    // The sampled frame's own time: the fps filter hands a sample out only
    // once a later decoded frame has arrived, so the last pushed frame's
    // time would put every cut about half a sample late.
    double t = 0;
    if (out->pts != AV_NOPTS_VALUE) {
      // The sink has its own time base, which filters may change from the stream's. At 1/2, a pts
      // of 7 is 3.5 s.
      t = static_cast<double>(out->pts) * av_q2d(av_buffersink_get_time_base(graph_->sink));
    } else if (!draining && last_pushed_time_) {
      t = *last_pushed_time_;
    }
    Status step = sampled_frame(*out, t);
    // Done before the status is looked at, so the picture's buffers are given back on failure too
    // and the frame can be filled again.
    av_frame_unref(out.get());
    if (!step) return step;
    // Advances only after sampled_frame has used the index, so the first sample is number 0.
    ++sampled_index_;
  }
  return ok();
}

// Returns tightly packed pixels, three bytes each with no padding between rows: a 4x2 frame gives
// 24 bytes, and the second row starts at byte 12.
Result<std::vector<std::uint8_t>> Producer::to_rgb(const AVFrame& frame) {
  const int w = frame.width;
  const int h = frame.height;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  if (frame.format == AV_PIX_FMT_RGB24) {
    // Copied row by row because linesize may be larger than the row itself; one block copy would
    // bring the padding along and skew the picture.
    for (int y = 0; y < h; ++y) {
      std::copy_n(frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0], static_cast<std::size_t>(w) * 3,
                  rgb.data() + static_cast<std::size_t>(y) * w * 3);
    }
    return rgb;
  }
  // sws_getCachedContext takes over the old context and either reuses or frees it. Ownership is
  // therefore released first; if scaler_ still held it, the reset below could free it a second
  // time.
  SwsContext* ctx = sws_getCachedContext(scaler_.release(), w, h, static_cast<AVPixelFormat>(frame.format), w, h,
                                         AV_PIX_FMT_RGB24, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr,
                                         nullptr);
  scaler_.reset(ctx);
  if (ctx == nullptr) return make_error("Failed to create the RGB converter");
  std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int strides[4] = {w * 3, 0, 0, 0};
  const int rc = sws_scale(ctx, frame.data, frame.linesize, 0, h, planes, strides);
  if (rc < 0) return av_failure(rc);
  return rgb;
}

// Offers one frame to the prefilter and then to the enabled stages. A frame the prefilter turns
// down is not an error: the status is ok and dispatched stays false, which is how the caller tells
// the two apart.
Status Producer::dispatch(const SharedJpeg& jpeg, double t, std::uint64_t anchor_index, std::uint32_t width,
                          std::uint32_t height, bool& dispatched) {
  dispatched = false;
  if (io_.prefilter) {
    auto gate = should_dispatch_visual_frame(*io_.prefilter, *jpeg, t);
    if (!gate) return std::unexpected(gate.error());
    if (!*gate) return ok();
  }
  // Stored before the sends, because a stage may look the frame up as soon as it has the record.
  if (io_.shared_frames) store_shared_decoded_frame(*io_.shared_frames, frame_id_, jpeg, config_.consumer_count);
  const std::uint64_t bytes = jpeg->size();
  if (config_.vision_enabled && io_.vision_input) {
    PipelineVisionResult record{.anchor_index = anchor_index,
                                .anchor_end_index = anchor_index + 3,
                                .description = {},
                                .title = std::nullopt,
                                .frame_id = frame_id_,
                                .timestamp = t,
                                .jpeg_bytes = jpeg,
                                .width = width,
                                .height = height};
    // The release runs only when the send failed and there is a store: the stage never got this
    // record, so it cannot release the frame itself.
    if (!send_with_backpressure_blocking<PipelineVisionResult>(*io_.vision_input, std::move(record), "vision_input",
                                                               bytes, *io_.safety) &&
        io_.shared_frames) {
      release_shared_decoded_frame(*io_.shared_frames, frame_id_);
    }
  }
  if (config_.face_enabled && io_.face_input) {
    PipelineFaceResult record{.frame_id = frame_id_,
                              .faces = {},
                              .source_frame_path = {},
                              .timestamp = t,
                              .jpeg_bytes = jpeg,
                              .width = width,
                              .height = height};
    if (!send_with_backpressure_blocking<PipelineFaceResult>(*io_.face_input, std::move(record), "face_input",
                                                             bytes, *io_.safety) &&
        io_.shared_frames) {
      release_shared_decoded_frame(*io_.shared_frames, frame_id_);
    }
  }
  // A failed send does not stop the decode; the frame still uses up its id and counts as
  // dispatched. Frames turned down by the prefilter returned earlier, so the ids have no gaps.
  ++frame_id_;
  dispatched = true;
  return ok();
}

// Decides whether a sample is a cut and keeps the preview and progress current. Cuts come from one
// of three places: the shot model's window, the detector's check of a single frame, or the
// metadata left by the scene filter.
Status Producer::sampled_frame(const AVFrame& frame, double t) {
  const auto width = static_cast<std::uint32_t>(std::max(frame.width, 0));
  const auto height = static_cast<std::uint32_t>(std::max(frame.height, 0));
  last_width_ = width;
  last_height_ = height;
  std::optional<std::vector<std::uint8_t>> rgb;
  bool cut = false;
  if (custom_) {
    auto converted = to_rgb(frame);
    if (!converted) return std::unexpected(converted.error());
    rgb = std::move(*converted);
    if (detector_.kind() == CutDetectorKind::kShotModel) {
      auto image = image::Image::from_bytes(width, height, image::PixelFormat::kRgb8, *rgb);
      if (image) {
        // The shot model judges frames in windows, so the cuts returned may belong to earlier
        // samples. Each is sent with its own time and position, and cut stays false for the
        // current frame.
        auto cuts = detector_.push_window_frame(*image, t, sampled_index_,
                                                static_cast<std::uint64_t>(sampled_index_) + 1);
        for (auto& c : cuts) {
          const SharedJpeg jpeg = get_or_encode_transnet_frame_jpeg(c.frame, width, height, config_.rotation);
          bool dispatched = false;
          if (auto sent = dispatch(jpeg, c.frame.timestamp, c.position, width, height, dispatched); !sent) {
            return sent;
          }
        }
      }
    } else {
      auto image = image::Image::from_bytes(width, height, image::PixelFormat::kRgb8, *rgb);
      if (image) cut = detector_.detect(*image, t);
    }
  } else {
    // The first sample always counts as a cut, so the opening scene is represented; later ones
    // count when the scene filter has put its time tag on the frame.
    cut = sampled_index_ == 0 || av_dict_get(frame.metadata, "lavfi.scd.time", nullptr, 0) != nullptr;
  }

  // Leaves before the costly RGB conversion when the frame is no cut, a preview exists and no
  // report is due. With a custom detector the conversion is already done, so that case is left to
  // the check below.
  if (!cut && preview_ && !custom_ && !progress_due()) return ok();
  if (!rgb) {
    auto converted = to_rgb(frame);
    if (!converted) return std::unexpected(converted.error());
    rgb = std::move(*converted);
  }
  const std::uint32_t p = preview_progress(t, config_.duration);
  // No new picture is encoded for an ordinary sample; the report repeats the preview made earlier.
  if (!cut && preview_) {
    if (progress_due()) {
      report(p, "Detecting key moments...", true, true);
      progress_timer_ = io_.clock->now();
    }
    return ok();
  }
  // Reached for a cut, or for a sample that is no cut while there is still no preview. The second
  // kind is encoded for display only and not dispatched.
  const SharedJpeg jpeg = encode_rgb_to_jpeg(*rgb, width, height, config_.rotation);
  if (cut) {
    bool dispatched = false;
    if (auto sent = dispatch(jpeg, t, static_cast<std::uint64_t>(sampled_index_), width, height, dispatched); !sent) {
      return sent;
    }
    // A cut turned down by the prefilter does not become the preview either.
    if (!dispatched) return ok();
  }
  preview_ = "data:image/jpeg;base64," + base::base64_encode(std::span<const std::uint8_t>(*jpeg));
  report(p, "Detecting key moments...", true, true);
  progress_timer_ = io_.clock->now();
  return ok();
}

// Sends the cuts the detector still holds for its last, unfinished window. It has to come after
// the last sample, and run() calls it after an early stop as well as at the end of the file.
Status Producer::finish_window(std::uint32_t width, std::uint32_t height) {
  for (auto& c : detector_.finish_window()) {
    const SharedJpeg jpeg = get_or_encode_transnet_frame_jpeg(c.frame, width, height, config_.rotation);
    bool dispatched = false;
    if (auto sent = dispatch(jpeg, c.frame.timestamp, c.position, width, height, dispatched); !sent) return sent;
  }
  return ok();
}

// Opens the input, seeks, sets up the decoder, reads packets, drains at the end of the file and
// flushes the detector. The steps depend on that order: the graph cannot be built until a decoded
// frame has shown its real format.
Status Producer::run() {
  ZARVO_INFO(kLogTarget, "Optimized pipeline worker entered blocking stage video_id={} elapsed_ms=0", config_.video_id);
  started_ = SteadyClock::now();
  // Comes before the input is opened, so messages from opening and probing are routed as well.
  media::route_ffmpeg_log();
  auto ms_since = [](SteadyClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
  };
  ZARVO_INFO(kLogTarget, "Optimized pipeline ffmpeg init completed video_id={} elapsed_ms={}", config_.video_id,
             ms_since(started_));

  const auto open_started = SteadyClock::now();
  // Only the local file: a crafted container cannot make the reader follow
  // references to other protocols.
  Result<media::InputPtr> opened = media::open_local_media(config_.proxy_path, "Failed to open input");
  if (!opened) return make_error(opened.error().message(), ErrorKind::kIo);
  input_ = std::move(*opened);
  int rc = 0;
  ZARVO_INFO(kLogTarget, "Optimized pipeline input opened video_id={} input_path={} elapsed_ms={}", config_.video_id,
             config_.proxy_path, ms_since(open_started));

  if (config_.range_start > 0) {
    const std::int64_t target = seek_target_us(config_.range_start);
    // With target as the upper limit the seek lands at or before the range start, so decoding can
    // begin early enough to reach it. A failed seek only prints a warning, and the decode goes on.
    rc = avformat_seek_file(input_.get(), -1, std::numeric_limits<std::int64_t>::min(), target, target, 0);
    if (rc < 0) base::print_console_line(fmt::format("[Ingestion] Warning: Seek failed: {}", av_error_text(rc)));
  }
  ZARVO_INFO(kLogTarget,
             "Optimized pipeline worker prepared input video_id={} elapsed_ms={} range_start={} range_end={} "
             "selected_method={} seed_method={}",
             config_.video_id, ms_since(started_), config_.range_start,
             config_.range_end ? fmt::format("{}", *config_.range_end) : std::string("none"), config_.selected_method,
             config_.seed_method);
  stream_index_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_index_ < 0) return make_error("No video stream", ErrorKind::kInvalidInput);
  ZARVO_INFO(kLogTarget, "Optimized pipeline video stream selected video_id={} elapsed_ms={} stream_index={}",
             config_.video_id, ms_since(started_), stream_index_);
  const AVStream* stream = input_->streams[stream_index_];
  time_base_ = stream->time_base;

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return av_failure(AVERROR_DECODER_NOT_FOUND);
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) return av_failure(AVERROR(ENOMEM));
  if ((rc = avcodec_parameters_to_context(decoder_.get(), stream->codecpar)) < 0) return av_failure(rc);
  // Threads as every in-process reader of pictures chooses them: for a
  // proxy of up to 540 lines one, since frame threads there cost more in
  // handoffs than they gain (this decode reads the whole proxy; on the
  // demo's 360-line one, with a thread per core of 16, this thread and its
  // decoder's used 3.5 s of processor time against 3.1 s on one). Threads
  // never change which pictures come out nor what they hold.
  decoder_->thread_count = media::decoder_threads_for(stream->codecpar->width, stream->codecpar->height);
  // The thread count above has to be set before this call, since the decoder sets up its threads
  // while opening.
  if ((rc = avcodec_open2(decoder_.get(), codec, nullptr)) < 0) return av_failure(rc);
  // Set before the packet loop, because the first decoded frame already builds a graph from it.
  custom_ = method_uses_custom_detector(config_.seed_method, io_.shot_model != nullptr);
  if (io_.siglip_tap) {
    // Only a decode that did not seek has seen every frame before its first.
    io_.siglip_tap->begin_stream(time_base_.num, time_base_.den,
                                 input_->start_time == AV_NOPTS_VALUE ? 0 : input_->start_time,
                                 !(config_.range_start > 0));
  }

  // Restarted here so that the time spent opening the file does not make a report due at the first
  // packet.
  progress_timer_ = io_.clock->now();
  ZARVO_INFO(kLogTarget, "Optimized pipeline packet loop starting video_id={} elapsed_ms={}", config_.video_id,
             ms_since(started_));
  report(83, "Scanning video packets...", false, false);

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  FramePtr decoded(av_frame_alloc());
  if (!packet || !decoded) return av_failure(AVERROR(ENOMEM));

  // Takes out every frame the decoder has ready, since one packet may give none or several. source
  // supplies fallback timestamps, and each frame is unreferenced even when handling it failed.
  auto receive_all = [&](const AVPacket* source) -> Status {
    while (avcodec_receive_frame(decoder_.get(), decoded.get()) >= 0) {
      Status handled = handle_decoded_frame(*decoded, source);
      av_frame_unref(decoded.get());
      if (!handled) return handled;
    }
    return ok();
  };

  Stop stop = Stop::kEndOfFile;
  while (true) {
    rc = av_read_frame(input_.get(), packet.get());
    if (rc < 0) break;
    // The packet object is reused for each read. This guard drops its data at the end of the pass,
    // whichever continue, break or return ends it.
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> unref(packet.get(), av_packet_unref);
    // Looked at once per packet, so a stop request takes effect after the frames of the current
    // packet. The acquire load pairs with the release store in the task's destructor.
    if (io_.abort_flag && io_.abort_flag->load(std::memory_order_acquire)) {
      base::print_console_line("[Ingestion] Producer signaled to abort");
      stop = Stop::kEarly;
      break;
    }
    if (packet->stream_index != stream_index_) continue;
    // Position, range check and report share the timer, so they run at most once per interval
    // instead of for every packet.
    if (packet->pts != AV_NOPTS_VALUE && progress_due()) {
      const double t = stream_seconds(packet->pts);
      if (io_.decode_position_ms) io_.decode_position_ms->store(seconds_to_ms(t), std::memory_order_release);
      if (config_.range_end && t > *config_.range_end) {
        stop = Stop::kEarly;
        break;
      }
      report(packet_progress(t, config_.range_start, config_.range_end, config_.duration),
             decoder_frame_count_ == 0 ? "Scanning video packets..." : "Decoding video frames...", true, true);
      progress_timer_ = io_.clock->now();
    }
    // receive_all has emptied the decoder after the packet before, so a full decoder is not
    // expected here and any negative code ends the run.
    if ((rc = avcodec_send_packet(decoder_.get(), packet.get())) < 0) return av_failure(rc);
    if (auto handled = receive_all(packet.get()); !handled) return handled;
  }

  if (stop == Stop::kEndOfFile) {
    // The decoder holds reordered frames and the fps filter its last
    // frames until told the stream ended: without draining both, a scene
    // change in the last moments of the video would never be seen.
    if (avcodec_send_packet(decoder_.get(), nullptr) >= 0) {
      if (auto handled = receive_all(nullptr); !handled) return handled;
      // Set only once all the held frames were handled without an error; decode_producer passes it
      // to the tap as part of the outcome.
      drained_to_end_ = true;
    }
    // There is no graph when not a single frame was decoded, and then nothing to flush.
    if (graph_) {
      rc = av_buffersrc_add_frame_flags(graph_->source, nullptr, 0);
      if (rc < 0) return av_failure(rc);
      last_pushed_time_.reset();
      if (auto pulled = pull_sampled_frames(true); !pulled) return pulled;
    }
  }
  return finish_window(last_width_, last_height_);
}

}  // namespace

// Writes the options of FFmpeg's buffer source. A 640x360 frame with no known pixel format and
// invalid time base and aspect gives
// video_size=640x360:pix_fmt=yuv420p:time_base=1/1:pixel_aspect=1/1.
Result<std::string> build_filter_buffer_args(std::uint32_t width, std::uint32_t height,
                                             std::optional<std::string_view> pixel_format, int time_base_num,
                                             int time_base_den, int aspect_num, int aspect_den,
                                             std::optional<std::string_view> colour_space,
                                             std::optional<std::string_view> colour_range) {
  if (width == 0 || height == 0) {
    return make_errorf(ErrorKind::kInvalidInput, "Invalid video dimensions: {}x{}", width, height);
  }
  // Numerator and denominator are replaced together, so 0/1, FFmpeg's way of saying that the
  // aspect is unknown, becomes 1/1 and no zero reaches the filter.
  if (time_base_num < 1 || time_base_den < 1) time_base_num = time_base_den = 1;
  if (aspect_num < 1 || aspect_den < 1) aspect_num = aspect_den = 1;
  std::string pix(pixel_format.value_or("yuv420p"));
  std::ranges::transform(pix, pix.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  std::string text = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", width, height, pix,
                                 time_base_num, time_base_den, aspect_num, aspect_den);
  // Unknown colour properties are left out instead of being given a made-up name.
  if (colour_space) text += fmt::format(":colorspace={}", *colour_space);
  if (colour_range) text += fmt::format(":range={}", *colour_range);
  return text;
}

// Takes the first timestamp present, in the order frame, packet pts, packet dts, and keeps the
// result non-negative and above last. With last at 100, a raw 90 and a missing one both give 101;
// a first raw value of -5 gives 0.
std::int64_t normalize_frame_pts(std::optional<std::int64_t> frame, std::optional<std::int64_t> packet,
                                 std::optional<std::int64_t> decode, std::optional<std::int64_t> last) {
  const auto raw = frame ? frame : packet ? packet : decode;
  std::int64_t candidate = raw ? *raw : last ? *last + 1 : 0;
  if (candidate < 0) candidate = 0;
  if (last && candidate <= *last) return *last + 1;
  return candidate;
}

// Must pick the raw value in the same order as normalize_frame_pts. A missing timestamp after an
// earlier frame is not reported as clamped, though it was made up as last + 1; a missing one on
// the very first frame is.
bool frame_pts_was_clamped(std::optional<std::int64_t> frame, std::optional<std::int64_t> packet,
                           std::optional<std::int64_t> decode, std::optional<std::int64_t> last) {
  const auto raw = frame ? frame : packet ? packet : decode;
  if (raw) return *raw < 0 || (last && *raw <= *last);
  return !last;
}

// "transnetv2" counts only when a shot model is present. Without one the answer is false, and the
// cuts are then read from the graph's metadata.
bool method_uses_custom_detector(std::string_view seed_method, bool has_shot_model) {
  for (std::string_view m : {"mse", "clip", "dinov2", "debounce", "histogram", "similarity", "mse_debounce",
                             "mse_lookahead", "mse_similarity"}) {
    if (seed_method == m) return true;
  }
  return seed_method == "transnetv2" && has_shot_model;
}

// Share of the selected range that has been read: at 15 s in a range from 10 to 30 the result is
// 25. Times before the start give 0, and the cap of 99 keeps the value short of complete.
std::uint32_t packet_progress(double t, double range_start, std::optional<double> range_end, double duration) {
  const double end = range_end.value_or(duration);
  const double span = end - range_start;
  if (!(span > 0)) return 0;
  const double value = std::floor(std::max(t - range_start, 0.0) / span * 100.0);
  return static_cast<std::uint32_t>(std::clamp(value, 0.0, 99.0));
}

// Measured against the whole duration, not the selected range as in packet_progress: 30 s of 120
// gives 25. NaN gives 0, and the result stays within 0 to 99.
std::uint32_t preview_progress(double t, double duration) {
  if (!(duration > 0)) return 0;
  const double value = std::floor(t / duration * 100.0);
  return static_cast<std::uint32_t>(std::min(std::clamp(std::isnan(value) ? 0.0 : value, 0.0, 255.0), 99.0));
}

Status decode_producer(DecodeProducerConfig config, DecodeProducerIo io) {
  if (!io.safety) io.safety = PipelineSafetyManager::global();
  if (!io.clock) io.clock = concurrency::real_clock();
  // Copied before io is moved into the producer, since the tap is still needed after the run.
  const std::shared_ptr<ExtractionFrameTap> tap = io.siglip_tap;
  Producer producer(std::move(config), std::move(io));
  Status outcome = producer.run();
  // Whatever ended the decode, the sampler extracts what it did not reach.
  if (tap) tap->finish(outcome.has_value() && producer.drained_to_end());
  return outcome;
}

// Runs decode_producer on a thread of its own. A caller's abort flag is kept, so the caller can
// stop the decode through it; otherwise one is made for the destructor to use.
Result<DecodeProducerTask> DecodeProducerTask::start(DecodeProducerConfig config, DecodeProducerIo io) {
  if (!io.abort_flag) io.abort_flag = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_unique<State>();
  state->abort_flag = io.abort_flag;
  // The thread writes its outcome through this pointer. State lives on the heap, so its address
  // holds while the owning pointer moves into the task.
  State* raw = state.get();
  auto thread = concurrency::start_thread(
      concurrency::ThreadOptions{.name = "visual-decode", .stack_size = 0},
      [raw, config = std::move(config), io = std::move(io)]() mutable {
        raw->outcome = decode_producer(std::move(config), std::move(io));
      });
  // If no thread could be started, the state is simply freed on return, as nothing else refers to
  // it.
  if (!thread) return std::unexpected(thread.error());
  state->thread = std::move(*thread);
  return DecodeProducerTask(std::move(state));
}

// Asks the decode to stop and waits for it, because the thread still writes into the state that is
// about to be freed. A task that was moved from or already waited for has nothing to join.
DecodeProducerTask::~DecodeProducerTask() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->abort_flag->store(true, std::memory_order_release);
  state_->thread.join();
}

// Lets the decode run to its own end without asking it to stop. The join comes before outcome is
// read, so the thread's write is complete and visible; a second call skips the join and returns
// the same outcome.
Status DecodeProducerTask::wait() {
  if (!state_) return make_error("decode producer task was moved from", ErrorKind::kInternal);
  if (state_->thread.joinable()) state_->thread.join();
  return state_->outcome;
}

}  // namespace zarvo::ingestion::visual
