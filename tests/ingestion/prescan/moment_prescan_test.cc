// The moment prescan run through a real job context and frame cache, with
// the bundle's ffmpeg and ffprobe on a generated clip; its endings with
// scripted tools.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "base/log.h"
#include "ingestion/prescan/moment_prescan.h"
#include "ingestion/prescan/prescan_sample_points.h"
#include "ingestion/scene_map/scene_map_routing.h"
#include "ingestion/scheduler/task.h"
#include "media/frame_extract.h"
#include "media/tool_paths.h"
#include "prescan_test_support.h"
#include "support/recording_ffmpeg.h"

namespace zarvo::ingestion::prescan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using scheduler::IngestionContext;

struct RareCall {
  std::string proxy;
  double duration;
  records::SceneMapRouteDiagnostics route;
};

struct Status2 {
  int progress;
  std::string message;
  friend bool operator==(const Status2&, const Status2&) = default;
};

class MomentPrescanTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kMomentPrescanSwitch); }
  void TearDown() override { ::unsetenv(kMomentPrescanSwitch); }

  MomentPrescanServices services() {
    MomentPrescanServices s;
    s.prefilter_profile = [this](std::optional<std::uint64_t> size, const std::string& path,
                                 const std::optional<records::VisualSearchBenchOverrides>&) {
      profile_sizes_.push_back(size);
      profile_paths_.push_back(path);
      return PrescanPrefilterProfile{2.0, 0.65, false};
    };
    s.rare_event_pipeline = [this](IngestionContext&, const records::IngestionOptions&, const std::string& proxy,
                                   double duration, const records::SceneMapRouteDiagnostics& route) -> Status {
      rare_calls_.push_back({proxy, duration, route});
      return ok();
    };
    s.status_tick = std::chrono::hours(1);  // only the tick at once
    s.max_parallel_jobs = 2;
    return s;
  }

  // Scripted compressed probe: `count` packets at 10 per second, no cuts.
  static PolicEngine::Probe flat_probe(std::size_t count = 60) {
    return [count](std::string_view) -> Result<media::CompressedStreamProbe> {
      media::CompressedStreamProbe probe;
      for (std::size_t i = 0; i < count; ++i) {
        media::CompressedPacketSignal p;
        p.pts_time = static_cast<double>(i) / 10;
        p.size = 500;
        p.is_keyframe = i == 0;
        probe.packets.push_back(p);
      }
      return probe;
    };
  }

  void set_metadata(double duration) {
    records::VideoMetadata metadata;
    metadata.duration = duration;
    metadata.file_size = 12345;
    job_.context->outputs->metadata.set(metadata);
  }

  Status run(const MomentPrescanServices& s) {
    return run_moment_prescan_inner(*job_.context, job_.context->options, s);
  }

  std::vector<Status2> statuses() const {
    std::vector<Status2> out;
    for (const auto& e : job_.sink->events_named("processing-progress")) {
      out.push_back({e.payload["progress"].get<int>(), e.payload["message"].get<std::string>()});
    }
    return out;
  }
  std::vector<int> progress_values() const {
    std::vector<int> out;
    for (const auto& s : statuses()) out.push_back(s.progress);
    return out;
  }
  std::vector<int> events(std::string_view key) const {
    std::vector<int> out;
    for (const auto& e : job_.sink->events_named("ingestion-progress")) {
      if (e.payload["phase"] == key) out.push_back(e.payload["progress"].get<int>());
    }
    return out;
  }
  std::optional<records::VisualMomentPrescanState> state() const {
    return job_.context->outputs->visual_moment_prescan.get();
  }

  testing::BundleTools tools_;
  testing::JobFixture job_;
  std::vector<std::optional<std::uint64_t>> profile_sizes_;
  std::vector<std::string> profile_paths_;
  std::vector<RareCall> rare_calls_;
};

