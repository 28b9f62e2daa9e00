/*
 * Decodes short generated clips and sends the same frames through two sampling graphs that differ
 * in filter order and thread count, then requires their outputs to match frame for frame. clips()
 * describes the sources, Fixture encodes each one on first use, sample_both_orders() runs the
 * decoder and fills one list per graph, and pull() turns sink frames into plain values that
 * outlive them. A second test needs no decoding: it builds the producer's graph from fixed
 * arguments and inspects how its filters are linked.
 */
#include "ingestion/visual/sampling_graph.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "ingestion/visual/decode_producer.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

using zarvo::testing::run_ffmpeg;

// One frame out of the graph: its time, geometry, every pixel byte and the
// scene-change filter's marks.
struct Sampled {
  std::int64_t pts = 0;
  int width = 0;
  int height = 0;
  int format = -1;
  std::vector<std::uint8_t> pixels;
  std::optional<std::string> scd_time;
  std::optional<std::string> scd_score;
};

// Copies the value out, because the dictionary belongs to the frame and goes away when pull()
// unreferences it. A missing key becomes nullopt, so a frame without a mark differs from one
// marked with an empty text.
std::optional<std::string> metadata(const AVFrame& frame, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(frame.metadata, key, nullptr, 0);
  return e != nullptr ? std::optional<std::string>(e->value) : std::nullopt;
}

// Drains the sink until it returns an error code, which covers both "needs more input" and "end of
// stream". One fed frame may therefore add no samples, one or several.
void pull(SamplingGraph& graph, std::vector<Sampled>& out) {
  FramePtr frame(av_frame_alloc());
  while (av_buffersink_get_frame(graph.sink, frame.get()) >= 0) {
    Sampled s;
    s.pts = frame->pts;
    s.width = frame->width;
    s.height = frame->height;
    s.format = frame->format;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // Alignment 1 packs the rows without padding. Two graphs may use different line sizes for the
    // same picture, and padding bytes would then show up as false pixel differences.
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    EXPECT_GT(size, 0);
    // A failed size query gives a negative number, which would turn into a huge value as size_t;
    // clamping it to zero lets the expectation above report the failure instead.
    s.pixels.resize(static_cast<std::size_t>(std::max(size, 0)));
    av_image_copy_to_buffer(s.pixels.data(), size, frame->data, frame->linesize, format, frame->width,
                            frame->height, 1);
    s.scd_time = metadata(*frame, "lavfi.scd.time");
    s.scd_score = metadata(*frame, "lavfi.scd.score");
    out.push_back(std::move(s));
    // The same AVFrame is reused for the next read, so its buffers have to be released first.
    av_frame_unref(frame.get());
  }
}

struct BothOrders {
  std::vector<Sampled> rate_first;
  std::vector<Sampled> scale_first;
  double time_base = 0;  // seconds per sink tick
};

