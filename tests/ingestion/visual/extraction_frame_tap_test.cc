#include "ingestion/visual/extraction_frame_tap.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "ingestion/visual/decode_producer.h"
#include "ingestion/visual/sparse_sampler.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"
#include "support/ffmpeg_fixture.h"
#include "support/files.h"
#include "support/tool_time_limits.h"

namespace zarvo::ingestion::visual {
namespace {

namespace fs = std::filesystem;

using zarvo::testing::run_ffmpeg;

// H.264 with B-frames (frames leave the decoder out of order) and MPEG-4 at
// a rate whose frame times fall between the plan's times.
class TapClips {
 public:
  TapClips() {
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25:duration=30", "-c:v", "libx264", "-preset",
                "ultrafast", "-bf", "2", "-g", "40", "-pix_fmt", "yuv420p", h264().string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=7:duration=26", "-c:v", "mpeg4", "-q:v", "3",
                mpeg4().string()});
  }
  fs::path h264() const { return dir_.path() / "b-frames.mp4"; }
  fs::path mpeg4() const { return dir_.path() / "seven-fps.mp4"; }

 private:
  testing::TempDir dir_{"zarvo-tap"};
};

TapClips& clips() {
  static TapClips made;
  return made;
}

struct SamplerRun {
  Status status = ok();
  std::vector<PipelineSiglipInput> records;
  std::uint64_t planned = 0;
  std::uint64_t extracted = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t position_ms = 0;
};

SamplerRun collect(const std::function<Status(SparseSamplerIo)>& run) {
  auto [tx, rx] = concurrency::BoundedChannel<PipelineSiglipInput>::make(512);
  SparseSamplerIo io;
  io.abort_flag = std::make_shared<std::atomic<bool>>(false);
  io.position_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  io.diagnostics = std::make_shared<SiglipPipelineDiagnostics>();
  io.siglip_input = std::move(tx);
  io.safety = PipelineSafetyManager::create(PipelineSafetyLimits{.max_queue_depth = 1000});
  auto diagnostics = io.diagnostics;
  auto position = io.position_ms;
  SamplerRun out;
  out.status = run(std::move(io));
  while (auto r = rx.try_recv()) out.records.push_back(std::move(*r));
  out.planned = diagnostics->planned_timestamps.load();
  out.extracted = diagnostics->extracted_samples.load();
  out.enqueued = diagnostics->enqueued_inputs.load();
  out.position_ms = position->load();
  return out;
}

// The sampler reading the file itself, as it does without a producer.
SamplerRun extracted_run(const SparseSamplerInput& input) {
  return collect([&](SparseSamplerIo io) { return sparse_siglip_sampler(input, std::move(io)); });
}

// The sampler fed by a decode producer running beside it.
SamplerRun tapped_run(const SparseSamplerInput& input, double producer_range_start) {
  return collect([&](SparseSamplerIo io) {
    auto tap = std::make_shared<ExtractionFrameTap>(sparse_siglip_sample_times(input), io.abort_flag);
    io.frame_tap = tap;
    DecodeProducerConfig config;
    config.video_id = "tap";
    config.proxy_path = input.proxy_path;
    config.seed_method = "ffmpeg";
    config.range_start = producer_range_start;
    config.range_end = input.range_end;
    config.duration = input.duration;
    config.face_enabled = false;
    config.vision_enabled = false;
    config.has_application = false;
    DecodeProducerIo pio;
    pio.abort_flag = io.abort_flag;
    pio.decode_position_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    pio.shared_frames = std::make_shared<SharedDecodedFrames>();
    pio.safety = io.safety;
    pio.siglip_tap = tap;
    Status produced = ok();
    std::thread producer([&] { produced = decode_producer(std::move(config), std::move(pio)); });
    Status sampled = sparse_siglip_sampler(input, std::move(io));
    producer.join();
    EXPECT_TRUE(produced.has_value()) << produced.error().message();
    return sampled;
  });
}

records::VisualMomentCandidate candidate(std::string kind, double start, double end, std::string metadata = "{}") {
  records::VisualMomentCandidate c;
  c.candidate_kind = std::move(kind);
  c.start_time = start;
  c.end_time = end;
  c.novelty_score = 0.5;
  c.metadata_json = std::move(metadata);
  return c;
}