TEST_F(MomentPrescanTest, FullRunOnAThreeColourClip) {
  job_.stage_proxy(testing::three_colour_clip());
  const std::string proxy = *job_.context->resolve_ready_proxy_path();
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run(services()));

  const auto st = state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->video_id, "video-1");
  EXPECT_EQ(st->status, "provisional_ready");
  EXPECT_EQ(st->score_version, 1);
  EXPECT_EQ(st->packet_count, 60);
  EXPECT_EQ(st->cut_count, 2);
  EXPECT_FALSE(st->last_error);
  const auto atlas = job_.context->visual_moment_atlas();
  ASSERT_TRUE(atlas);
  const auto points = static_cast<std::size_t>(atlas->summary.source_frame_count);
  EXPECT_EQ(st->input_hash, fmt::format("6.000:{}:{}", proxy, points));
  EXPECT_EQ(atlas->source_path_fingerprint, st->input_hash);
  EXPECT_EQ(atlas->frame_proxies.size(), points);
  EXPECT_EQ(atlas->summary.decoded_frame_count, static_cast<std::int64_t>(points));
  EXPECT_EQ(atlas->summary.build_strategy_id, "atlas_image_v1");
  EXPECT_EQ(atlas->sample_cadence_seconds, 2.0);
  EXPECT_EQ(atlas->video_id, "video-1");
  for (double t : build_moment_prescan_sample_points({}, 6, 2)) {
    EXPECT_TRUE(job_.context->frame_cache.contains(t)) << "every frame is left for later nodes: " << t;
  }
  EXPECT_EQ(profile_sizes_, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
  EXPECT_EQ(profile_paths_, std::vector<std::string>{proxy});

  const auto candidates = job_.context->visual_moment_candidates();
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(st->candidate_count, static_cast<std::int64_t>(candidates.size()));
  for (double cut : {2.0, 4.0}) {
    bool near = false;
    for (const auto& c : candidates) {
      if (c.start_time > cut || c.end_time < cut) continue;
      const auto meta = *scene_map::parse_candidate_metadata_object(c.metadata_json);
      for (const auto& t : meta["sourceTimestamps"]) {
        near |= std::abs(t.get<double>() - cut) <= 0.5;
      }
    }
    EXPECT_TRUE(near) << "a candidate built on a frame near the cut at " << cut;
  }
  for (const auto& c : candidates) {
    EXPECT_EQ(c.video_id, "video-1");
    EXPECT_THAT(c.metadata_json, HasSubstr(R"("atlasModelProvenance":"heuristic:fallback")"));
    EXPECT_THAT(c.metadata_json, HasSubstr(fmt::format(R"("atlasModelInputHash":"{}")", *st->input_hash)));
  }

  const auto summary = nlohmann::json::parse(*st->packet_summary_json);
  EXPECT_EQ(summary["sourcePath"], proxy);
  EXPECT_EQ(summary["sampleCount"], points);
  EXPECT_EQ(summary["atlasCount"], points);
  EXPECT_EQ(summary["candidateCount"], candidates.size());
  EXPECT_EQ(summary["refinementWindowSeconds"], 0.8);
  EXPECT_EQ(summary["atlasModelProvenance"], "heuristic:fallback");
  EXPECT_EQ(summary["routeKind"], json_text(*st->route_kind));
  EXPECT_EQ(summary.size(), 22u);
  EXPECT_EQ(json::dump(summary), *st->packet_summary_json) << "compact, keys sorted";

  ASSERT_EQ(rare_calls_.size(), 1u);
  EXPECT_EQ(rare_calls_[0].proxy, proxy);
  EXPECT_EQ(rare_calls_[0].duration, 6.0);
  EXPECT_EQ(rare_calls_[0].route.route_kind, *st->route_kind);
  EXPECT_EQ(rare_calls_[0].route.verifier_state, "pending");

  EXPECT_THAT(progress_values(), ::testing::IsSupersetOf({0, 10, 12, 20, 22, 35, 45, 52, 76, 78, 82, 100}));
  const auto all = statuses();
  EXPECT_EQ(std::vector<Status2>(all.begin(), all.begin() + 7),
            (std::vector<Status2>{{0, "Prescanning visual moments..."},
                                  {10, "Probing compressed stream..."},
                                  {12, "Probing compressed stream..."},
                                  {20, "Analyzing compressed-domain cuts..."},
                                  {22, "Analyzing compressed-domain cuts..."},
                                  {35, "Selecting prescan sample points..."},
                                  {45, "Collecting prescan frames..."}}));
  EXPECT_EQ(std::vector<Status2>(all.end() - 3, all.end()),
            (std::vector<Status2>{{78, "Building provisional visual moments..."},
                                  {82, "Provisional visual moments ready"},
                                  {100, "Visual moment prescan complete"}}));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.progress < b.progress; }));
  EXPECT_THAT(events("compressed-domain-cuts"), ElementsAre(1, 15, 100));
  // The grid's frames come from the stream read; the points the cuts add
  // are extracted one by one.
  const std::vector<double> grid = build_moment_prescan_sample_points({}, 6, 2);
  std::size_t extracted = 0;
  for (const auto& frame : atlas->frame_proxies) {
    extracted += std::find(grid.begin(), grid.end(), frame.timestamp) == grid.end() ? 1 : 0;
  }
  EXPECT_GT(extracted, 0u);
  const auto frames = events("prescan-frames");
  EXPECT_EQ(frames.size(), extracted + 3) << "start, the cache pass, one per extraction, the end";
  EXPECT_EQ(frames.front(), 1);
  EXPECT_EQ(frames.back(), 100);
  EXPECT_EQ(events("prescan-scoring").size(), points + 1);

  EXPECT_TRUE(logs.sink().contains(
      "Moment prescan started video_id=video-1 analyze_from_proxy=true use_proxy=false scene_detection=false "
      "scene_description=false face_detection=false siglip=false audio_search=false"));
  EXPECT_TRUE(logs.sink().contains(fmt::format(
      "Prescan frame scoring finished video_id=video-1 elapsed_ms=", points)));
  EXPECT_TRUE(logs.sink().contains(fmt::format("cut_count=2 last_error=None")));
}

// Uniform JPEG frames from a script; counts calls, fails or garbles chosen
// times, and may wait or act on a call.
struct FakeExtractor {
  std::atomic<int> calls{0};
  std::set<double> fail_at;
  std::set<double> unavailable_at;  // fails as a missing ffmpeg does
  std::set<double> garble_at;
  std::chrono::milliseconds delay{0};
  std::function<void(int)> on_call;
  std::function<void(double)> on_time;  // called with the call's time