// Decodes `clip` as the producer does (timestamps normalised the same way)
// and feeds every frame to two graphs: the producer's, and today's order with
// FFmpeg's own filter threading.
BothOrders sample_both_orders(const fs::path& clip, SamplingGraphOptions options) {
  BothOrders out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, clip.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << clip;
    return out;
  }
  // Ownership starts only here: avformat_open_input frees the context itself when it fails.
  std::unique_ptr<AVFormatContext, FormatCloser> input(raw);
  EXPECT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  EXPECT_GE(stream, 0);
  if (stream < 0) return out;
  const AVStream* st = input->streams[stream];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), st->codecpar);
  // Zero lets libavcodec pick the thread count. It has to be set before avcodec_open2, which sets
  // up the threads.
  decoder->thread_count = 0;
  EXPECT_GE(avcodec_open2(decoder.get(), codec, nullptr), 0);

  // The reference starts as a copy of the caller's options, so only order and thread count can
  // explain a difference in the output.
  SamplingGraphOptions reference = options;
  reference.order = SamplingOrder::kScaleFirst;
  reference.threads = 0;
  std::optional<SamplingGraph> mine;
  std::optional<SamplingGraph> theirs;
  std::optional<std::int64_t> last;
  // Sends one frame, or null for end of stream, to both graphs and collects what comes out. The
  // graphs are built on the first frame, since size, pixel format and colour properties are taken
  // from decoded data. A failed ASSERT leaves only this lambda: the test is marked as failed, but
  // the decode loop goes on.
  auto feed = [&](AVFrame* frame) {
    if (frame != nullptr && !mine) {
      auto args = build_filter_buffer_args(
          static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height),
          av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)), st->time_base.num, st->time_base.den,
          decoder->sample_aspect_ratio.num, decoder->sample_aspect_ratio.den,
          av_color_space_name(frame->colorspace), av_color_range_name(frame->color_range));
      ASSERT_TRUE(args.has_value());
      auto a = build_sampling_graph(*args, options);
      auto b = build_sampling_graph(*args, reference);
      ASSERT_TRUE(a.has_value()) << a.error().message();
      ASSERT_TRUE(b.has_value()) << b.error().message();
      mine = std::move(*a);
      theirs = std::move(*b);
    }
    // End of stream without a single decoded frame: there is no graph to flush.
    if (!mine) return;
    if (frame != nullptr) {
      const std::int64_t pts = normalize_frame_pts(frame->pts == AV_NOPTS_VALUE ? std::nullopt
                                                                                 : std::optional(frame->pts),
                                                   std::nullopt, std::nullopt, last);
      frame->pts = pts;
      last = pts;
    }
    // KEEP_REF makes the source take its own reference. Without it the first call would move the
    // contents out of the frame and leave nothing for the second graph. A null frame marks the end
    // of the stream.
    ASSERT_GE(av_buffersrc_add_frame_flags(mine->source, frame, AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    ASSERT_GE(av_buffersrc_add_frame_flags(theirs->source, frame, AV_BUFFERSRC_FLAG_KEEP_REF), 0);
    pull(*mine, out.rate_first);
    pull(*theirs, out.scale_first);
  };

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  // A packet can yield no frame or several, so the decoder is read until it has nothing more to
  // give.
  auto receive = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      feed(frame.get());
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      EXPECT_GE(avcodec_send_packet(decoder.get(), packet.get()), 0);
      receive();
    }
    av_packet_unref(packet.get());
  }
  // The order matters at the end: the null packet makes the decoder release the frames it still
  // holds, and only after those are fed may the graphs be told that the stream is over.
  avcodec_send_packet(decoder.get(), nullptr);
  receive();
  feed(nullptr);
  if (mine) out.time_base = av_q2d(av_buffersink_get_time_base(mine->sink));
  return out;
}

struct Clip {
  std::string name;
  std::vector<std::string> args;  // ffmpeg arguments before the output file
  double seconds;                 // length of the clip
  std::vector<double> shots;      // first frame time of each new shot
  int width;                      // of the source
};

// Three sources in a row, so the picture changes at known times.
std::string three_shots(const std::string& size, const std::string& rate) {
  return fmt::format(
      "testsrc2=s={0}:r={1}:d=2[a];smptebars=s={0}:r={1}:d=2[b];mandelbrot=s={0}:r={1},trim=duration=2[c];"
      "[a][b][c]concat=n=3:v=1:a=0,format=yuv420p",
      size, rate);
}

const std::vector<Clip>& clips() {
  static const std::vector<Clip> made{
      {"cfr_25", {"-filter_complex", three_shots("640x360", "25"), "-c:v", "libx264", "-preset", "ultrafast"}, 6,
       {2, 4}, 640},
      // 29.97 and 8 frames per second: the 3-per-second grid falls between
      // decoded frames, so the rate filter drops or repeats unevenly.
      {"ntsc", {"-filter_complex", three_shots("500x282", "30000/1001"), "-c:v", "libx264", "-preset", "ultrafast"},
       6, {2, 4}, 500},
      {"slow_8", {"-filter_complex", three_shots("320x180", "8"), "-c:v", "libx264", "-preset", "ultrafast"}, 6,
       {2, 4}, 320},
      // Variable frame rate, each frame kept at its own time: runs of 4 at
      // 30 per second, then a 1 s gap across the first cut and a 1.7 s gap
      // across the second, so new shots first show at 70/30 and 151/30 s.
      {"vfr",
       {"-filter_complex",
        three_shots("480x270", "30") + ",select='lt(mod(n,9),4)*lt(n,40)+between(n,70,100)+gt(n,150)'", "-vsync",
        "vfr", "-c:v", "libx264", "-preset", "ultrafast"},
       6, {70.0 / 30, 151.0 / 30}, 480},
  };
  return made;
}

