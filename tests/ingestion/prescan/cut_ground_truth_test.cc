// Compressed-domain cut candidates and the prescan's route against clips
// whose truth is known, made with the bundle's ffmpeg: five shots with hard
// cuts encoded with keyframes at the cuts, on 1 s and 2 s fixed keyframe
// cadences (cuts off keyframes), each also re-encoded as the run's proxy is;
// and a fixed noisy camera that a red square crosses from 8 s to 11 s.
// Recall and precision of the candidates are printed for every clip.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/state.h"
#include "ingestion/prescan/compressed_cuts.h"
#include "ingestion/prescan/moment_prescan.h"
#include "ingestion/prescan/rare_event_pipeline.h"
#include "ingestion/steps/proxy_task.h"
#include "ingestion/visual/optimized_pipeline.h"
#include "media/worker_supervisor.h"
#include "prescan_test_support.h"
#include "records/video_mode.h"
#include "static_scan/gray_stream.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace fs = std::filesystem;

// Shots of 3.2, 2.6, 3.4, 3.0 and 2.8 s: no cut on a whole second, so the
// fixed-cadence encodes have none on a keyframe.
const std::vector<double> kEditedCuts = {3.2, 5.8, 9.2, 12.2};
constexpr double kEditedDuration = 15.0;
constexpr double kStaticDuration = 20.0;
constexpr double kCrossingStart = 8.0;
constexpr double kCrossingEnd = 11.0;
// A proxy frame lasts 1/24 s; the proxy's encoder put its keyframe up to
// 0.18 s after a cut in measurements.
constexpr double kMatchSeconds = 0.25;

enum class Encoding { kKeyframesAtCuts, kFixed1s, kFixed2s };

std::string encoding_name(Encoding e) {
  switch (e) {
    case Encoding::kKeyframesAtCuts: return "keyframes at cuts";
    case Encoding::kFixed1s: return "fixed 1 s cadence";
    case Encoding::kFixed2s: return "fixed 2 s cadence";
  }
  return "";
}

std::vector<std::string> encoder_args(Encoding e) {
  switch (e) {
    case Encoding::kKeyframesAtCuts: return {"-c:v", "libx264", "-preset", "veryfast"};
    case Encoding::kFixed1s:
      return {"-c:v", "libx264", "-preset", "veryfast", "-x264-params", "keyint=25:min-keyint=25:scenecut=0"};
    case Encoding::kFixed2s:
      return {"-c:v", "libx264", "-preset", "veryfast", "-x264-params", "keyint=50:min-keyint=50:scenecut=0"};
  }
  return {};
}

// Clips made once per program in a folder removed at exit.
class Clips {
 public:
  static Clips& get() {
    static Clips clips;
    return clips;
  }

  const fs::path& edited(Encoding e, bool proxy) {
    return made(edited_, {e, proxy}, [&] { return make_edited(e, proxy); });
  }
  const fs::path& fixed_camera(bool proxy) {
    return made(fixed_camera_, proxy, [&] { return make_fixed_camera(proxy); });
  }

 private:
  template <typename Key, typename Make>
  const fs::path& made(std::map<Key, fs::path>& cache, const Key& key, Make make) {
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.emplace(key, make()).first;
    return found->second;
  }

  fs::path make_edited(Encoding e, bool proxy) {
    const fs::path out = dir_.path() / fmt::format("edited-{}{}.mp4", static_cast<int>(e), proxy ? "-proxy" : "");
    if (proxy) return make_proxy(edited(e, false), out);
    const std::string s = "s=320x180:r=25";
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=" + s + ":d=3.2",
        "-f", "lavfi", "-i", "mandelbrot=" + s + ":end_pts=100",
        "-f", "lavfi", "-i", "life=s=320x180:r=25:mold=10:ratio=0.3:seed=1:death_color=#336699:life_color=#ffcc00",
        "-f", "lavfi", "-i", "smptebars=" + s + ":d=3.0",
        "-f", "lavfi", "-i", "cellauto=s=320x180:r=25:rule=110:seed=1",
        "-filter_complex",
        "[1]trim=duration=2.6,setpts=PTS-STARTPTS[m];[2]trim=duration=3.4,setpts=PTS-STARTPTS[l];"
        "[3]noise=alls=10:allf=t:all_seed=5,hue=H=t[b];[4]trim=duration=2.8,setpts=PTS-STARTPTS[c];"
        "[0][m][l][b][c]concat=n=5:v=1:a=0,format=yuv420p[v]",
        "-map", "[v]"};
    const auto enc = encoder_args(e);
    args.insert(args.end(), enc.begin(), enc.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", out.string()});
    testing::run_ffmpeg(args);
    return out;
  }