  std::function<Result<std::string>(std::string_view, double)> fn() {
    return [this](std::string_view, double t) -> Result<std::string> {
      const int n = ++calls;
      if (on_call) on_call(n);
      if (on_time) on_time(t);
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (fail_at.contains(t)) return make_error("boom");
      if (unavailable_at.contains(t)) return make_error("no ffmpeg", ErrorKind::kUnavailable);
      if (garble_at.contains(t)) return std::string("garbage");
      const auto grey = static_cast<std::uint8_t>(static_cast<int>(t * 20) % 256);
      return testing::uniform_jpeg(grey, grey, grey);
    };
  }
};

TEST_F(MomentPrescanTest, NoDurationEndsEarly) {
  job_.stage_proxy(testing::three_colour_clip());
  const std::string proxy = *job_.context->resolve_ready_proxy_path();
  FakeExtractor extractor;
  int ffprobe_calls = 0;
  auto s = services();
  s.extract_frame = extractor.fn();
  s.ffprobe = [&](std::string_view, const std::vector<std::string>& args) -> Result<std::string> {
    ++ffprobe_calls;
    EXPECT_EQ(args, (std::vector<std::string>{"-v", "error", "-show_entries", "format=duration", "-of",
                                              "default=noprint_wrappers=1:nokey=1"}));
    return std::string("N/A\n");
  };
  ASSERT_TRUE(run(s));
  EXPECT_EQ(ffprobe_calls, 1);
  const auto st = state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "degraded");
  EXPECT_EQ(st->score_version, 1);
  EXPECT_EQ(st->input_hash, proxy + ":no-duration");
  EXPECT_EQ(st->packet_summary_json,
            fmt::format(R"({{"reason":"unable_to_resolve_duration","sourcePath":"{}"}})", proxy));
  EXPECT_EQ(st->last_error, "Unable to resolve video duration for moment prescan");
  EXPECT_EQ(st->packet_count + st->cut_count + st->candidate_count, 0);
  EXPECT_FALSE(st->route_kind);
  EXPECT_FALSE(st->video_mode);
  EXPECT_EQ(statuses(), (std::vector<Status2>{{0, "Prescanning visual moments..."}, {100, ""}}));
  EXPECT_EQ(extractor.calls, 0);
  EXPECT_TRUE(rare_calls_.empty());
  EXPECT_FALSE(job_.context->visual_moment_atlas());

  set_metadata(0);
  ASSERT_TRUE(run(s));
  EXPECT_EQ(ffprobe_calls, 1) << "a metadata duration of 0 ends without ffprobe";
  EXPECT_EQ(state()->input_hash, proxy + ":no-duration");
}

TEST_F(MomentPrescanTest, SwitchAndBenchOverrideDisableIt) {
  const std::pair<const char*, bool> values[] = {
      {" OFF ", false}, {"0", false}, {"no", false}, {"False", false}, {"1", true},
      {"disabled", true}, {"", true}, {"on", true}};
  for (const auto& [value, enabled] : values) {
    ::setenv(kMomentPrescanSwitch, value, 1);
    EXPECT_EQ(moment_prescan_enabled(), enabled) << "'" << value << "'";
  }
  ::unsetenv(kMomentPrescanSwitch);
  EXPECT_TRUE(moment_prescan_enabled());

  job_.context->set_visual_moment_candidates({records::VisualMomentCandidate{}});
  ::setenv(kMomentPrescanSwitch, " OFF ", 1);
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run(services())) << "no proxy is needed when disabled";
  EXPECT_TRUE(job_.context->visual_moment_candidates().empty()) << "earlier results are cleared";
  EXPECT_EQ(statuses(), (std::vector<Status2>{{100, ""}}));
  EXPECT_TRUE(logs.sink().contains("Moment prescan disabled video_id=video-1 enabled=false"));

  ::unsetenv(kMomentPrescanSwitch);
  records::VisualSearchBenchOverrides overrides;
  overrides.disable_moment_prescan = true;
  job_.context->tuning_overrides = overrides;
  ASSERT_TRUE(run(services()));
  EXPECT_TRUE(logs.sink().contains("Moment prescan disabled video_id=video-1 enabled=true"));
  EXPECT_FALSE(state());
}

TEST_F(MomentPrescanTest, MissingProxyFailsTheRun) {
  auto done = run(services());
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), StartsWith("Missing proxy video for moment prescan on video-1: "));
  EXPECT_FALSE(state());
}

class ScriptedPrescanTest : public MomentPrescanTest {
 protected:
  void SetUp() override {
    MomentPrescanTest::SetUp();
    job_.stage_proxy(testing::three_colour_clip());
    // The source the scripted metadata and pictures stand for has no file
    // here: its header states no length of its own pictures, so the
    // metadata's is the one they are held to.
    job_.context->video_path = "/nonexistent/scripted-source.mp4";
  }
  MomentPrescanServices scripted(PolicEngine::Probe probe = flat_probe()) {
    auto s = services();
    s.probe = [probe = std::move(probe)](std::string_view path, media::DecodedPictureObserver*) {
      return probe(path);
    };
    s.extract_frame = extractor_.fn();
    s.ffprobe = [](std::string_view, const std::vector<std::string>&) -> Result<std::string> {
      ADD_FAILURE() << "the metadata has the duration";
      return make_error("unexpected");
    };
    return s;
  }
  FakeExtractor extractor_;
};