class Fixture {
 public:
  fs::path path(const Clip& clip) {
    const fs::path out = dir_.path() / (clip.name + ".mp4");
    // The file name comes from the clip's name alone, so names must be unique; a second request
    // reuses the encoded file.
    if (!fs::exists(out)) {
      std::vector<std::string> args = clip.args;
      args.push_back(out.string());
      run_ffmpeg(args);
    }
    return out;
  }

 private:
  testing::TempDir dir_{"zarvo-sampling-graph"};
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

TEST(SamplingGraph, RateFirstGivesTheFramesAndSceneMarksOfScaleFirst) {
  for (const Clip& clip : clips()) {
    const fs::path path = fixture().path(clip);
    for (const bool rgb : {false, true}) {
      SCOPED_TRACE(fmt::format("{} rgb={}", clip.name, rgb));
      SamplingGraphOptions options;
      options.rgb = rgb;
      options.face_enabled = rgb;  // both scale targets
      const BothOrders got = sample_both_orders(path, options);
      // Not vacuous: about three frames per second of video came out.
      EXPECT_NEAR(static_cast<double>(got.rate_first.size()), clip.seconds * 3, 2);
      // Fatal on purpose: the loop below indexes both lists with the same i.
      ASSERT_EQ(got.rate_first.size(), got.scale_first.size());
      std::vector<double> marked;
      for (std::size_t i = 0; i < got.rate_first.size(); ++i) {
        const Sampled& a = got.rate_first[i];
        const Sampled& b = got.scale_first[i];
        ASSERT_EQ(a.pts, b.pts) << "frame " << i;
        ASSERT_EQ(a.width, b.width) << "frame " << i;
        ASSERT_EQ(a.height, b.height) << "frame " << i;
        ASSERT_EQ(a.format, b.format) << "frame " << i;
        // Compared inside ASSERT_TRUE so that a mismatch reports the frame number rather than
        // pixel bytes.
        ASSERT_TRUE(a.pixels == b.pixels) << "frame " << i << " differs";
        ASSERT_EQ(a.scd_time, b.scd_time) << "frame " << i;
        ASSERT_EQ(a.scd_score, b.scd_score) << "frame " << i;
        if (a.scd_time) marked.push_back(static_cast<double>(a.pts) * got.time_base);
      }
      ASSERT_FALSE(got.rate_first.empty());
      EXPECT_EQ(got.rate_first[0].format, rgb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P);
      // The picture is never enlarged: the 500 wide clip stays 500 in RGB and shrinks to 384
      // otherwise, while the 320 wide clip keeps 320 in both modes.
      EXPECT_EQ(got.rate_first[0].width, std::min(rgb ? 640 : 384, clip.width));
      // Plain scaling would not guarantee this: 500x282 at width 384 gives a height of 216.576.
      EXPECT_EQ(got.rate_first[0].height % 2, 0);
      if (!rgb) {
        // Each new shot is marked within a sample of where it first shows.
        for (double shot : clip.shots) {
          // At three samples per second a new shot can first be sampled up to 1/3 s after it
          // starts; 0.34 is just above that.
          EXPECT_TRUE(std::ranges::any_of(marked, [&](double t) { return std::abs(t - shot) < 0.34; }))
              << "no scene mark near " << shot;
        }
      }
    }
  }
}

TEST(SamplingGraph, ProducerGraphReducesTheRateBeforeScaling) {
  const std::string args = *build_filter_buffer_args(640, 360, "yuv420p", 1, 25, 1, 1, std::nullopt, std::nullopt);
  for (const bool rgb : {false, true}) {
    SamplingGraphOptions options;
    options.rgb = rgb;
    auto graph = build_sampling_graph(args, options);
    ASSERT_TRUE(graph.has_value()) << graph.error().message();
    // The lookup goes by the filter's instance name, so the graph must name its rate filter
    // exactly "fps".
    const AVFilterContext* fps = avfilter_graph_get_filter(graph->graph.get(), "fps");
    ASSERT_NE(fps, nullptr);
    ASSERT_EQ(fps->nb_inputs, 1u);
    // The rate filter reads the decoded frames straight from the source.
    EXPECT_EQ(fps->inputs[0]->src, graph->source);
    // Scene detection belongs to the non-RGB graph only, which is why the test above looks for
    // marks near the cuts just in that mode.
    EXPECT_EQ(avfilter_graph_get_filter(graph->graph.get(), "scdet") != nullptr, !rgb);
  }
}

}  // namespace
}  // namespace zarvo::ingestion::visual