  fs::path make_fixed_camera(bool proxy) {
    const fs::path out = dir_.path() / (proxy ? "fixed-camera-proxy.mp4" : "fixed-camera.mp4");
    if (proxy) return make_proxy(fixed_camera(false), out);
    // A still gradient under seeded temporal noise (the same bytes on every
    // run), keyframes every 2 s as a surveillance camera writes them; the
    // square enters at 8 s and has left the picture at 11 s.
    testing::run_ffmpeg(
        {"-f", "lavfi", "-i", "color=c=gray:s=320x180:r=25:d=20", "-f", "lavfi", "-i",
         "color=c=red:s=40x40:r=25:d=20", "-filter_complex",
         "[0]geq=r='60+X*140/W':g='170-Y*60/H':b='90+X*120/W'[bg];"
         "[bg][1]overlay=x='if(between(t,8,11),(t-8)/3*360-40,-200)':y=70,noise=alls=12:allf=t:all_seed=7,"
         "format=yuv420p[v]",
         "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-x264-params",
         "keyint=50:min-keyint=50:scenecut=0", "-pix_fmt", "yuv420p", out.string()});
    return out;
  }

  // The run's proxy encode of `source`, with the proxy step's own arguments.
  fs::path make_proxy(const fs::path& source, const fs::path& out) {
    const auto settings = steps::cap_proxy_height_to_source(steps::proxy_encode_settings(std::nullopt), 180);
    auto args = steps::proxy_retry_args(steps::proxy_base_args(source.string(), settings), out.string());
    // The progress report goes nowhere here.
    auto progress = std::find(args.begin(), args.end(), "-progress");
    if (progress != args.end()) args.erase(progress, progress + 2);
    testing::run_ffmpeg(args);
    return out;
  }

  zarvo::testing::TempDir dir_{"zarvo-cut-truth"};
  std::map<std::pair<Encoding, bool>, fs::path> edited_;
  std::map<bool, fs::path> fixed_camera_;
};

struct Score {
  std::size_t found = 0;    // true cuts with a candidate near
  std::size_t correct = 0;  // candidates near a true cut
  std::size_t candidates = 0;
  double recall(std::size_t truths) const { return truths == 0 ? 1.0 : static_cast<double>(found) / truths; }
  double precision() const { return candidates == 0 ? 1.0 : static_cast<double>(correct) / candidates; }
};

Score score(const std::vector<double>& candidates, const std::vector<double>& truth) {
  auto near = [](double t, const std::vector<double>& list) {
    return std::any_of(list.begin(), list.end(), [&](double u) { return std::fabs(t - u) <= kMatchSeconds; });
  };
  Score s;
  s.candidates = candidates.size();
  for (double t : truth) s.found += near(t, candidates) ? 1 : 0;
  for (double c : candidates) s.correct += near(c, truth) ? 1 : 0;
  return s;
}

std::vector<double> cut_times(const fs::path& clip) {
  PolicEngine engine(false, 0.35f, 0.85f);
  auto cuts = engine.analyze_compressed_domain(clip.string());
  EXPECT_TRUE(cuts) << cuts.error().message();
  std::vector<double> times;
  if (cuts) {
    for (const auto& c : *cuts) times.push_back(c.timestamp_seconds);
  }
  std::sort(times.begin(), times.end());
  return times;
}