TEST_F(ScriptedPrescanTest, BenchOverrideSkipsTheStreamProbe) {
  set_metadata(10);
  records::VisualSearchBenchOverrides overrides;
  overrides.disable_prescan_compressed_probe = true;
  job_.context->tuning_overrides = overrides;
  int probes = 0;
  auto s = scripted([&](std::string_view path) {
    ++probes;
    return flat_probe()(path);
  });
  ASSERT_TRUE(run(s));
  EXPECT_EQ(probes, 1) << "only the cut analysis probes";
  const auto p = progress_values();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(profile_sizes_, (std::vector<std::optional<std::uint64_t>>{12345}));
}

// The cut analysis reads the stream probe's result; it probes by itself
// only when that probe failed.
// A probe whose decoded pictures lie in the given stretches, 10 a second.
PolicEngine::Probe pictures_in(std::vector<std::pair<double, double>> stretches) {
  return [stretches](std::string_view) -> Result<media::CompressedStreamProbe> {
    media::CompressedStreamProbe probe;
    for (const auto& [from, to] : stretches) {
      for (double t = from; t < to - 1e-9; t += 0.1) {
        media::CompressedPacketSignal p;
        p.pts_time = t;
        p.size = 500;
        p.is_keyframe = probe.packets.empty();
        probe.packets.push_back(p);
        media::CompressedFrameSignal f;
        f.timestamp = t;
        probe.frames.push_back(f);
      }
    }
    return probe;
  };
}

// A copy cut short (its header states 120 s, its pictures end at 60 s) is
// refused with its cause before any point is extracted.
TEST_F(ScriptedPrescanTest, ACopyCutShortIsRefusedWithItsCauseBeforeAnyExtraction) {
  set_metadata(120);
  Status done = run(scripted(pictures_in({{0, 60}})));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "damaged or incomplete: pictures end at 60 s of 120 s");
  EXPECT_EQ(extractor_.calls, 0);
}

// A real copy cut short: a 120 s clip with its index at the front, cut to
// its first 40 %. Its header still states 120 s; the compressed read finds
// where its pictures end, and the prescan says so before extracting.
TEST_F(MomentPrescanTest, ARealTruncatedCopyIsNamedDamagedBeforeAnyExtraction) {
  zarvo::testing::TempDir dir("prescan-truncated");
  const testing::fs::path clip = dir.path() / "cut-short.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=120", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip.string()});
  testing::fs::resize_file(clip, testing::fs::file_size(clip) * 2 / 5);
  job_.stage_proxy(clip);
  set_metadata(120);
  FakeExtractor extractor;
  auto s = services();
  s.extract_frame = extractor.fn();
  Status done = run(s);
  ASSERT_FALSE(done);
  const std::string message = done.error().message();
  EXPECT_THAT(message, StartsWith("damaged or incomplete: pictures end at "));
  EXPECT_THAT(message, ::testing::EndsWith(" s of 120 s"));
  const double end = std::stod(message.substr(std::string("damaged or incomplete: pictures end at ").size()));
  EXPECT_GT(end, 20);
  EXPECT_LT(end, 80);
  EXPECT_EQ(extractor.calls, 0);
}

// Timestamps that jump by 1000 h in a 3 s clip: the points inside the jump
// find no picture and are not extracted.
TEST_F(ScriptedPrescanTest, PointsInsideATimestampJumpAreNotExtracted) {
  constexpr double kJump = 3'600'000.0;
  set_metadata(kJump + 3);
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run(scripted(pictures_in({{0, 1.5}, {kJump + 1.5, kJump + 3}}))));
  EXPECT_GT(extractor_.calls, 0);
  EXPECT_LT(extractor_.calls, 20) << "of " << kSampleCap << " planned";
  EXPECT_TRUE(logs.sink().contains("Video timestamps jump over 1 stretches without pictures"));
}

TEST_F(ScriptedPrescanTest, CutAnalysisReusesTheStreamProbe) {
  set_metadata(10);
  struct Case {
    int failing_calls;  // the first n probes fail
    int expected_probes;
    std::int64_t expected_packets;
  };
  for (const Case& c : {Case{0, 1, 60}, Case{1, 2, 60}, Case{2, 2, 0}}) {
    int probes = 0;
    auto s = scripted([&](std::string_view path) -> Result<media::CompressedStreamProbe> {
      ++probes;
      if (probes <= c.failing_calls) return make_error("busy");
      return flat_probe()(path);
    });
    ASSERT_TRUE(run(s));
    EXPECT_EQ(probes, c.expected_probes) << c.failing_calls;
    EXPECT_EQ(state()->packet_count, c.expected_packets) << c.failing_calls;
  }
}