// The sampled set taken from the producer's decode equals, record for
// record and byte for byte, what the per-time extraction sends: the same
// times in the same order, the same plan marks, the same JPEG files and the
// same counters. The times include frame times, times between frames, two
// times one frame serves, and the video's end (past its last frame), and the
// ranges make the producer seek and stop early.
TEST(ExtractionFrameTap, SamplesFromTheDecodeEqualThePerTimeExtraction) {
  media::set_ffmpeg_path("/usr/bin/ffmpeg");
  // Limits out of the way: a loaded machine can take longer than the product's 30 s for a frame.
  media::set_tool_time_limits(zarvo::testing::kGenerousToolTimeLimits);
  struct Case {
    const char* name;
    fs::path clip;
    double duration;
    double range_start;
    std::optional<double> range_end;
    std::vector<records::VisualMomentCandidate> candidates;
    std::size_t min_samples;
  };
  const std::vector<Case> cases = {
      {"whole h264", clips().h264(), 30, 0, std::nullopt,
       {candidate("shot", 5.01, 5.9), candidate("shot", 17.333, 18.1),
        candidate("motion", 9.5, 14.25, R"({"sourceTimestamps":[9.52, 9.53, 11.0, 13.97]})")},
       14},
      {"h264 range", clips().h264(), 30, 7.3, 21.7,
       {candidate("shot", 8.0, 8.6), candidate("motion", 19.0, 26.0)}, 6},
      {"whole mpeg4", clips().mpeg4(), 26, 0, std::nullopt,
       {candidate("shot", 3.05, 3.6), candidate("scene", 20.0, 25.99)}, 8},
      {"mpeg4 range to the end", clips().mpeg4(), 26, 12.5, std::nullopt, {candidate("shot", 13.0, 13.3)}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseSamplerInput input{.proxy_path = c.clip.string(), .known_file_size = 1000, .duration = c.duration,
                                   .range_start = c.range_start, .range_end = c.range_end,
                                   .candidates = c.candidates};
    const SamplerRun old_run = extracted_run(input);
    const SamplerRun new_run = tapped_run(input, c.range_start);
    ASSERT_TRUE(old_run.status.has_value()) << old_run.status.error().message();
    ASSERT_TRUE(new_run.status.has_value()) << new_run.status.error().message();
    ASSERT_GE(old_run.records.size(), c.min_samples);
    ASSERT_EQ(new_run.records.size(), old_run.records.size());
    for (std::size_t i = 0; i < old_run.records.size(); ++i) {
      const auto& a = old_run.records[i];
      const auto& b = new_run.records[i];
      SCOPED_TRACE(::testing::Message() << "sample " << i << " at " << a.timestamp);
      EXPECT_EQ(b.sample_index, a.sample_index);
      EXPECT_EQ(b.timestamp, a.timestamp);
      EXPECT_EQ(b.plan_flag, a.plan_flag);
      EXPECT_EQ(b.sample_flag, a.sample_flag);
      EXPECT_EQ(b.source_text, a.source_text);
      ASSERT_TRUE(a.jpeg_bytes && b.jpeg_bytes);
      EXPECT_FALSE(a.jpeg_bytes->empty());
      EXPECT_TRUE(*b.jpeg_bytes == *a.jpeg_bytes) << "JPEG sizes " << b.jpeg_bytes->size() << " vs "
                                                  << a.jpeg_bytes->size();
    }
    EXPECT_EQ(new_run.planned, old_run.planned);
    EXPECT_EQ(new_run.extracted, old_run.extracted);
    EXPECT_EQ(new_run.enqueued, old_run.enqueued);
    EXPECT_EQ(new_run.position_ms, old_run.position_ms);
  }

  // A duration past the last frame by more than the retry's reach fails
  // both ways with the extraction's own error.
  const SparseSamplerInput too_long{.proxy_path = clips().mpeg4().string(), .known_file_size = 1000,
                                    .duration = 27.5, .range_start = 0, .range_end = std::nullopt,
                                    .candidates = {}};
  const SamplerRun old_run = extracted_run(too_long);
  const SamplerRun new_run = tapped_run(too_long, 0);
  ASSERT_FALSE(old_run.status.has_value());
  ASSERT_FALSE(new_run.status.has_value());
  EXPECT_EQ(new_run.status.error().message(), old_run.status.error().message());
}

AVFrame* blank_frame() {
  AVFrame* f = av_frame_alloc();
  f->width = 16;
  f->height = 16;
  f->format = 0;  // yuv420p
  EXPECT_GE(av_frame_get_buffer(f, 0), 0);
  return f;
}

// Times before a seeking decode's first frame come back unserved, frames
// serve every time up to them, and what the producer never reached is left
// to the sampler when it finishes; after a decode that reached the end of
// the file, a time past the last frame takes the first frame at least 0.35 s
// before it, as the extraction's retry does, when there is one.
TEST(ExtractionFrameTap, HandsOverInTimeOrderAndLeavesTheUnreachedToTheSampler) {
  using Seen = std::tuple<std::size_t, std::size_t, bool>;  // first, count, served
  for (bool reached_end : {false, true}) {
    SCOPED_TRACE(reached_end ? "to the end" : "stopped early");
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // Time base 1/10: a frame at pts p is at p/10 s.
    ExtractionFrameTap tap({0.0, 1.0, 1.05, 2.0, 2.9, 9.0}, abort, 8);
    tap.begin_stream(1, 10, 0, /*from_file_start=*/false);
    AVFrame* frame = blank_frame();
    tap.offer(*frame, 10);  // 1.0 s, the first frame after a seek
    tap.offer(*frame, 11);  // 1.1 s serves 1.05
    tap.offer(*frame, 12);  // serves nothing
    tap.offer(*frame, 25);  // 2.5 s serves 2.0
    tap.offer(*frame, 26);  // the last frame, the first after 2.9 - 0.35
    tap.finish(reached_end);
    tap.finish(!reached_end);  // only the first call counts
    av_frame_free(&frame);
    std::vector<Seen> seen;
    while (true) {
      auto d = tap.next();
      ASSERT_TRUE(d.has_value());
      if (!*d) break;
      seen.emplace_back((*d)->first, (*d)->count, (*d)->jpeg != nullptr);
    }
    std::vector<Seen> expected = {{0, 2, false}, {2, 1, true}, {3, 1, true}};
    if (reached_end) {
      expected.insert(expected.end(), {{4, 1, true}, {5, 1, false}});
    } else {
      expected.emplace_back(4, 2, false);
    }
    EXPECT_EQ(seen, expected);
  }
}

// A full queue holds the producer only until the sampler closes the tap or
// the run aborts; a waiting sampler sees the abort.
TEST(ExtractionFrameTap, WaitsEndOnCloseAndAbort) {
  for (bool by_abort : {false, true}) {
    SCOPED_TRACE(by_abort ? "abort" : "close");
    auto abort = std::make_shared<std::atomic<bool>>(false);
    ExtractionFrameTap tap({0.0, 1.0, 2.0, 3.0}, abort, 1);
    tap.begin_stream(1, 1, 0, true);
    AVFrame* frame = blank_frame();
    std::atomic<bool> done{false};
    std::thread producer([&] {
      for (std::int64_t pts = 0; pts < 4; ++pts) tap.offer(*frame, pts);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());  // the second frame waits for room
    if (by_abort) {
      abort->store(true);
    } else {
      tap.close();
    }
    producer.join();
    EXPECT_TRUE(done.load());
    av_frame_free(&frame);
  }
  auto abort = std::make_shared<std::atomic<bool>>(false);
  ExtractionFrameTap waiting({1.0}, abort);
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    abort->store(true);
  });
  auto d = waiting.next();
  raiser.join();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Canceled by user");
}

TEST(ExtractionFrameTap, DistinctSampleTimesSortAndMergeByFrameKey) {
  const std::vector<double> times = {12.0, 0.0, 5.0000004, 5.0, std::nan(""), 3.0};
  const auto distinct = distinct_sample_times(times);
  ASSERT_EQ(distinct.size(), 5u);
  EXPECT_EQ(distinct[0], 0.0);
  EXPECT_EQ(distinct[1], 3.0);
  EXPECT_EQ(distinct[2], 5.0);
  EXPECT_EQ(distinct[3], 12.0);
  EXPECT_TRUE(std::isnan(distinct[4]));
}

}  // namespace
}  // namespace zarvo::ingestion::visual