std::string print(const std::vector<double>& times) {
  std::vector<std::string> parts;
  for (double t : times) parts.push_back(fmt::format("{:.2f}", t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

class CutGroundTruthTest : public ::testing::Test {
 protected:
  testing::BundleTools tools_;
};

TEST_F(CutGroundTruthTest, CandidatesOfEditedClips) {
  struct Case {
    Encoding encoding;
    bool proxy;
    double min_recall;
    double min_precision;
  };
  // Read directly, a fixed-cadence encode shows only the cuts whose picture
  // its encoder coded without reference; its keyframes are no cuts. The
  // proxy's encoder places keyframes at the cuts whatever the source did.
  const Case cases[] = {
      {Encoding::kKeyframesAtCuts, false, 0.75, 0.75}, {Encoding::kFixed1s, false, 0.25, 1.0},
      {Encoding::kFixed2s, false, 0.25, 1.0},          {Encoding::kKeyframesAtCuts, true, 0.75, 0.75},
      {Encoding::kFixed1s, true, 0.75, 0.75},          {Encoding::kFixed2s, true, 0.75, 0.75},
  };
  for (const auto& c : cases) {
    const std::string name = encoding_name(c.encoding) + (c.proxy ? ", proxy" : ", source");
    SCOPED_TRACE(name);
    const auto times = cut_times(Clips::get().edited(c.encoding, c.proxy));
    const Score s = score(times, kEditedCuts);
    std::cout << fmt::format("[cut truth] {}: recall {}/{} = {:.2f}, precision {}/{} = {:.2f}, candidates {}\n",
                             name, s.found, kEditedCuts.size(), s.recall(kEditedCuts.size()), s.correct,
                             s.candidates, s.precision(), print(times));
    EXPECT_GE(s.recall(kEditedCuts.size()), c.min_recall) << print(times);
    EXPECT_GE(s.precision(), c.min_precision) << print(times);
  }
}

TEST_F(CutGroundTruthTest, AFixedCameraHasNoCutCandidates) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "source");
    const auto times = cut_times(Clips::get().fixed_camera(proxy));
    std::cout << fmt::format("[cut truth] fixed camera, {}: candidates {} (no cut in the clip)\n",
                             proxy ? "proxy" : "source", print(times));
    EXPECT_THAT(times, ::testing::IsEmpty());
  }
}

// The whole prescan on the run's proxy of each clip, with the real frame
// extraction, prefilter, routing and dense rare-event detector.
class PrescanRouteTest : public CutGroundTruthTest {
 protected:
  struct Outcome {
    records::VisualMomentPrescanState state;
    std::vector<records::VisualMomentCandidate> candidates;
    std::vector<std::string> scan_modes;
    std::vector<records::VideoRareEvent> rare_events;
  };

  // A job of the application: its rare-event scan runs the static camera
  // scan engine in the media worker, as the product's does.
  Outcome run_prescan(const fs::path& proxy, double duration) {
    static_scan::set_static_scan_hwaccel("");
    testing::JobFixture job;
    job.stage_proxy(proxy);
    records::VideoMetadata metadata;
    metadata.duration = duration;
    metadata.file_size = fs::file_size(proxy);
    job.context->outputs->metadata.set(metadata);
    job.context->options.rare_event_mode = records::RareEventMode::kStaticExperimental;

    zarvo::testing::TempDir dir("zarvo-cut-truth-app");
    platform::shell::AppHandle::Options o;
    o.paths = std::make_shared<platform::shell::FixedAppPaths>(platform::shell::FixedAppPaths::Dirs{
        .app_data = dir.path() / "data", .app_local_data = dir.path() / "local", .app_cache = dir.path() / "cache",
        .resource = testing::kBundleResources, .failure_message = "no dir"});
    o.events = job.sink;
    platform::shell::AppHandle app(o);
    app.manage(std::make_shared<media::MediaWorkerState>(
        media::MediaWorkerState{std::make_shared<media::MediaWorkerSupervisor>(app)}));
    db::sqlite::ConnectionOptions connection;
    connection.journal_mode = "WAL";
    connection.busy_timeout = std::chrono::milliseconds(5000);
    auto read = db::DbPool::create(dir.path() / "library.db", connection, db::PoolOptions{});
    auto write = db::DbPool::create(dir.path() / "library.db", connection, db::PoolOptions{});
    EXPECT_TRUE(read && write);
    EXPECT_TRUE(read->execute_script("CREATE TABLE videos (id TEXT PRIMARY KEY NOT NULL);"
                                     "CREATE TABLE video_index_segments (id TEXT PRIMARY KEY NOT NULL);"
                                     "INSERT INTO videos (id) VALUES ('video-1');"));
    auto writer = db::DbWriter::start(*write);
    EXPECT_TRUE(writer);
    db::DbWriterHandle handle = writer->handle();
    db::DbState db_state;
    db_state.set_runtime(db::DbRuntime{*read, *write, std::move(handle), std::move(*writer)});
    app.manage(std::make_shared<db::DbState>(db_state));
    job.context->app_handle = app;
    job.context->db_pool = *read;

    Outcome out;
    MomentPrescanServices services;
    services.prefilter_profile = [](std::optional<std::uint64_t> size, const std::string& path,
                                    const std::optional<records::VisualSearchBenchOverrides>& overrides) {
      const auto profile = visual::resolve_visual_prefilter_profile_for_bench(
          visual::resolve_visual_prefilter_source_size(size, path), overrides);
      return PrescanPrefilterProfile{.chunk_seconds = profile.keep_interval_secs,
                                     .similarity_threshold = profile.similarity_threshold,
                                     .skip_low_variance = profile.low_variance};
    };
    services.rare_event_pipeline = [&out](scheduler::IngestionContext& ctx, const records::IngestionOptions& options,
                                          const std::string& path, double length,
                                          const records::SceneMapRouteDiagnostics& route) -> Status {
      out.scan_modes.emplace_back(rare_event_scan_mode_text(route));
      return run_static_rare_event_pipeline(ctx, options, path, length, route);
    };
    Status ran = run_moment_prescan_inner(*job.context, job.context->options, services);
    EXPECT_TRUE(ran) << ran.error().message();
    auto state = job.context->outputs->visual_moment_prescan.get();
    EXPECT_TRUE(state);
    if (state) out.state = *state;
    out.candidates = job.context->visual_moment_candidates();
    out.rare_events = job.context->outputs->rare_events.snapshot();
    return out;
  }