TEST_F(ScriptedPrescanTest, NoCutsStillCountsPackets) {
  set_metadata(10);
  ASSERT_TRUE(run(scripted()));
  const auto st = state();
  EXPECT_EQ(st->cut_count, 0);
  EXPECT_EQ(st->packet_count, 60);
  const auto summary = nlohmann::json::parse(*st->packet_summary_json);
  EXPECT_EQ(json::dump(summary["refinementWindowSeconds"]), "0.0");
  for (const auto& c : job_.context->visual_moment_candidates()) {
    EXPECT_FALSE(c.source_cut_frame_index);
  }
  const auto atlas = job_.context->visual_moment_atlas();
  ASSERT_TRUE(atlas);
  for (const auto& p : atlas->frame_proxies) {
    EXPECT_EQ(p.residual_motion, 0);
    EXPECT_EQ(p.packet_surprise, 0);
  }

  auto failing = scripted([](std::string_view) -> Result<media::CompressedStreamProbe> {
    return make_error("no stream");
  });
  ASSERT_TRUE(run(failing));
  EXPECT_EQ(state()->last_error, "ffprobe compressed probe failed: no stream");
  EXPECT_EQ(state()->packet_count, 0);
}

// A cut's packet evidence reaches the frames of its neighbourhood only, not
// a frame seconds away.
TEST_F(ScriptedPrescanTest, ACutMarksOnlyTheFramesAroundIt) {
  set_metadata(20);
  auto s = scripted([](std::string_view) -> Result<media::CompressedStreamProbe> {
    media::CompressedStreamProbe probe;
    for (std::size_t i = 0; i < 200; ++i) {
      media::CompressedPacketSignal p;
      p.pts_time = static_cast<double>(i) / 10;
      p.is_keyframe = i == 0 || i == 100;
      // Pictures after the cut cost three times as much: a new scene, not
      // the same picture coded again.
      p.size = p.is_keyframe ? 5000 : (i > 100 ? 1500 : 500);
      probe.packets.push_back(p);
    }
    return probe;
  });
  ASSERT_TRUE(run(s));
  EXPECT_EQ(state()->cut_count, 1);
  const auto atlas = job_.context->visual_moment_atlas();
  ASSERT_TRUE(atlas);
  std::vector<double> marked;
  for (const auto& p : atlas->frame_proxies) {
    if (p.packet_surprise > 0) marked.push_back(p.timestamp);
  }
  EXPECT_THAT(marked, ElementsAre(::testing::DoubleNear(9.2, 1e-9), 10.0, ::testing::DoubleNear(10.8, 1e-9)));
}

// A point that cannot be had is skipped and counted; the frames of the
// others are kept, cached and scored.
TEST_F(ScriptedPrescanTest, OneFailedPointIsSkipped) {
  set_metadata(18);  // points 0, 2, ..., 18
  extractor_.fail_at = {8.0};
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run(scripted()));
  EXPECT_EQ(extractor_.calls, 10);
  const auto st = state();
  EXPECT_EQ(st->last_error, "prescan frame extraction failed at 8.000s: boom");
  const auto atlas = job_.context->visual_moment_atlas();
  ASSERT_EQ(atlas->frame_proxies.size(), 9u);
  for (const auto& p : atlas->frame_proxies) EXPECT_NE(p.timestamp, 8.0);
  EXPECT_EQ(atlas->summary.source_frame_count, 10);
  EXPECT_FALSE(job_.context->frame_cache.contains(8.0));
  EXPECT_EQ(job_.context->frame_cache.size(), 9u);
  EXPECT_TRUE(logs.sink().contains("frame_count=9 last_error=Some(\"prescan frame extraction failed at 8.000s: "
                                   "boom\") failed_point_count=1"));
  EXPECT_EQ(events("prescan-frames").back(), 100);
  ASSERT_EQ(rare_calls_.size(), 1u);
}

// Points that find no picture one after another (a length the file does
// not hold): the collection stops after a run of them and says why.
TEST_F(ScriptedPrescanTest, ARunOfEmptyPointsStopsTheCollection) {
  set_metadata(100);  // points 0, 2, ..., 100
  for (int t = 12; t <= 100; t += 2) extractor_.fail_at.insert(t);
  base::ScopedLogCapture logs;
  ASSERT_TRUE(run(scripted()));
  // The run is counted in the points' order; the extractions of up to four
  // workers finish in any order, so where it is first seen whole (and how
  // many extractions are in flight then) varies by a few points.
  EXPECT_LT(extractor_.calls, 45) << "of 51 points";
  const std::string all = fmt::format("{}", fmt::join(logs.sink().messages(), "\n"));
  const std::size_t at = all.find("frame_count=6 last_error=Some(\"no picture at 16 points in a row from ");
  ASSERT_NE(at, std::string::npos) << all;
  EXPECT_NE(all.find("s: the video does not hold the length or timestamps it states", at), std::string::npos) << all;
}