  static std::vector<double> shot_starts(const Outcome& o) {
    std::vector<double> starts;
    for (const auto& c : o.candidates) {
      if (c.candidate_kind == "shot") starts.push_back(c.start_time);
    }
    return starts;
  }

  static void print_route(const std::string& name, const Outcome& o) {
    const auto& s = o.state;
    std::cout << fmt::format(
        "[cut truth] prescan of {}: cuts {}, mode {}, route {}, confidence {:.3f}, motion {:.3f}, cut density "
        "{:.3f}, variance {:.3f}, stability {:.3f}, shots at {}, rare-event scan {}\n",
        name, s.cut_count, s.video_mode ? records::json_text(*s.video_mode) : "-",
        s.route_kind ? records::json_text(*s.route_kind) : "-", s.route_confidence.value_or(-1),
        s.motion_distribution.value_or(-1), s.cut_density.value_or(-1), s.global_variance.value_or(-1),
        s.camera_stability.value_or(-1), print(shot_starts(o)), fmt::join(o.scan_modes, ","));
  }
};

TEST_F(PrescanRouteTest, AFixedCameraRoutesToTheRareEventFinderUnforced) {
  const Outcome o = run_prescan(Clips::get().fixed_camera(true), kStaticDuration);
  print_route("the fixed camera", o);
  EXPECT_EQ(o.state.cut_count, 0);
  EXPECT_THAT(shot_starts(o), ::testing::IsEmpty());
  EXPECT_EQ(o.state.video_mode, records::VideoMode::kStaticLongTake);
  EXPECT_EQ(o.state.route_kind, records::SceneMapRouteKind::kRareEventFinder);
  EXPECT_THAT(o.scan_modes, ::testing::ElementsAre("static_experimental")) << "not forced";
  ASSERT_FALSE(o.rare_events.empty());
  for (const auto& e : o.rare_events) {
    std::cout << fmt::format("[cut truth] rare event {:.2f}..{:.2f} s, peak {:.2f} s\n", e.start_time, e.end_time,
                             e.peak_time);
    EXPECT_GE(e.start_time, kCrossingStart - 0.5) << "nothing happens before the square enters";
    EXPECT_LE(e.end_time, kCrossingEnd + 0.5) << "nothing happens after it has left";
    EXPECT_GE(e.peak_time, kCrossingStart);
    EXPECT_LE(e.peak_time, kCrossingEnd);
  }
  EXPECT_NEAR(o.rare_events.front().start_time, kCrossingStart, 0.6);
  EXPECT_NEAR(o.rare_events.back().end_time, kCrossingEnd, 0.6);
}

TEST_F(PrescanRouteTest, AnEditedClipKeepsTheSceneMap) {
  const Outcome o = run_prescan(Clips::get().edited(Encoding::kFixed2s, true), kEditedDuration);
  print_route("the edited clip", o);
  EXPECT_GE(o.state.cut_count, 3);
  EXPECT_LE(o.state.cut_count, 6);
  EXPECT_NE(o.state.video_mode, records::VideoMode::kStaticLongTake);
  EXPECT_EQ(o.state.route_kind, records::SceneMapRouteKind::kSceneMap);
  EXPECT_THAT(o.scan_modes, ::testing::ElementsAre("static_experimental_forced"));
  // A shot starts at the video's start or in the neighbourhood of a cut
  // (a candidate opens one sample window, at most 1 s, before its samples).
  std::vector<double> starts_or_cuts = kEditedCuts;
  starts_or_cuts.push_back(0.0);
  for (double start : shot_starts(o)) {
    EXPECT_TRUE(std::any_of(starts_or_cuts.begin(), starts_or_cuts.end(),
                            [&](double t) { return std::fabs(start - t) <= 1.0; }))
        << start;
  }
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