// An extraction failure every other would repeat (here: no usable ffmpeg)
// starts no further extraction; what was taken before it is kept.
TEST_F(ScriptedPrescanTest, AFailureEveryPointWouldRepeatStopsTheCollection) {
  set_metadata(18);
  extractor_.unavailable_at = {4.0};  // the third of ten, two at a time
  // A later point's extraction goes on only once the first three points are
  // handled (the failure recorded: 3 of 10 shows as 31). So at most the one
  // claimed before the failure was recorded runs after it: three calls, or
  // four when the other worker had already claimed the fourth point.
  extractor_.on_time = [&](double t) {
    if (t <= 4.0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto frames = events("prescan-frames");
      if (!frames.empty() && frames.back() >= 31) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  ASSERT_TRUE(run(scripted()));
  EXPECT_GE(extractor_.calls, 3);
  EXPECT_LE(extractor_.calls, 4) << "the extraction in flight finishes, none starts";
  EXPECT_EQ(state()->last_error, "prescan frame extraction failed at 4.000s: no ffmpeg");
  EXPECT_EQ(job_.context->visual_moment_atlas()->frame_proxies.size(),
            static_cast<std::size_t>(extractor_.calls - 1));
}

// The status moves through 45..52 while frames arrive, not after the last.
TEST_F(ScriptedPrescanTest, ProgressMovesWhileFramesAreCollected) {
  set_metadata(18);
  int seen_at_ninth = -1;
  extractor_.on_call = [&](int n) {
    if (n != 9) return;
    for (const auto& s : statuses()) {
      if (s.message == "Collecting prescan frames...") seen_at_ninth = std::max(seen_at_ninth, s.progress);
    }
  };
  ASSERT_TRUE(run(scripted()));
  // Two at a time: when the ninth starts, at least seven have ended
  // (7 of 10 -> 45 + round(4.9)).
  EXPECT_GE(seen_at_ninth, 50);
  const auto frames = events("prescan-frames");
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
}

// One point fails on the real clip (its extraction fails): the prescan
// keeps every other frame and its moments. The point lies next to a cut,
// off the grid whose frames the stream read serves; it is extracted alone,
// not by a pass.
TEST_F(MomentPrescanTest, OnePointFailingKeepsTheOthersAndTheMoments) {
  job_.stage_proxy(testing::three_colour_clip());
  auto s = services();
  constexpr double kFailing = 4.8;  // the point after the second cut
  std::atomic<int> failing_asked_of_pass{0};
  s.frame_pass = [&](std::string_view path, const std::vector<double>& points, const PrescanFrameSink& sink,
                     const concurrency::CancelToken& cancel) {
    std::vector<double> served;
    for (double t : points) {
      if (std::abs(t - kFailing) < 1e-9) {
        ++failing_asked_of_pass;
      } else {
        served.push_back(t);
      }
    }
    return run_prescan_frame_pass(path, served, sink, cancel);
  };
  std::atomic<int> failing_extractions{0};
  s.extract_frame = [&](std::string_view path, double t) -> Result<std::string> {
    if (std::abs(t - kFailing) >= 1e-9) return media::extract_frame_bytes(path, t);
    ++failing_extractions;
    return make_error(fmt::format("injected failure at {}", t));
  };
  ASSERT_TRUE(run(s));
  EXPECT_EQ(failing_asked_of_pass.load(), 0) << "a point next to a cut is extracted alone";
  EXPECT_GE(failing_extractions.load(), 1);
  const auto st = state();
  EXPECT_EQ(st->status, "provisional_ready");
  EXPECT_GT(st->candidate_count, 0);
  EXPECT_EQ(st->last_error, "prescan frame extraction failed at 4.800s: injected failure at 4.8");
  const auto atlas = job_.context->visual_moment_atlas();
  const auto points = static_cast<std::size_t>(atlas->summary.source_frame_count);
  EXPECT_EQ(atlas->frame_proxies.size(), points - 1);
  EXPECT_EQ(atlas->summary.decoded_frame_count, static_cast<std::int64_t>(points - 1));
  EXPECT_FALSE(job_.context->frame_cache.contains(kFailing));
}

// The few points the cuts add beside the grid are decoded in process: no
// ffmpeg child starts for the frames (FramesAreTheSameWhicheverWayTheyCome
// shows that their bytes are the extraction's).
TEST_F(MomentPrescanTest, PointsAroundTheCutsStartNoChild) {
  job_.stage_proxy(testing::three_colour_clip());
  // The recording ffmpeg is the one configured, not the bundle's.
  media::reset_ffmpeg_tool_settings();
  zarvo::testing::RecordingFfmpeg ffmpeg;
  ASSERT_TRUE(run(services()));
  EXPECT_EQ(ffmpeg.calls(), "");
  const auto st = state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->cut_count, 2);
  EXPECT_FALSE(st->last_error);
  const auto atlas = job_.context->visual_moment_atlas();
  ASSERT_TRUE(atlas);
  // The grid's 2-s points and those beside the two cuts, every one with its frame.
  EXPECT_GT(atlas->frame_proxies.size(), build_moment_prescan_sample_points({}, 6, 2).size());
  EXPECT_EQ(atlas->summary.decoded_frame_count, static_cast<std::int64_t>(atlas->frame_proxies.size()));
}

// The grid's frames are taken from the compressed-stream read's pictures and
// the points the cuts add come after: one by one for a few, by a pass for
// many. Either way the frame cache holds the very JPEG bytes the one-point
// extraction gives, and the atlas and the moments are the same.
TEST_F(MomentPrescanTest, FramesAreTheSameWhicheverWayTheyCome) {
  zarvo::testing::TempDir dir("zarvo-prescan-colours");
  const testing::fs::path six_colours = dir.path() / "six-colours.mp4";
  {
    std::vector<std::string> args;
    // Shots of unlike lengths: keyframes on no cadence.
    const std::vector<std::pair<const char*, const char*>> shots = {
        {"red", "2"}, {"green", "1.5"}, {"blue", "2.5"}, {"white", "1.2"}, {"black", "3"}, {"yellow", "1.8"}};
    for (const auto& [colour, seconds] : shots) {
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               std::string("color=c=") + colour + ":s=160x120:r=10:d=" + seconds});
    }
    args.insert(args.end(), {"-filter_complex", "[0][1][2][3][4][5]concat=n=6:v=1:a=0", "-c:v", "libx264",
                             "-x264-params", "keyint=1000:min-keyint=1000:scenecut=0", "-force_key_frames",
                             "2,3.5,6,7.2,10.2", "-bf", "0", "-pix_fmt", "yuv420p", six_colours.string()});
    testing::run_ffmpeg(args);
  }
  struct Case {
    testing::fs::path clip;
    std::size_t passes;  // decode passes the run makes besides the stream read
  };
  for (const Case& c : {Case{testing::three_colour_clip(), 0}, Case{six_colours, 1}}) {
    SCOPED_TRACE(c.clip.string());
    auto run_on = [&](bool one_by_one, std::vector<std::size_t>* pass_points) {
      testing::JobFixture job;
      job.stage_proxy(c.clip);
      auto s = services();
      if (one_by_one) {
        s.extract_frame = media::extract_frame_bytes;  // no pass at all
      } else {
        s.frame_pass = [pass_points](std::string_view path, const std::vector<double>& points,
                                     const PrescanFrameSink& sink, const concurrency::CancelToken& cancel) {
          pass_points->push_back(points.size());
          return run_prescan_frame_pass(path, points, sink, cancel);
        };
      }
      EXPECT_TRUE(run_moment_prescan_inner(*job.context, job.context->options, s));
      if (!one_by_one) {
        const auto atlas = job.context->visual_moment_atlas();
        for (std::size_t i = 0; atlas && i < atlas->frame_proxies.size(); ++i) {
          const double t = atlas->frame_proxies[i].timestamp;
          const scheduler::SharedFrame cached = job.context->frame_cache.get(t);
          const Result<std::string> alone = media::extract_frame_bytes(c.clip.string(), t);
          EXPECT_TRUE(cached && alone) << t;
          if (cached && alone) {
            EXPECT_TRUE(*cached == *alone)
                << "the JPEG at " << t << ": " << cached->size() << " vs " << alone->size() << " bytes";
          }
        }
      }
      return std::tuple{job.context->visual_moment_atlas(), job.context->outputs->visual_moment_prescan.get(),
                        job.context->visual_moment_candidates()};
    };
    std::vector<std::size_t> pass_points;
    const auto [atlas, state, candidates] = run_on(false, &pass_points);
    const auto [alone_atlas, alone_state, alone_candidates] = run_on(true, nullptr);
    ASSERT_TRUE(atlas && alone_atlas && state && alone_state);
    EXPECT_EQ(pass_points.size(), c.passes);
    ASSERT_EQ(atlas->frame_proxies.size(), alone_atlas->frame_proxies.size());
    EXPECT_EQ(static_cast<std::int64_t>(atlas->frame_proxies.size()), atlas->summary.source_frame_count);
    for (std::size_t i = 0; i < atlas->frame_proxies.size(); ++i) {
      EXPECT_EQ(atlas->frame_proxies[i].timestamp, alone_atlas->frame_proxies[i].timestamp) << i;
      EXPECT_EQ(atlas->frame_proxies[i].grid_rgb, alone_atlas->frame_proxies[i].grid_rgb) << i;
    }
    EXPECT_EQ(state->cut_count, alone_state->cut_count);
    // The count is of the boundaries stored: the six colours' 1.2 s of
    // white between two cuts is a dip to white, one change of shot.
    EXPECT_GE(state->cut_count, c.passes == 0 ? 2 : 4);
    EXPECT_EQ(state->route_kind, alone_state->route_kind);
    EXPECT_EQ(state->route_confidence, alone_state->route_confidence);
    ASSERT_EQ(candidates.size(), alone_candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Ids and times of writing are the run's own.
      records::VisualMomentCandidate mine = candidates[i];
      mine.id = alone_candidates[i].id;
      mine.created_at = alone_candidates[i].created_at;
      mine.updated_at = alone_candidates[i].updated_at;
      EXPECT_EQ(mine, alone_candidates[i]) << i;
    }
    EXPECT_FALSE(state->last_error);
  }
}

TEST_F(ScriptedPrescanTest, CachedFramesAreNotExtractedAgain) {
  set_metadata(10);
  for (double t : build_moment_prescan_sample_points({}, 10, 2)) {
    job_.context->frame_cache.insert(t, testing::uniform_jpeg(90, 90, 90));
  }
  ASSERT_TRUE(run(scripted()));
  EXPECT_EQ(extractor_.calls, 0);
  EXPECT_THAT(events("prescan-frames"), ElementsAre(1, 100, 100));
  EXPECT_EQ(job_.context->visual_moment_atlas()->frame_proxies.size(), 6u);
}

TEST_F(ScriptedPrescanTest, UndecodableFrameIsRecovered) {
  set_metadata(10);
  extractor_.garble_at = {4.0};
  ASSERT_TRUE(run(scripted()));
  const auto atlas = job_.context->visual_moment_atlas();
  EXPECT_EQ(atlas->summary.degraded_frame_count, 1);
  EXPECT_EQ(atlas->summary.decoded_frame_count, 5);
  const auto& recovered = atlas->frame_proxies[2];
  EXPECT_EQ(recovered.timestamp, 4.0);
  EXPECT_EQ(recovered.provenance, "decode_recovery");
  EXPECT_EQ(recovered.grid_rgb, std::vector<std::uint8_t>(432, 0));
  EXPECT_EQ(state()->last_error, "Unable to decode prescan frame at timestamp 4.000");
}

// What stops is counted: the extractions in flight end and no other starts.
// The time only shows that the run waits on nothing else after them (the
// status tick is an hour); its bound is one no busy machine reaches.
TEST_F(ScriptedPrescanTest, CancelDuringCollectionStartsNoFurtherExtraction) {
  set_metadata(18);
  std::chrono::steady_clock::time_point cancelled_at;
  extractor_.delay = std::chrono::milliseconds(300);
  extractor_.on_call = [&](int n) {
    if (n == 2) {
      cancelled_at = std::chrono::steady_clock::now();
      job_.context->cancel.cancel();
    }
  };
  auto done = run(scripted());
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_LE(extractor_.calls, 3) << "extractions in flight finish, none starts";
  EXPECT_FALSE(state()) << "nothing is stored";
  EXPECT_TRUE(rare_calls_.empty());
}

// A job cancelled while the stream read hands its pictures to the grid's
// frame tap ends as cancelled, with nothing stored; the tap, stopped
// between two grid points, neither holds up the read nor the run's end.
TEST_F(MomentPrescanTest, CancelDuringTheStreamReadEndsTheRun) {
  job_.stage_proxy(testing::three_colour_clip());
  struct CancellingObserver final : media::DecodedPictureObserver {
    media::DecodedPictureObserver* inner = nullptr;
    concurrency::CancelToken cancel;
    int pictures = 0;
    void begin(int num, int den, std::int64_t start_us) override { inner->begin(num, den, start_us); }
    void picture(const AVFrame& frame, std::int64_t pts) override {
      if (++pictures == 25) cancel.cancel();  // past the first grid point, before the others
      inner->picture(frame, pts);
    }
    void end(bool reached_end_of_file) override { inner->end(reached_end_of_file); }
  };
  auto s = services();
  int reads_with_observer = 0;
  s.probe = [&](std::string_view path, media::DecodedPictureObserver* observer) {
    if (observer == nullptr) return media::read_compressed_stream(path, {});
    ++reads_with_observer;
    CancellingObserver cancelling;
    cancelling.inner = observer;
    cancelling.cancel = job_.context->cancel;
    return media::read_compressed_stream(path, {.grids = true, .observer = &cancelling});
  };
  auto done = run(s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Canceled by user");
  EXPECT_EQ(reads_with_observer, 1);
  EXPECT_FALSE(state()) << "nothing is stored";
  EXPECT_TRUE(rare_calls_.empty());
}

TEST_F(ScriptedPrescanTest, RareEventFailureIsOnlyLogged) {
  set_metadata(6);
  base::ScopedLogCapture logs;
  auto s = scripted();
  s.rare_event_pipeline = nullptr;  // falls back to the context's seam, which is empty
  ASSERT_TRUE(run(s));
  EXPECT_TRUE(logs.sink().contains(
      "Static rare-event pipeline failed video_id=video-1 error=the static rare-event pipeline is not "
      "available in this program"));
  EXPECT_EQ(statuses().back(), (Status2{100, "Visual moment prescan complete"}));

  auto seams = std::make_shared<scheduler::NodeSeams>();
  std::vector<std::string> seam_calls;
  seams->run_static_rare_event_pipeline = [&](IngestionContext&, const records::IngestionOptions&,
                                              const std::string& video_id, const std::string& path, double,
                                              const records::SceneMapRouteDiagnostics&) -> Status {
    seam_calls.push_back(video_id + " " + path);
    return make_error("scan broke");
  };
  job_.context->seams = seams;
  ASSERT_TRUE(run(s));
  EXPECT_EQ(seam_calls.size(), 1u);
  EXPECT_TRUE(logs.sink().contains("Static rare-event pipeline failed video_id=video-1 error=scan broke"));
}

TEST_F(ScriptedPrescanTest, NodeBodyRunsThroughTheGraphNode) {
  set_metadata(6);
  auto seams = std::make_shared<scheduler::NodeSeams>();
  seams->run_moment_prescan_inner = make_moment_prescan_node_body(scripted());
  job_.context->seams = seams;
  scheduler::MomentPrescanTask task(job_.context->options, "video-1", {"Metadata"});
  ASSERT_TRUE(task.execute(*job_.context));
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->input_hash, fmt::format("6.000:{}:4", *job_.context->resolve_ready_proxy_path()));
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
