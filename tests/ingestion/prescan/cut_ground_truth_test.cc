// Compressed-domain cut candidates and the prescan's route against clips
// whose truth is known, made with the bundle's ffmpeg: five shots with hard
// cuts encoded with keyframes at the cuts, on 1 s and 2 s fixed keyframe
// cadences (cuts off keyframes), each also re-encoded as the run's proxy is;
// and a fixed noisy camera that a red square crosses from 8 s to 11 s; and
// a wide set of fixed cameras, screen recordings, animation and edited
// clips, and clips made of real photographs (dark night cameras, handheld
// takes, edits with cuts late in the proxy's GOPs, flashes, fades and
// dissolves; below). Recall and precision of the candidates are printed for
// every clip and per kind.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <iostream>
#include <map>
#include <thread>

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
// The five shots add up: 3.2 + 2.6 + 3.4 + 3.0 + 2.8 = 15.0 s. AnEditedClipKeepsTheSceneMap passes
// this to run_prescan as the video's duration, so it has to change together with the shot lengths
// in make_edited.
constexpr double kEditedDuration = 15.0;
// Equals the d=20 of both inputs in make_fixed_camera; run_prescan takes the duration from here
// and does not measure the file.
constexpr double kStaticDuration = 20.0;
// The start and end of the crossing repeat the 8 and 11 written into the overlay expression of
// make_fixed_camera. The rare-event bounds are checked against these constants, so the two places
// must agree.
constexpr double kCrossingStart = 8.0;
constexpr double kCrossingEnd = 11.0;
// A proxy frame lasts 1/24 s; the proxy's encoder put its keyframe up to
// 0.18 s after a cut in measurements.
constexpr double kMatchSeconds = 0.25;

// How the keyframes of an edited clip lie relative to its cuts. The value is part of the cache key
// in Clips, and its number is part of the file name: the 1 s source is edited-1.mp4 and its proxy
// edited-1-proxy.mp4.
enum class Encoding { kKeyframesAtCuts, kFixed1s, kFixed2s };

std::string encoding_name(Encoding e) {
  switch (e) {
    case Encoding::kKeyframesAtCuts: return "keyframes at cuts";
    case Encoding::kFixed1s: return "fixed 1 s cadence";
    case Encoding::kFixed2s: return "fixed 2 s cadence";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point here when one is added.
  return "";
}

// Encoder options only. Callers append them after the inputs and filters and before the output
// path, because ffmpeg applies output options to the next output file named.
std::vector<std::string> encoder_args(Encoding e) {
  switch (e) {
    // x264 places the keyframes itself here, with its scene-change detection left on.
    case Encoding::kKeyframesAtCuts: return {"-c:v", "libx264", "-preset", "veryfast"};
    case Encoding::kFixed1s:
      // At the clips' 25 fps, keyint = min-keyint = 25 with scenecut off puts a keyframe on every
      // 25th frame and nowhere else. The first cut at 3.2 s is frame 80, between the keyframes 75
      // and 100.
      return {"-c:v", "libx264", "-preset", "veryfast", "-x264-params", "keyint=25:min-keyint=25:scenecut=0"};
    case Encoding::kFixed2s:
      // The same with 50 frames: the cut at frame 80 lies between the keyframes 50 and 100, so no
      // keyframe marks it.
      return {"-c:v", "libx264", "-preset", "veryfast", "-x264-params", "keyint=50:min-keyint=50:scenecut=0"};
  }
  return {};
}

// Clips made once per program in a folder removed at exit.
class Clips {
 public:
  // Built on the first call, which comes from inside a test body, and destroyed at program exit
  // together with its folder. Tests that ask for the same clip share one encode.
  static Clips& get() {
    static Clips clips;
    return clips;
  }

  // The lambda runs only when the (encoding, proxy) pair is not cached yet. The returned reference
  // points into a std::map node, and later insertions do not move it.
  const fs::path& edited(Encoding e, bool proxy) {
    return made(edited_, {e, proxy}, [&] { return make_edited(e, proxy); });
  }
  const fs::path& fixed_camera(bool proxy) {
    return made(fixed_camera_, proxy, [&] { return make_fixed_camera(proxy); });
  }

 private:
  // Looks the key up and, on a miss, makes the clip first and inserts its path afterwards. For a
  // proxy, make() comes back through edited() or fixed_camera() and inserts the source clip into
  // this same map before the outer emplace. That works because std::map insertions invalidate
  // neither iterators nor references; a vector or a hash map would not promise both.
  template <typename Key, typename Make>
  const fs::path& made(std::map<Key, fs::path>& cache, const Key& key, Make make) {
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.emplace(key, make()).first;
    return found->second;
  }

  // Joins five generated sources into one clip with cuts at 3.2, 5.8, 9.2 and 12.2 s, the values
  // of kEditedCuts. Two inputs end by their own d= option; the mandelbrot, life and cellauto
  // inputs are cut to length by trim in the graph. A changed length or order here needs the same
  // change in kEditedCuts and kEditedDuration.
  fs::path make_edited(Encoding e, bool proxy) {
    const fs::path out = dir_.path() / fmt::format("edited-{}{}.mp4", static_cast<int>(e), proxy ? "-proxy" : "");
    // A proxy is made from the source clip of the same encoding, which this call encodes if it has
    // not been made yet. The nested call passes false, so the recursion is one level deep.
    if (proxy) return make_proxy(edited(e, false), out);
    // Common size and rate of all inputs. The concat filter needs segments of equal size, and the
    // frame counts in encoder_args assume 25 fps.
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
    // The output path comes last, after the options that apply to it.
    args.insert(args.end(), {"-pix_fmt", "yuv420p", out.string()});
    testing::run_ffmpeg(args);
    return out;
  }

  // The square is 40 px wide and its x is (t-8)/3*360-40. At 8 s that is -40, just left of the 320
  // px picture, and at 11 s it is 320, just right of it. Outside those seconds it waits at -200,
  // out of view. The noise is added after the overlay, so the square carries it as well.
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

  // Hands the output path back so that the callers can return the encode in one expression. The
  // encode itself sits in a void function because ASSERT_TRUE leaves with a plain return, which
  // does not compile in a function that returns a path.
  fs::path make_proxy(const fs::path& source, const fs::path& out) {
    make_proxy_of(source, out);
    return out;
  }

 public:
  // The run's proxy encode of `source`, with the proxy step's own arguments
  // (capped at the clips' 360 lines).
  static void make_proxy_of(const fs::path& source, const fs::path& out) {
    // Asks for the height of the first video stream alone. With csv=p=0 the section name is left
    // out, so the output is the bare number and std::stoul can read it, stopping at the line end.
    platform::process::Command probe("/usr/bin/ffprobe");
    probe.args({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height", "-of", "csv=p=0",
                source.string()});
    auto probed = probe.run();
    // An ffprobe that did not run or did not succeed ends the function here, before its output
    // would be parsed as a number.
    ASSERT_TRUE(probed && probed->status.success());
    const auto height = static_cast<std::uint64_t>(std::stoul(probed->stdout_data));
    // The cap takes the height just read from the source, so a 180-line clip and a 360-line clip
    // each get settings that fit them.
    const auto settings = steps::cap_proxy_height_to_source(steps::proxy_encode_settings(std::nullopt), height);
    auto args = steps::proxy_retry_args(steps::proxy_base_args(source.string(), settings), out.string());
    // The progress report goes nowhere here.
    auto progress = std::find(args.begin(), args.end(), "-progress");
    // Removes two elements, the flag and the value behind it. Erasing the flag alone would leave
    // its value in the list as a stray argument. The end() check covers argument lists that have
    // no such flag.
    if (progress != args.end()) args.erase(progress, progress + 2);
    testing::run_ffmpeg(args);
  }

 private:

  // Holds every clip of this class; the two maps below store only paths into it.
  zarvo::testing::TempDir dir_{"zarvo-cut-truth"};
  std::map<std::pair<Encoding, bool>, fs::path> edited_;
  std::map<bool, fs::path> fixed_camera_;
};

// The two numerators count different things: `found` counts true cuts and `correct` counts
// candidates. Two candidates beside one cut add 1 to `found` and 2 to `correct`, so doubled
// sightings neither raise the recall nor lower the precision.
struct Score {
  std::size_t found = 0;    // true cuts with a candidate near
  std::size_t correct = 0;  // candidates near a true cut
  std::size_t candidates = 0;
  // A clip without true cuts has recall 1, which also avoids a division by zero. Such clips need a
  // check on the number of candidates instead.
  double recall(std::size_t truths) const { return truths == 0 ? 1.0 : static_cast<double>(found) / truths; }
  // No candidates at all means precision 1, so a reading that finds nothing is caught by its
  // recall and not here.
  double precision() const { return candidates == 0 ? 1.0 : static_cast<double>(correct) / candidates; }
};

// Matches by distance alone, without pairing candidates to cuts. With truth {3.2, 5.8} and
// candidates {3.1, 3.3, 7.0}, found is 1 and correct is 2 of 3: recall 0.50, precision 0.67.
Score score(const std::vector<double>& candidates, const std::vector<double>& truth) {
  // Used in both directions: a true cut against the candidates, then a candidate against the true
  // cuts.
  auto near = [](double t, const std::vector<double>& list) {
    return std::any_of(list.begin(), list.end(), [&](double u) { return std::fabs(t - u) <= kMatchSeconds; });
  };
  Score s;
  s.candidates = candidates.size();
  for (double t : truth) s.found += near(t, candidates) ? 1 : 0;
  for (double c : candidates) s.correct += near(c, truth) ? 1 : 0;
  return s;
}

// Runs the analysis with the engine's default probe, since no scripted one is passed, and returns
// the candidates' times. A failed analysis is recorded as a test failure and gives an empty list,
// so a caller that expects no candidates still ends up in a failed test.
std::vector<double> cut_times(const fs::path& clip) {
  PolicEngine engine(false, 0.35f, 0.85f);
  auto cuts = engine.analyze_compressed_domain(clip.string());
  EXPECT_TRUE(cuts) << cuts.error().message();
  std::vector<double> times;
  // EXPECT_TRUE does not leave the function, so the result has to be tested again before it is
  // dereferenced.
  if (cuts) {
    for (const auto& c : *cuts) times.push_back(c.timestamp_seconds);
  }
  // The score does not depend on the order; sorting makes the printed lists read in clip order.
  std::sort(times.begin(), times.end());
  return times;
}

// Two decimals per time, as in [3.20, 5.80], and [] for an empty list.
std::string print(const std::vector<double>& times) {
  std::vector<std::string> parts;
  for (double t : times) parts.push_back(fmt::format("{:.2f}", t));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// GoogleTest builds a new fixture object for each test, so tools_ exists for the whole of a test
// body. The clip singletons are first asked for inside the bodies and therefore run ffmpeg while
// it exists.
class CutGroundTruthTest : public ::testing::Test {
 protected:
  testing::BundleTools tools_;
};

// Reads the edited clip in three encodings, each as source and as proxy, and compares the
// candidates with kEditedCuts. A minimum of 1.0 for both figures means that all four cuts are
// found and that no candidate lies farther than kMatchSeconds from one.
TEST_F(CutGroundTruthTest, CandidatesOfEditedClips) {
  struct Case {
    Encoding encoding;
    bool proxy;
    double min_recall;
    double min_precision;
  };
  // The pictures decide, whatever the encoder did with its keyframes.
  const Case cases[] = {
      {Encoding::kKeyframesAtCuts, false, 1.0, 1.0}, {Encoding::kFixed1s, false, 1.0, 1.0},
      {Encoding::kFixed2s, false, 1.0, 1.0},         {Encoding::kKeyframesAtCuts, true, 1.0, 1.0},
      {Encoding::kFixed1s, true, 1.0, 1.0},          {Encoding::kFixed2s, true, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    const std::string name = encoding_name(c.encoding) + (c.proxy ? ", proxy" : ", source");
    SCOPED_TRACE(name);
    // The proxy is judged by the same cut times as its source; the re-encode may shift a cut, and
    // kMatchSeconds leaves room for that.
    const auto times = cut_times(Clips::get().edited(c.encoding, c.proxy));
    const Score s = score(times, kEditedCuts);
    // Printed before the checks, so that the figures are in the log for passing and failing
    // encodings alike.
    std::cout << fmt::format("[cut truth] {}: recall {}/{} = {:.2f}, precision {}/{} = {:.2f}, candidates {}\n",
                             name, s.found, kEditedCuts.size(), s.recall(kEditedCuts.size()), s.correct,
                             s.candidates, s.precision(), print(times));
    EXPECT_GE(s.recall(kEditedCuts.size()), c.min_recall) << print(times);
    EXPECT_GE(s.precision(), c.min_precision) << print(times);
  }
}

// The crossing square changes part of the picture for three seconds, which must not be taken for a
// cut in either reading.
TEST_F(CutGroundTruthTest, AFixedCameraHasNoCutCandidates) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "proxy" : "source");
    const auto times = cut_times(Clips::get().fixed_camera(proxy));
    std::cout << fmt::format("[cut truth] fixed camera, {}: candidates {} (no cut in the clip)\n",
                             proxy ? "proxy" : "source", print(times));
    EXPECT_THAT(times, ::testing::IsEmpty());
  }
}

// A wide set of generated clips, each read directly and through the run's
// proxy: fixed cameras (clean and noisy pictures, objects crossing, 10 to
// 60 fps, 5 s to 10 min, x264's own keyframes and a camera's 2 s cadence),
// screen-recording-like and animation-like pictures, and edited clips
// (cuts on and off keyframes, fixed cameras cut together, a 5-minute clip
// of 30 shots). Recall and precision of the candidates are printed per clip
// and per kind of clip.
namespace wide {

// Across the picture red rises from 60 towards 200 and blue from 90 towards 210; downwards green
// falls from 170 towards 110. The formulas scale with W and H, so the view is the same at any clip
// size.
const std::string kGradient = "geq=r='60+X*140/W':g='170-Y*60/H':b='90+X*120/W'";
// Here red falls downwards from 200 towards 100 while green and blue rise across, so a join
// between the two gradients is a change of picture and not only of noise.
const std::string kOtherGradient = "geq=r='200-Y*100/H':g='80+X*60/W':b='40+X*40/W'";

// Translates a short name into x264 options. The frame rate must be the clip's own, because a
// cadence in seconds becomes a number of frames here.
std::vector<std::string> encoder(const std::string& kind, int fps) {
  if (kind == "x264") return {"-c:v", "libx264", "-preset", "veryfast"};
  if (kind == "ultrafast") return {"-c:v", "libx264", "-preset", "ultrafast"};
  // A surveillance camera: a keyframe every 2 s and none at scene changes.
  const int every = kind == "2s" ? 2 * fps : kind == "1s" ? fps : 5 * fps;
  return {"-c:v", "libx264", "-preset", kind == "5s" ? "ultrafast" : "veryfast", "-x264-params",
          fmt::format("keyint={0}:min-keyint={0}:scenecut=0", every)};
}

// Seconds from the clip's start at which a square enters from the left and at which it has left on
// the right.
struct Crossing {
  double start;
  double end;
};

// A still gradient (with seeded temporal noise of strength `noise`, 0 for
// none) that red squares cross from left to right.
std::vector<std::string> fixed_camera(int width, int height, int fps, double seconds, int noise,
                                      const std::vector<Crossing>& crossings, int square,
                                      const std::string& background = kGradient) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   fmt::format("color=c=gray:s={}x{}:r={}:d={}", width, height, fps, seconds)};
  // With no crossings the graph goes from [bg] straight to the final step; otherwise each overlay
  // reads the label the one before wrote, and `last` names the newest.
  std::string graph = fmt::format("[0]{}[bg]", background);
  std::string last = "bg";
  // Input 0 is the background, so crossing i uses input i + 1 and writes the label o(i + 1). Every
  // crossing adds its own square, so several can be listed for one clip.
  for (std::size_t i = 0; i < crossings.size(); ++i) {
    const auto& c = crossings[i];
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             fmt::format("color=c=red:s={0}x{0}:r={1}:d={2}", square, fps, seconds)});
    // The travel is the picture's width plus the square's. For 320 px, a 40 px square and the
    // crossing 8 to 11 s, x is (t-8)/3*360-40: from -40, fully outside on the left, to 320, fully
    // outside on the right. At other times -400 hides it, which is enough for the widest square
    // used, 160 px.
    graph += fmt::format(";[{0}][{1}]overlay=x='if(between(t,{2},{3}),(t-{2})/{4}*{5}-{6},-400)':y={7}[o{1}]",
                         last, i + 1, c.start, c.end, c.end - c.start, width + square, square,
                         height / 2 - square / 2);
    last = fmt::format("o{}", i + 1);
  }
  // Noise follows the overlays, so it covers the squares as well as the background. A strength of
  // 0 leaves the filter out altogether instead of running it with no effect.
  graph += fmt::format(";[{}]{}format=yuv420p[v]", last,
                       noise > 0 ? fmt::format("noise=alls={}:allf=t:all_seed=7,", noise) : "");
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
  return args;
}

// A desktop with a window whose text grows and a pointer that wanders.
std::vector<std::string> screen_recording(int width, int height, int fps, double seconds) {
  // All positions derive from the clip's size. At 640x360 the window starts at (64, 36), is 512 by
  // 288 with a 30 px title bar, and the text is 18 px high with its lines at y = 81 and 106.
  const int x = width / 10;
  const int y = height / 10;
  const int size = height / 20;
  // The first line of text appears at 1 s and a counter at 2 s, which changes four times a second.
  // The pointer's position wraps by mod, so at 640 px it jumps back about every 8.6 s (320 px at
  // 37 px/s). None of these is a cut. In the format string doubled braces give single ones, and
  // the backslashes keep colons and commas inside an expression from ending the filter option.
  return {"-f", "lavfi", "-i", fmt::format("color=c=0x2b5797:s={}x{}:r={}:d={}", width, height, fps, seconds),
          "-vf",
          fmt::format("drawbox=x={0}:y={1}:w={2}:h={3}:c=white:t=fill,"
                      "drawbox=x={0}:y={1}:w={2}:h={4}:c=0xdddddd:t=fill,"
                      "drawtext=font=Sans:fontsize={5}:x={6}:y={7}:fontcolor=black:"
                      "text='The quick brown fox jumps over the lazy dog':enable='gte(t,1)',"
                      "drawtext=font=Sans:fontsize={5}:x={6}:y={8}:fontcolor=black:"
                      "text='line %{{eif\\:floor(t*4)\\:d}}':enable='gte(t,2)',"
                      "drawbox=x='{9}+mod(t*37\\,{10})':y='{11}+mod(t*23\\,{11})':w=6:h=10:c=black:t=fill,"
                      "format=yuv420p",
                      x, y, width * 8 / 10, height * 8 / 10, height / 12, size, x + 6, y + height / 8,
                      y + height / 8 + height / 14, width / 5, width / 2, height / 3)};
}

// Flat-coloured shapes moving over a flat sky and ground.
std::vector<std::string> animation(int width, int height, int fps, double seconds) {
  // The yellow box swings on sine and cosine around the middle. The green bar runs at 60 px/s and
  // wraps at the picture's width, so it vanishes on the right and reappears on the left, after
  // about 10.7 s at 640 px and 5.3 s at 320 px. These jumps of one object must not be read as
  // cuts.
  return {"-f", "lavfi", "-i", fmt::format("color=c=0x88ccff:s={}x{}:r={}:d={}", width, height, fps, seconds),
          "-vf",
          fmt::format("drawbox=x='{0}+{1}*sin(t*1.3)-20':y='{2}+{3}*cos(t*1.7)-20':w=40:h=40:c=0xffcc00:t=fill,"
                      "drawbox=x='mod(t*60\\,{4})':y={5}:w=60:h=20:c=0x33aa33:t=fill,"
                      "drawbox=x=0:y={6}:w={4}:h={7}:c=0x664422:t=fill,format=yuv420p",
                      width / 2, width / 3, height / 2, height / 4, width, height * 3 / 4, height * 7 / 8,
                      height / 8)};
}

// One shot of a generated edit. The size and rate are filled in by shots_clip, so the same shot
// can be used at several sizes and frame rates.
struct Shot {
  std::string source;  // a lavfi source; "{size}" marks where size and rate go
  double seconds;
};

// A still gradient camera as a shot source.
std::string camera_shot(const std::string& background, int noise) {
  // Plain string joining keeps the {size} marker as it is for shots_clip to replace. The marker
  // must stand in the color source, before the first comma: options appended at the end would
  // reach the last filter of the chain instead of the source.
  return "color=c=gray:{size}," + background +
         (noise > 0 ? fmt::format(",noise=alls={}:allf=t:all_seed=3", noise) : "");
}

// Makes one input per shot, cut to its length, and joins them in order. The joins() function
// derives the true cut times from the same list of shots.
std::vector<std::string> shots_clip(int width, int height, int fps, const std::vector<Shot>& shots) {
  std::vector<std::string> args;
  std::string inputs;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const std::string size = fmt::format("size={}x{}:rate={}", width, height, fps);
    std::string source = shots[i].source;
    // The 6 is the length of "{size}"; the replacement goes in where the marker stood.
    if (const auto at = source.find("{size}"); at != std::string::npos) {
      source.replace(at, 6, size);
    } else {
      // Without a marker the options go at the end, with the separator the source still needs:
      // "testsrc2" becomes "testsrc2=size=320x180:rate=25", while "life=mold=10..." already has
      // options and gets a colon.
      source += (source.find('=') == std::string::npos ? "=" : ":") + size;
    }
    // The length is given in frames, rounded to the nearest: 3.2 s at 25 fps ends after frame
    // count 80 and 10/3 s at 24 fps also after 80. The sources may be endless, so this trim is
    // what ends a shot, and setpts restarts its clock for the concat.
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             fmt::format("{},trim=end_frame={},setpts=PTS-STARTPTS", source,
                                         std::lround(shots[i].seconds * fps))});
    inputs += fmt::format("[{}:v]", i);
  }
  args.insert(args.end(), {"-filter_complex",
                           fmt::format("{}concat=n={}:v=1:a=0,setsar=1,format=yuv420p[v]", inputs, shots.size()),
                           "-map", "[v]"});
  return args;
}

// Running sum of the shot lengths without the last, since the end of the clip is no cut: {4, 3, 5,
// 4} gives 4, 7 and 12. Writing the condition as i + 1 < size also keeps an empty list from
// wrapping around below zero.
std::vector<double> joins(const std::vector<Shot>& shots) {
  std::vector<double> out;
  double t = 0;
  for (std::size_t i = 0; i + 1 < shots.size(); ++i) {
    t += shots[i].seconds;
    out.push_back(t);
  }
  return out;
}

// One generated clip with its ffmpeg arguments and its truth. An empty `truth` marks a clip
// without cuts, and the test then applies the *_false limits; otherwise it applies the recall and
// precision limits.
struct Spec {
  std::string name;
  std::string kind;
  std::vector<std::string> args;  // inputs and filters, then the encoder
  std::vector<double> truth;
  // What each reading must reach: the candidates of a clip without cuts
  // allowed beside none, or the recall and precision of one with cuts.
  std::size_t source_false = 0, proxy_false = 0;
  // The helper spec() does not set these, so the clips listed in specs() are all held to the
  // defaults: full recall and precision, or no candidate at all. A clip that needs a looser limit
  // has to be given it explicitly.
  double source_recall = 1, source_precision = 1, proxy_recall = 1, proxy_precision = 1;
};

// Takes the picture arguments by value and appends the encoder options to that copy, which keeps
// them behind the inputs and filters as ffmpeg expects. `args` lacks the output path;
// WideClips::make adds it.
Spec spec(std::string name, std::string kind, std::vector<std::string> picture, const std::vector<std::string>& enc,
          std::vector<double> truth = {}) {
  picture.insert(picture.end(), enc.begin(), enc.end());
  return Spec{.name = std::move(name), .kind = std::move(kind), .args = std::move(picture), .truth = std::move(truth)};
}

// Lists the clips in a fixed order, and the index in this list is what ties a Spec to its files in
// WideClips. The frame rate appears twice in each entry, once for the picture and once for the
// encoder, and both must be the same for a cadence in seconds to come out right.
std::vector<Spec> specs() {
  std::vector<Spec> out;
  // Fixed cameras.
  out.push_back(spec("noisy, square, 25 fps, 2 s keyframes, 20 s", "fixed camera, noisy",
                     fixed_camera(320, 180, 25, 20, 12, {{8, 11}}, 40), encoder("2s", 25)));
  out.push_back(spec("mild noise, 60x60 square, 25 fps, 30 s", "fixed camera, noisy",
                     fixed_camera(640, 360, 25, 30, 5, {{12, 16}}, 60), encoder("x264", 25)));
  out.push_back(spec("mild noise, 160x160 square, 25 fps, 30 s", "fixed camera, noisy",
                     fixed_camera(640, 360, 25, 30, 5, {{10, 14}}, 160), encoder("x264", 25)));
  out.push_back(spec("mild noise, box, 10 fps, 20 s", "fixed camera, noisy",
                     fixed_camera(640, 360, 10, 20, 5, {{8, 11}}, 60), encoder("x264", 10)));
  // An empty list of crossings leaves noise as the only change between frames; the square's size
  // is then unused.
  out.push_back(spec("noisy still, 60 fps, 10 s", "fixed camera, noisy", fixed_camera(320, 180, 60, 10, 12, {}, 40),
                     encoder("x264", 60)));
  out.push_back(spec("heavy noise, square, 30 fps, 15 s", "fixed camera, noisy",
                     fixed_camera(320, 180, 30, 15, 25, {{5, 8}}, 40), encoder("x264", 30)));
  out.push_back(spec("mild noise, square, 24 fps, 5 s", "fixed camera, noisy",
                     fixed_camera(320, 180, 24, 5, 5, {{1.5, 3.5}}, 40), encoder("x264", 24)));
  out.push_back(spec("faint noise, three squares, 24 fps, 2 min", "fixed camera, noisy",
                     fixed_camera(320, 180, 24, 120, 3, {{20, 24}, {70, 73}, {100, 106}}, 40), encoder("x264", 24)));
  // At 10 fps this is 6000 frames, with four crossings spread over the ten minutes. It shows
  // whether stray candidates pile up over a long take.
  out.push_back(spec("mild noise, four squares, 10 fps, 10 min", "fixed camera, 10 min",
                     fixed_camera(320, 180, 10, 600, 5, {{60, 64}, {200, 203}, {420, 426}, {590, 594}}, 40),
                     encoder("ultrafast", 10)));
  out.push_back(spec("clean still, 25 fps, 20 s", "fixed camera, clean", fixed_camera(640, 360, 25, 20, 0, {}, 60),
                     encoder("x264", 25)));
  // Nothing changes in the picture, yet a keyframe comes every 50 frames. Each codes the same view
  // again, so none may become a candidate.
  out.push_back(spec("clean still, 25 fps, 2 s keyframes, 20 s", "fixed camera, clean",
                     fixed_camera(640, 360, 25, 20, 0, {}, 60), encoder("2s", 25)));
  out.push_back(spec("clean, square, 30 fps, 30 s", "fixed camera, clean",
                     fixed_camera(640, 360, 30, 30, 0, {{10, 14}}, 60), encoder("x264", 30)));
  out.push_back(spec("clean, square, 60 fps, 5 s", "fixed camera, clean",
                     fixed_camera(640, 360, 60, 5, 0, {{1, 3}}, 60), encoder("x264", 60)));
  out.push_back(spec("clean, square, 25 fps, 5 s keyframes, 30 s", "fixed camera, clean",
                     fixed_camera(640, 360, 25, 30, 0, {{10, 14}}, 60, kOtherGradient), encoder("5s", 25)));
  out.push_back(spec("screen, 30 fps, 60 s", "screen recording", screen_recording(640, 360, 30, 60),
                     encoder("x264", 30)));
  out.push_back(spec("screen, 10 fps, 30 s", "screen recording", screen_recording(640, 360, 10, 30),
                     encoder("x264", 10)));
  out.push_back(spec("screen, 60 fps, 20 s", "screen recording", screen_recording(640, 360, 60, 20),
                     encoder("ultrafast", 60)));
  out.push_back(spec("animation, 24 fps, 30 s", "animation", animation(640, 360, 24, 30), encoder("x264", 24)));
  out.push_back(spec("animation, 30 fps, 10 s", "animation", animation(320, 180, 30, 10), encoder("x264", 30)));

  // Edited clips.
  const std::vector<Shot> five = {
      {"testsrc2", 3.2},
      {"mandelbrot", 2.6},
      {"life=mold=10:ratio=0.3:seed=1:death_color=#336699:life_color=#ffcc00", 3.4},
      {"smptebars", 3.0},
      {"cellauto=rule=110:seed=1", 2.8}};
  const std::vector<Shot> four = {{"testsrc2", 4}, {"smptebars", 3}, {"mandelbrot", 5}, {"rgbtestsrc", 4}};
  // The shots passed in give both the picture and the truth, so an edited entry needs no cut times
  // of its own.
  auto edited = [&](std::string name, std::string kind, int w, int h, int fps, const std::vector<Shot>& shots,
                    std::vector<std::string> enc) {
    out.push_back(spec(std::move(name), std::move(kind), shots_clip(w, h, fps, shots), enc, joins(shots)));
  };
  edited("five shots, x264", "edited, keyframes at cuts", 320, 180, 25, five, encoder("x264", 25));
  edited("five shots, 60 fps", "edited, keyframes at cuts", 320, 180, 60, five, encoder("x264", 60));
  edited("five shots, 10 fps", "edited, keyframes at cuts", 320, 180, 10, five, encoder("x264", 10));
  // The forced times are the joins of `four`: 4, 4 + 3 = 7 and 7 + 5 = 12 s. They are written by
  // hand and must follow a change in those shots.
  edited("four shots, keyframes forced at the cuts", "edited, keyframes at cuts", 640, 360, 25, four,
         {"-c:v", "libx264", "-preset", "ultrafast", "-force_key_frames", "4,7,12"});
  edited("five shots, 1 s keyframes", "edited, fixed cadence", 320, 180, 25, five, encoder("1s", 25));
  edited("five shots, 2 s keyframes", "edited, fixed cadence", 320, 180, 25, five, encoder("2s", 25));
  // Keyframes fall at 0, 5, 10 and 15 s and the cuts at 4, 7 and 12 s, so no cut has a keyframe of
  // its own.
  edited("four shots, 5 s keyframes", "edited, fixed cadence", 640, 360, 25, four, encoder("5s", 25));
  // The thirds of a second are whole frames at 24 fps: 10/3 s is 80 frames and 11/3 s is 88. The
  // cuts come at 3.33, 7.33 and 11 s, so with keyframes every second the first two lie off the
  // cadence and the third exactly on a keyframe.
  const std::vector<Shot> thirds = {
      {"testsrc2", 10.0 / 3}, {"smptebars", 4}, {"mandelbrot", 11.0 / 3}, {"rgbtestsrc", 4}};
  edited("four shots, 24 fps, 1 s keyframes", "edited, fixed cadence", 640, 360, 24, thirds, encoder("1s", 24));
  // Still views differ from one another only by gradient and noise strength, with one moving test
  // picture among them. The five cuts come at 7.3, 17.2, 27.4, 31.8 and 35.5 s.
  const std::vector<Shot> cameras = {{camera_shot(kGradient, 5), 7.3},      {camera_shot(kOtherGradient, 5), 9.9},
                                     {camera_shot(kGradient, 0), 10.2},     {camera_shot(kOtherGradient, 0), 4.4},
                                     {"testsrc2", 3.7},                     {camera_shot(kGradient, 12), 6.0}};
  edited("six fixed cameras, x264", "edited, fixed cameras cut together", 320, 180, 25, cameras, encoder("x264", 25));
  edited("six fixed cameras, 2 s keyframes", "edited, fixed cameras cut together", 320, 180, 25, cameras,
         encoder("2s", 25));
  // 30 shots of 2.3 to 24.6 s, several close to the proxy's 250-frame limit.
  const std::vector<std::string> sources = {"testsrc2",   "smptebars", "mandelbrot", "rgbtestsrc",
                                            "cellauto=rule=30:seed=2", "life=mold=5:seed=3",
                                            camera_shot(kGradient, 5), camera_shot(kOtherGradient, 0)};
  const double lengths[] = {9.7, 4.1, 17.3, 9.4, 8.8, 3.3, 10.3, 2.3, 24.6, 12.9, 6.7, 10.1, 9.7, 3.3, 2.3,
                            6.7, 4.1, 10.1, 2.3, 4.1, 9.4, 12.9, 9.7, 10.3, 17.3, 4.1, 9.4, 9.7, 6.7, 10.3};
  std::vector<Shot> long_clip;
  // The eight sources are reused in turn, so shot 8 shows what shot 0 did. Neighbouring shots
  // always take different sources, which makes every join a change of picture.
  for (std::size_t i = 0; i < std::size(lengths); ++i) long_clip.push_back({sources[i % sources.size()], lengths[i]});
  edited("30 shots, 5 min", "edited, long", 320, 180, 25, long_clip, encoder("ultrafast", 25));
  return out;
}

struct Reading {
  Score score;
  std::vector<double> times;
};

// Encodes the whole list on first use and keeps it until the program ends. Specs, sources and
// proxies are parallel: one index refers to the same clip in all three.
class WideClips {
 public:
  static WideClips& get() {
    static WideClips clips;
    return clips;
  }
  const std::vector<Spec>& specs() const { return specs_; }
  const fs::path& source(std::size_t i) const { return sources_[i]; }
  const fs::path& proxy(std::size_t i) const { return proxies_[i]; }

 private:
  // Made four at a time: each ffmpeg run has two threads.
  WideClips() : specs_(wide::specs()), sources_(specs_.size()), proxies_(specs_.size()) {
    // Hands out the clip indexes. Declared outside the block below so that it outlives the threads
    // that use it.
    std::atomic<std::size_t> next{0};
    {
      // The end of this block destroys the jthreads, which joins them. The constructor therefore
      // returns only when all clips exist, and get() never hands out a half-filled set.
      std::vector<std::jthread> workers;
      for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
          // next++ yields each index to exactly one worker, and a worker stops at the first index
          // past the end. The path vectors already have their full size, so the workers write to
          // different elements and need no lock.
          for (std::size_t i = next++; i < specs_.size(); i = next++) make(i);
        });
      }
    }
  }

  void make(std::size_t i) {
    sources_[i] = dir_.path() / fmt::format("clip-{}.mp4", i);
    proxies_[i] = dir_.path() / fmt::format("clip-{}-proxy.mp4", i);
    // ffmpeg reads an option by its place: here it stands before the first -i and limits that
    // input's decoder. The second one, before the output path, limits the encoder.
    std::vector<std::string> args = {"-threads", "2"};
    args.insert(args.end(), specs_[i].args.begin(), specs_[i].args.end());
    args.insert(args.end(), {"-threads", "2", "-pix_fmt", "yuv420p", sources_[i].string()});
    testing::run_ffmpeg(args);
    // A static function, so no Clips object is created for it. It reads the finished source, which
    // is why it follows the ffmpeg run.
    Clips::make_proxy_of(sources_[i], proxies_[i]);
  }

  // The order of these members matters: they are initialised as declared, and both path vectors
  // take their size from specs_.
  zarvo::testing::TempDir dir_{"zarvo-cut-truth-wide"};
  std::vector<Spec> specs_;
  std::vector<fs::path> sources_;
  std::vector<fs::path> proxies_;
};

}  // namespace wide

// Checks every clip of the wide set twice, as source and as proxy, and sums the counts for each
// pair of kind and reading.
TEST_F(CutGroundTruthTest, CandidatesPerClipKind) {
  using wide::WideClips;
  const auto& clips = WideClips::get();
  struct Tally {
    std::size_t found = 0, truths = 0, correct = 0, candidates = 0;
  };
  std::map<std::pair<std::string, std::string>, Tally> kinds;
  for (std::size_t i = 0; i < clips.specs().size(); ++i) {
    const auto& spec = clips.specs()[i];
    for (bool proxy : {false, true}) {
      const std::string reading = proxy ? "proxy" : "source";
      SCOPED_TRACE(spec.name + ", " + reading);
      const auto times = cut_times(proxy ? clips.proxy(i) : clips.source(i));
      const Score s = score(times, spec.truth);
      std::cout << fmt::format("[cut truth] {} / {}, {}: recall {}/{} = {:.2f}, precision {}/{} = {:.2f}, "
                               "candidates {}\n",
                               spec.kind, spec.name, reading, s.found, spec.truth.size(), s.recall(spec.truth.size()),
                               s.correct, s.candidates, s.precision(), print(times));
      // Counts are added up and divided at the end, so a clip weighs by its number of cuts: 4 of 4
      // in one clip and 28 of 29 in another make 32 of 33 for the kind, not the mean of the two
      // ratios.
      Tally& t = kinds[{spec.kind, reading}];
      t.found += s.found;
      t.truths += spec.truth.size();
      t.correct += s.correct;
      t.candidates += s.candidates;
      // Without true cuts the recall is 1 by definition and says nothing, so the number of
      // candidates is checked instead.
      if (spec.truth.empty()) {
        EXPECT_LE(times.size(), proxy ? spec.proxy_false : spec.source_false) << print(times);
      } else {
        EXPECT_GE(s.recall(spec.truth.size()), proxy ? spec.proxy_recall : spec.source_recall) << print(times);
        EXPECT_GE(s.precision(), proxy ? spec.proxy_precision : spec.source_precision) << print(times);
      }
    }
  }
  // These totals are only printed; the checks are the ones per clip above.
  for (const auto& [key, t] : kinds) {
    const double recall = t.truths == 0 ? 1.0 : static_cast<double>(t.found) / t.truths;
    const double precision = t.candidates == 0 ? 1.0 : static_cast<double>(t.correct) / t.candidates;
    std::cout << fmt::format("[cut truth] kind {}, {}: recall {}/{} = {:.2f}, precision {}/{} = {:.2f}\n", key.first,
                             key.second, t.found, t.truths, recall, t.correct, t.candidates, precision);
  }
}

// Clips made of real photographs (a Debian wallpaper package's, fetched by
// scripts/setup.sh): edited clips with slow pans and zooms whose cuts fall
// anywhere in the proxy's GOPs (shots of about 10 and 20 s put them 225 to
// 251 frames after a keyframe), cuts between two crops of one photograph and
// to and from flat colours, a half-hour edit with fixed stretches, handheld
// takes, dark fixed cameras under a night camera's temporal noise, flashes,
// fades through black and dissolves. Each is read through the run's proxy;
// recall and precision are printed per clip and per kind.
namespace photo {

// An unset and an empty ZARVO_DEPS_PREFIX both fall back to the default folder. The null test has
// to come first, because getenv returns a null pointer for an unset variable.
fs::path photograph_dir() {
  const char* prefix = std::getenv("ZARVO_DEPS_PREFIX");
  return fs::path(prefix != nullptr && *prefix != '\0' ? prefix : "/opt/zarvo-deps") / "photographs" /
         "mate-backgrounds-1.26.0-1";
}

// Picks the filter in motion_filter that cuts the 320x180 view out of the 480x270 picture.
enum class Motion { kStill, kPan, kZoom, kHandheld, kJolted };
// A cut puts two shots end to end and adds an entry to Clip::cuts. The other two overlap the
// shots, shorten the clip by the overlap and add an entry to Clip::spans.
enum class Join { kCut, kDissolve, kFadeThroughBlack };

// A photograph index may exceed the number of photographs, since clip_args takes it modulo that
// number. The join of a clip's first shot is ignored, as nothing comes before it.
struct Shot {
  int photo = 0;  // index into the photographs; -1 for `source`
  double seconds = 0;
  Motion motion = Motion::kStill;
  Join join = Join::kCut;      // how this shot follows the one before
  double join_seconds = 0;     // length of a dissolve or fade
  std::string source;          // a lavfi source instead of a photograph
  std::string look;            // filters after the motion (darkening, a crop offset)
};

// The description of one clip and, in `cuts` and `spans`, its truth. Those two are not written by
// hand: clip_args works them out from the shots. Of the values of `keyframes`, "2s" gives a fixed
// two-second cadence, and any other leaves the placement to x264.
struct Clip {
  std::string name;
  std::string kind;
  int fps = 25;
  std::vector<Shot> shots;
  std::string post;  // filters over the whole clip (noise, a figure, flashes)
  std::string keyframes = "x264";
  std::vector<double> cuts;                         // hard cuts
  std::vector<std::pair<double, double>> spans;     // dissolves and fades
  bool long_take = false;                           // one shot: no candidate allowed
};

// A night camera: a photograph darkened to a tenth of its light, under
// strong temporal noise.
const std::string kNight = "eq=brightness=-0.32:contrast=0.3";
std::string night_noise(int strength) { return fmt::format("noise=alls={}:allf=t:all_seed=11", strength); }
// A dim figure crossing the view from `start` for `seconds`.
std::string figure(double start, double seconds) {
  // With start 20 and length 6 on the 320 px picture, x runs from -30 at 20 s to 320 at 26 s. The
  // box is 24 px wide, so it is out of view at both ends and neither appears nor vanishes inside
  // the picture.
  return fmt::format("drawbox=x='(t-{0})/{1}*(iw+30)-30':y=ih/3:w=24:h=70:c=0x5a5a5a:t=fill:enable='between(t,{0},{2})'",
                     start, seconds, start + seconds);
}
// A white flash of three frames from frame `n`.
std::string flash(int n) {
  // between() includes both ends, so flash(120) whitens frames 120, 121 and 122, which begin at
  // 4.8 s at 25 fps. The count runs over the whole clip, because the string is used in Clip::post.
  return fmt::format("drawbox=x=0:y=0:w=iw:h=ih:c=white:t=fill:enable='between(n,{},{})'", n, n + 2);
}

// Returns the filter for one shot. The expressions use t from 0 to `seconds`, which holds because
// clip_args gives every photograph shot its own timestamps from zero before this filter. `index`
// is the shot's place in the clip and varies the movement from shot to shot.
std::string motion_filter(Motion motion, double seconds, int fps, int index) {
  // The photographs are prepared at 480x270; the clips are 320x180.
  switch (motion) {
    // The centre of the prepared picture: (480-320)/2 = 80 and (270-180)/2 = 45.
    case Motion::kStill: return "crop=320:180:80:45";
    case Motion::kPan:
      // Shots with an even index pan from left to right at middle height, those with an odd one
      // from right to left and downwards. The view moves 160 px across over the length of the
      // shot, so neighbouring shots move in opposite directions.
      return index % 2 == 0 ? fmt::format("crop=320:180:x='(iw-ow)*t/{0}':y='(ih-oh)/2'", seconds)
                            : fmt::format("crop=320:180:x='(iw-ow)*(1-t/{0})':y='(ih-oh)*t/{0}'", seconds);
    case Motion::kZoom:
      // With d=1 each input frame gives one output frame, and `on` counts them, so the zoom grows
      // from 1 to 1.25 by the last frame. Unlike the crops, this starts from the whole 480x270
      // picture scaled down to 320x180.
      return fmt::format("zoompan=z='1+0.25*on/{0}':d=1:s=320x180:fps={1}:x='iw/2-iw/zoom/2':y='ih/2-ih/zoom/2'",
                         seconds * fps, fps);
    // At most the terms add up to 31 px across and 18 px down, so x stays within 49 to 111 of 0 to
    // 160 and y within 27 to 63 of 0 to 90. The slow term runs through half a period over the
    // shot: out and back.
    case Motion::kHandheld:
      // Smooth shake of a few pixels per frame and a slow drift.
      return fmt::format("crop=320:180:x='80+7*sin(2*PI*t*0.9+{0})+4*sin(2*PI*t*2.3)+20*sin(2*PI*t/{1})':"
                         "y='45+5*sin(2*PI*t*1.1)+3*sin(2*PI*t*2.9+{0})+10*sin(2*PI*t/{1})'",
                         index, 2 * seconds);
    // The knock term is 0 for the first 1.7 s, 8 for the next 1.7 s and so on. With it x reaches
    // at most 119 and y at least 19, so the view still stays inside the prepared picture and the
    // crop never stops at an edge.
    case Motion::kJolted:
      // The same shake, and a knock every 1.7 s that moves the view by
      // 8 px right and 8 up (two fifths of a cut judge's grid cell each way)
      // from one frame to the next, and back at the next knock.
      return fmt::format("crop=320:180:x='80+7*sin(2*PI*t*0.9+{0})+4*sin(2*PI*t*2.3)+20*sin(2*PI*t/{1})"
                         "+8*mod(floor(t/1.7),2)':"
                         "y='45+5*sin(2*PI*t*1.1)+3*sin(2*PI*t*2.9+{0})+10*sin(2*PI*t/{1})-8*mod(floor(t/1.7),2)'",
                         index, 2 * seconds);
  }
  return "";
}

// Photographs scaled and cropped once to 480x270 PNG, looped in memory.
class Photographs {
 public:
  // First reached from the check at the top of PhotographClipsPerKind, in the test's own thread.
  // By the time the encoding threads call it the pictures are ready.
  static Photographs& get() {
    static Photographs photos;
    return photos;
  }
  const std::vector<fs::path>& paths() const { return paths_; }

 private:
  Photographs() {
    std::vector<fs::path> jpegs;
    // A directory_iterator throws on a folder that does not exist. With this test a missing folder
    // gives an empty list, which the test reports with a hint.
    if (fs::is_directory(photograph_dir())) {
      for (const auto& entry : fs::directory_iterator(photograph_dir())) {
        if (entry.path().extension() == ".jpg") jpegs.push_back(entry.path());
      }
    }
    // A directory is listed in no particular order. Sorting makes an index in the clip list mean
    // the same photograph on every run.
    std::sort(jpegs.begin(), jpegs.end());
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
      const fs::path out = dir_.path() / fmt::format("photo-{}.png", i);
      // The picture is scaled until it covers 480x270 and the excess is cut off, so nothing is
      // stretched and no bars appear. A 4000x3000 photograph becomes 480x360 and loses 90 lines.
      testing::run_ffmpeg({"-i", jpegs[i].string(), "-vf",
                           "scale=480:270:force_original_aspect_ratio=increase,crop=480:270", out.string()});
      paths_.push_back(out);
    }
  }
  zarvo::testing::TempDir dir_{"zarvo-cut-truth-photos"};
  std::vector<fs::path> paths_;
};

// Builds the inputs, filter graph and encoder options of one clip, without the output path, and
// rewrites the clip's `cuts` and `spans` along the way. It is called several times for the same
// clip, so it starts by clearing both; the same shots then give the same arguments and truth each
// time. At least one photograph must exist, as indexes are taken modulo their number.
std::vector<std::string> clip_args(Clip& clip) {
  const auto& photos = Photographs::get().paths();
  std::vector<std::string> args;
  std::string graph;
  clip.cuts.clear();
  clip.spans.clear();
  // Length in seconds of everything joined so far, and so the place where the next shot begins.
  double length = 0;
  std::string chain;
  for (std::size_t i = 0; i < clip.shots.size(); ++i) {
    const Shot& shot = clip.shots[i];
    std::string head;
    if (shot.photo >= 0) {
      args.insert(args.end(), {"-i", photos[static_cast<std::size_t>(shot.photo) % photos.size()].string()});
      // A PNG decodes to a single frame. The loop filter repeats it without end, setpts numbers
      // the copies at the clip's frame rate, and the trim further down ends the shot.
      head = fmt::format("[{}:v]format=yuv420p,loop=loop=-1:size=1,setpts=N/{}/TB,", i, clip.fps);
    } else {
      // Generated sources are made at 480x270 like the prepared photographs, so the same motion
      // filters fit them. The separator depends on whether the source already has options:
      // "testsrc2" gets "=", "color=c=black" gets ":".
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               fmt::format("{}{}s=480x270:r={}", shot.source,
                                           shot.source.find('=') == std::string::npos ? "=" : ":", clip.fps)});
      head = fmt::format("[{}:v]format=yuv420p,", i);
    }
    // The look is applied to the 480x270 picture and the motion filter follows it, so a look that
    // crops has to scale back to 480x270. After the trim all shots get the same time base and
    // pixel shape, which xfade and concat require of the streams they join.
    graph += fmt::format("{}{}{},trim=end_frame={},setpts=N/{}/TB,settb=1/{},setsar=1[s{}];", head,
                         shot.look.empty() ? "" : shot.look + ",", motion_filter(shot.motion, shot.seconds, clip.fps,
                                                                                 static_cast<int>(i)),
                         std::lround(shot.seconds * clip.fps), clip.fps, clip.fps, i);
    // The first shot starts the chain; its join fields are not read.
    if (i == 0) {
      chain = "s0";
      length = shot.seconds;
      continue;
    }
    const std::string next = fmt::format("j{}", i);
    if (shot.join == Join::kCut) {
      graph += fmt::format("[{}][s{}]concat=n=2:v=1:a=0[{}];", chain, i, next);
      // The cut is recorded before the new shot's length is added: it lies where the chain ended.
      clip.cuts.push_back(length);
      length += shot.seconds;
    } else {
      // The transition takes up the last seconds of the chain. For shots of 8, 8, 8 and 6 s with
      // fades of 1 and 2 s, the first span is 7 to 8 s and the length 15; the second is 13 to 15 s
      // and the length 21. The last shot then follows by a hard cut at 21 s.
      const double offset = length - shot.join_seconds;
      graph += fmt::format("[{}][s{}]xfade=transition={}:duration={}:offset={}[{}];", chain, i,
                           shot.join == Join::kDissolve ? "fade" : "fadeblack", shot.join_seconds, offset, next);
      clip.spans.emplace_back(offset, length);
      // The overlap is counted once, so the chain grows by less than the shot's length. Leaving
      // out the subtraction would put all later cuts and spans too late.
      length += shot.seconds - shot.join_seconds;
    }
    chain = next;
  }
  // The post filters come after all joins, so their times and frame numbers refer to the whole
  // clip and not to a shot.
  graph += fmt::format("[{}]{}format=yuv420p[v]", chain, clip.post.empty() ? "" : clip.post + ",");
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-r", std::to_string(clip.fps)});
  if (clip.keyframes == "2s") {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
                             fmt::format("keyint={0}:min-keyint={0}:scenecut=0", 2 * clip.fps)});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
  }
  return args;
}

Shot photo_shot(int photo, double seconds, Motion motion = Motion::kPan) {
  Shot shot;
  shot.photo = photo;
  shot.seconds = seconds;
  shot.motion = motion;
  return shot;
}
// A shot without a photograph: the index -1 makes clip_args read `source`. The motion stays
// kStill, which takes the middle 320x180 of the generated picture.
Shot lavfi_shot(std::string source, double seconds) {
  Shot shot;
  shot.photo = -1;
  shot.seconds = seconds;
  shot.source = std::move(source);
  return shot;
}
// Leaves `keyframes` at its default and the truth empty; the night clips change the former
// afterwards, and clip_args fills the latter.
Clip clip_of(std::string name, std::string kind, int fps, std::vector<Shot> shots, std::string post = "",
             bool long_take = false) {
  Clip clip;
  clip.name = std::move(name);
  clip.kind = std::move(kind);
  clip.fps = fps;
  clip.shots = std::move(shots);
  clip.post = std::move(post);
  clip.long_take = long_take;
  return clip;
}
Shot joined(Shot shot, Join join, double seconds) {
  shot.join = join;
  shot.join_seconds = seconds;
  return shot;
}

// Describes all photograph clips and works out their truth. The position in this list identifies a
// clip in PhotoClips and in the names of its files.
std::vector<Clip> clips() {
  std::vector<Clip> out;
  // The figures come before the noise in the chain, so the noise covers them as it does the
  // background. The parameter takes any filter string, not only figure(): one clip passes a
  // brightness change instead. These clips are marked as long takes, so no candidate is allowed in
  // them.
  auto night = [&](std::string name, int fps, double seconds, std::string figures, int photo, int noise = 28) {
    Shot shot = photo_shot(photo, seconds, Motion::kStill);
    shot.look = kNight;
    std::string post = figures.empty() ? night_noise(noise) : figures + "," + night_noise(noise);
    out.push_back(clip_of(std::move(name), "fixed camera, dark, night noise", fps, {shot}, post, true));
    out.back().keyframes = "2s";
  };
  night("dark, 25 fps, 1 min", 25, 60, "", 0);
  night("dark, figure crossing, 25 fps, 1 min", 25, 60, figure(20, 6), 1);
  night("dark, 30 fps, 1 min", 30, 60, "", 2, 36);
  // Two filters joined by a comma, with the figures in view from 50 to 54 s and from 120 to 128 s.
  night("dark, figure crossing, 30 fps, 3 min", 30, 180, figure(50, 4) + "," + figure(120, 8), 3);
  night("dark, two figures, 25 fps, 10 min", 25, 600, figure(100, 5) + "," + figure(400, 9), 4);
  // The brightness swings by 0.04 either way with a period of 40 s, three times in the clip.
  // eval=frame is needed because the eq filter otherwise evaluates its expressions once at the
  // start and the swell would stand still.
  night("dark, slow gain swell, 30 fps, 2 min", 30, 120, "eq=brightness='0.04*sin(2*PI*t/40)':eval=frame", 5);

  auto edit = [&](std::string name, std::string kind, int fps, std::vector<Shot> shots, std::string post = "") {
    out.push_back(clip_of(std::move(name), std::move(kind), fps, std::move(shots), std::move(post)));
  };
  // Shots of 10 s put each cut 240 frames after the keyframe of the cut
  // before; shots of 20 s about 230 after the proxy encoder's periodic one.
  std::vector<Shot> tens, twenties;
  // Lengths go 10, 10.2 and 10.4 s in turn, which at 24 fps is 240, 245 and 250 frames. The
  // distance from one cut to the next thus varies, and every third shot zooms instead of panning.
  for (int i = 0; i < 12; ++i) tens.push_back(photo_shot(i, 10 + 0.2 * (i % 3), i % 3 == 1 ? Motion::kZoom : Motion::kPan));
  // Lengths of 19.6, 19.9 and 20.2 s in turn, with zooms and pans alternating.
  for (int i = 0; i < 10; ++i) twenties.push_back(photo_shot(i + 2, 19.6 + 0.3 * (i % 3), i % 2 ? Motion::kZoom : Motion::kPan));
  edit("12 photographs, shots of 10 s, 24 fps", "edited, cuts late in the GOP", 24, tens);
  edit("10 photographs, shots of 20 s, 25 fps", "edited, cuts late in the GOP", 25, twenties);
  edit("12 photographs, shots of 10 s, 30 fps", "edited, cuts late in the GOP", 30, tens);

  // Two crops of one photograph cut together, and to and from flat colours.
  auto crop = [](int photo, double seconds, int x, int y) {
    Shot shot = photo_shot(photo, seconds, Motion::kStill);
    // Picks a 320x180 window at (x, y) and scales it back to 480x270, the size the motion filter
    // expects. The still motion then takes the middle of that, so the view is the middle two
    // thirds of the window, about 213x120 of the prepared picture. Windows at (0, 0) and (160, 90)
    // still share a patch of about 53x30 there.
    shot.look = fmt::format("crop=320:180:{}:{},scale=480:270", x, y);
    return shot;
  };
  edit("two crops of one photograph", "edited, alike shots", 25,
       {crop(6, 6, 0, 0), crop(6, 5, 160, 90), crop(6, 7, 0, 90), crop(6, 4, 160, 0), crop(7, 6, 0, 0),
        crop(7, 6, 120, 60)});
  // Cuts fall at 5, 9, 14, 17, 21 and 25 s. They cover the ways in and out of a plain colour,
  // where one side of the cut has no texture at all.
  edit("to and from flat colours", "edited, flat colours", 25,
       {photo_shot(8, 5), lavfi_shot("color=c=0x808080", 4), photo_shot(9, 5),
        lavfi_shot("color=c=0x2040a0", 3),
        lavfi_shot("testsrc2", 4), lavfi_shot("color=c=black", 4),
        photo_shot(10, 5)});

  // Half an hour: 20 photographs of 20 to 180 s with slow pans and zooms,
  // and two 3-minute fixed stretches (a still view under noise).
  {
    // The photographs add up to 1627 s; with the two fixed stretches of 180 s the clip lasts 1987
    // s, about 33 minutes, and has 21 cuts.
    const double lengths[] = {20, 95, 180, 42, 61, 130, 25, 77, 150, 33, 110, 58, 21, 170, 66, 90, 38, 125, 52, 84};
    std::vector<Shot> shots;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
      shots.push_back(photo_shot(static_cast<int>(i), lengths[i], i % 3 == 2 ? Motion::kZoom : Motion::kPan));
      if (i == 6 || i == 13) {
        // Placed after the shots with index 6 and 13. The index i + 5 gives 11 and 18, so the
        // stretch does not repeat the index of the shot before or after it.
        Shot fixed = photo_shot(static_cast<int>(i + 5), 180, Motion::kStill);
        fixed.look = "noise=alls=10:allf=t:all_seed=5";
        shots.push_back(fixed);
      }
    }
    edit("20 photographs and two fixed stretches, 33 min", "edited, long", 25, shots);
  }

  // Handheld takes.
  out.push_back(clip_of("handheld, 30 s", "handheld long take", 30, {photo_shot(3, 30, Motion::kHandheld)}, "", true));
  out.push_back(
      clip_of("handheld, 2 min, 25 fps", "handheld long take", 25, {photo_shot(11, 120, Motion::kHandheld)}, "", true));
  // At 20 s the view is knocked eleven times, the last at 18.7 s. The whole picture shifts each
  // time, but it is still one shot and must give no candidate.
  out.push_back(clip_of("handheld, knocked every 1.7 s, 20 s, photograph 5", "handheld long take", 30,
                        {photo_shot(5, 20, Motion::kJolted)}, "", true));
  out.push_back(clip_of("handheld, knocked every 1.7 s, 20 s, photograph 9", "handheld long take", 30,
                        {photo_shot(9, 20, Motion::kJolted)}, "", true));
  // Knocks must not hide the cuts between knocked shots.
  edit("four knocked handheld shots, 60 fps", "edited, handheld", 60,
       {photo_shot(1, 9, Motion::kJolted), photo_shot(5, 11, Motion::kJolted), photo_shot(9, 8, Motion::kJolted),
        photo_shot(7, 6, Motion::kJolted)});
  edit("three handheld shots", "edited, handheld", 30,
       {photo_shot(1, 9, Motion::kHandheld), photo_shot(5, 11, Motion::kHandheld), photo_shot(9, 8, Motion::kHandheld)});

  // Flashes: three white frames, no cut.
  out.push_back(clip_of("three flashes on a panned photograph", "flashes", 25, {photo_shot(2, 20)},
                        flash(120) + "," + flash(260) + "," + flash(400), true));
  // The white frames begin at 100/30 = 3.3 s and 300/30 = 10 s, while the view keeps shaking
  // underneath.
  out.push_back(clip_of("two flashes on a handheld take", "flashes", 30, {photo_shot(6, 15, Motion::kHandheld)},
                        flash(100) + "," + flash(300), true));

  // Fades through black and dissolves, with one hard cut among them.
  edit("fades through black of 1 and 2 s", "fades through black", 25,
       {photo_shot(0, 8), joined(photo_shot(4, 8), Join::kFadeThroughBlack, 1.0),
        joined(photo_shot(8, 8), Join::kFadeThroughBlack, 2.0), photo_shot(10, 6)});
  // The spans are 7.5 to 8, 14.5 to 15.5 and 20.5 to 22.5 s, and the hard cut comes at 28.5 s.
  // Each transition must give exactly one candidate, whatever its length.
  edit("dissolves of 0.5, 1 and 2 s", "dissolves", 25,
       {photo_shot(1, 8), joined(photo_shot(3, 8), Join::kDissolve, 0.5), joined(photo_shot(5, 8), Join::kDissolve, 1.0),
        joined(photo_shot(7, 8), Join::kDissolve, 2.0), photo_shot(9, 6)});
  // There is no hard cut here, so the clip adds nothing to the recall; its check is the one
  // candidate per dissolve, at 6.5 to 7 and 13 to 13.5 s.
  edit("dissolves of 0.5 s on zooms", "dissolves", 24,
       {photo_shot(2, 7, Motion::kZoom), joined(photo_shot(6, 7, Motion::kZoom), Join::kDissolve, 0.5),
        joined(photo_shot(10, 7, Motion::kZoom), Join::kDissolve, 0.5)});
  // Only the side effect on `cuts` and `spans` is wanted; the arguments are dropped and built
  // again when the clip is encoded.
  for (auto& clip : out) clip_args(clip);  // fills the truth
  return out;
}

// Every clip and its proxy, made once per program, four at a time, the
// longest first.
class PhotoClips {
 public:
  static PhotoClips& get() {
    static PhotoClips clips;
    return clips;
  }
  const std::vector<Clip>& clips() const { return clips_; }
  const fs::path& proxy(std::size_t i) const { return proxies_[i]; }

 private:
  // Encodes all clips on first use. clips_ is declared before proxies_, so its size is known when
  // the paths are allocated.
  PhotoClips() : clips_(photo::clips()), proxies_(clips_.size()) {
    std::vector<std::size_t> order(clips_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The plain sum of the shots, without the overlap of transitions. It is used only to order the
    // work, where a second or two does not matter.
    auto seconds = [&](std::size_t i) {
      double s = 0;
      for (const auto& shot : clips_[i].shots) s += shot.seconds;
      return s;
    };
    // Starting with the longest keeps the half-hour clip from beginning last and running alone
    // while the other workers are idle. Ties stay in list order.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return seconds(a) > seconds(b); });
    std::atomic<std::size_t> next{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
          // k counts places in `order`, and order[k] is the clip's own index, so the files keep
          // their numbers whatever the order of work.
          for (std::size_t k = next++; k < order.size(); k = next++) make(order[k]);
        });
      }
    }
  }

  // ZARVO_CUT_TRUTH_CLIP_DIR names a folder that keeps the proxies between
  // runs (while the cut decision is worked on); by default they go with the
  // program's temporary folder.
  static fs::path kept_dir() {
    // A variable that is set but empty gives an empty path, which make() treats like an unset one.
    const char* dir = std::getenv("ZARVO_CUT_TRUTH_CLIP_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path();
  }

  void make(std::size_t i) {
    const fs::path dir = kept_dir().empty() ? dir_.path() : kept_dir();
    const fs::path source = dir / fmt::format("photo-clip-{}.mp4", i);
    // The name carries a hash of all arguments of the clip. In a kept folder, a clip whose shots,
    // filters or encoder options were changed therefore gets another name, and the proxy of the
    // earlier description is not taken for it.
    proxies_[i] = dir / fmt::format("photo-clip-{}-{}-proxy.mp4", i, std::hash<std::string>{}(fmt::format(
                                                                          "{}", fmt::join(clip_args(clips_[i]), " "))));
    // The path is stored before this return, so a proxy that is already there is used without
    // encoding.
    if (!kept_dir().empty() && fs::exists(proxies_[i])) return;
    std::vector<std::string> args = {"-threads", "2"};
    // Each clip belongs to one worker, so rewriting its truth here touches no other thread's data.
    const auto made = clip_args(clips_[i]);
    args.insert(args.end(), made.begin(), made.end());
    args.insert(args.end(), {"-threads", "2", "-pix_fmt", "yuv420p", source.string()});
    testing::run_ffmpeg(args);
    Clips::make_proxy_of(source, proxies_[i]);
    // The test reads proxies only, so each source is deleted once its proxy is made and the folder
    // stays small.
    fs::remove(source);
  }

  zarvo::testing::TempDir dir_{"zarvo-cut-truth-photo-clips"};
  std::vector<Clip> clips_;
  std::vector<fs::path> proxies_;
};

}  // namespace photo

TEST_F(CutGroundTruthTest, PhotographClipsPerKind) {
  // Must stay ahead of PhotoClips::get(): building the clips takes indexes modulo the number of
  // photographs, which is a division by zero for an empty list.
  ASSERT_FALSE(photo::Photographs::get().paths().empty())
      << "no photographs in " << photo::photograph_dir() << ": run scripts/setup.sh";
  const auto& made = photo::PhotoClips::get();
  struct Tally {
    std::size_t found = 0, truths = 0, correct = 0, candidates = 0, spans = 0, spans_seen = 0, in_spans = 0;
  };
  std::map<std::string, Tally> kinds;
  Tally all;
  for (std::size_t i = 0; i < made.clips().size(); ++i) {
    const auto& clip = made.clips()[i];
    SCOPED_TRACE(clip.name);
    const auto times = cut_times(made.proxy(i));
    // Widened by kMatchSeconds on either side: a span of 7 to 8 s takes in candidates from 6.75 to
    // 8.25 s.
    auto in_span = [&](double t) {
      return std::any_of(clip.spans.begin(), clip.spans.end(), [&](const auto& span) {
        return t >= span.first - kMatchSeconds && t <= span.second + kMatchSeconds;
      });
    };
    std::vector<double> outside;  // candidates that are no transition at all
    std::size_t within = 0;
    // Splits the candidates in two. Those inside a transition are judged by the count per span and
    // those outside by the hard cuts, so a candidate for a dissolve is not counted as a false cut.
    for (double t : times) {
      if (in_span(t)) {
        ++within;
      } else {
        outside.push_back(t);
      }
    }
    const Score s = score(outside, clip.cuts);
    std::size_t spans_seen = 0;
    for (const auto& span : clip.spans) {
      // Counted over all candidates, for each span by itself. Zero would mean a missed transition
      // and two or more a transition reported repeatedly; both fail the check below.
      const auto n = std::count_if(times.begin(), times.end(), [&](double t) {
        return t >= span.first - kMatchSeconds && t <= span.second + kMatchSeconds;
      });
      spans_seen += n > 0 ? 1 : 0;
      EXPECT_EQ(n, 1) << "one transition, one cut: " << span.first << ".." << span.second;
    }
    std::cout << fmt::format("[cut truth] {} / {}, proxy: hard cuts recall {}/{}, precision {}/{}, transitions "
                             "seen {}/{}, candidates {}\n",
                             clip.kind, clip.name, s.found, clip.cuts.size(), s.correct, s.candidates, spans_seen,
                             clip.spans.size(), print(times));
    // Covers the night clips, the handheld takes and the flash clips. The recall cannot fail them,
    // as they have no cuts.
    if (clip.long_take) {
      EXPECT_THAT(times, ::testing::IsEmpty()) << "a single shot";
    }
    // Adds the clip to its kind and to the total in one pass; kinds[...] creates a zeroed entry
    // for a kind seen for the first time.
    for (Tally* t : {&kinds[clip.kind], &all}) {
      t->found += s.found;
      t->truths += clip.cuts.size();
      t->correct += s.correct;
      t->candidates += s.candidates;
      t->spans += clip.spans.size();
      t->spans_seen += spans_seen;
      t->in_spans += within;
    }
  }
  // An empty denominator gives 1, as in Score, so a kind without hard cuts prints full recall.
  auto ratio = [](std::size_t a, std::size_t b) { return b == 0 ? 1.0 : static_cast<double>(a) / b; };
  for (const auto& [kind, t] : kinds) {
    std::cout << fmt::format("[cut truth] kind {}, proxy: recall {}/{} = {:.2f}, precision {}/{} = {:.2f}, "
                             "transitions seen {}/{}\n",
                             kind, t.found, t.truths, ratio(t.found, t.truths), t.correct, t.candidates,
                             ratio(t.correct, t.candidates), t.spans_seen, t.spans);
  }
  std::cout << fmt::format("[cut truth] all photograph clips, hard cuts: recall {}/{} = {:.3f}, precision {}/{} = "
                           "{:.3f}\n",
                           all.found, all.truths, ratio(all.found, all.truths), all.correct, all.candidates,
                           ratio(all.correct, all.candidates));
  // Single hard cuts may be missed, since only the total is checked. The clips have 70 hard cuts
  // together: 68 found give 0.971 and pass, 67 give 0.957 and fail.
  EXPECT_GE(ratio(all.found, all.truths), 0.97);
  // Likewise, with all 70 cuts found once, two false candidates still pass (70/72 = 0.972) and a
  // third does not (70/73 = 0.959).
  EXPECT_GE(ratio(all.correct, all.candidates), 0.97);
}

// The whole prescan on the run's proxy of each clip, with the real frame
// extraction, prefilter, routing and dense rare-event detector.
class PrescanRouteTest : public CutGroundTruthTest {
 protected:
  // What the tests look at after a run: the stored state, the visual candidates, the events found,
  // and one text per call of the rare-event pipeline, so its length also tells how often that
  // pipeline ran.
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
    // The duration comes from the caller and the file size from the file, so the caller must pass
    // the clip's real length.
    metadata.duration = duration;
    metadata.file_size = fs::file_size(proxy);
    job.context->outputs->metadata.set(metadata);
    // Asks for the static scan whatever the route turns out to be. The scan mode then tells the
    // two cases apart: "static_experimental" when the route led there by itself,
    // "static_experimental_forced" when this option did.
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
    // In WAL mode readers can go on while a write is in progress, which suits the separate read
    // and write pools on one file. The timeout lets a blocked connection wait up to 5 s for a lock
    // instead of failing at once.
    db::sqlite::ConnectionOptions connection;
    connection.journal_mode = "WAL";
    connection.busy_timeout = std::chrono::milliseconds(5000);
    auto read = db::DbPool::create(dir.path() / "library.db", connection, db::PoolOptions{});
    auto write = db::DbPool::create(dir.path() / "library.db", connection, db::PoolOptions{});
    EXPECT_TRUE(read && write);
    // The database starts empty, so the two tables are created here with an id column each, and
    // one video is entered.
    EXPECT_TRUE(read->execute_script("CREATE TABLE videos (id TEXT PRIMARY KEY NOT NULL);"
                                     "CREATE TABLE video_index_segments (id TEXT PRIMARY KEY NOT NULL);"
                                     "INSERT INTO videos (id) VALUES ('video-1');"));
    auto writer = db::DbWriter::start(*write);
    EXPECT_TRUE(writer);
    // The handle has to be taken before the writer is moved into the runtime below.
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
    // Wraps the real pipeline: the mode is noted first, so it is on record even if the scan then
    // fails. `out` is captured by reference, which holds because the services are used within this
    // function, while `out` exists.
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
    // EXPECT_TRUE above does not stop the run; a missing state leaves the default one in place,
    // and the test has already failed.
    if (state) out.state = *state;
    out.candidates = job.context->visual_moment_candidates();
    out.rare_events = job.context->outputs->rare_events.snapshot();
    return out;
  }

  // Keeps the candidates of kind "shot" alone; other kinds may exist even in a clip without cuts.
  static std::vector<double> shot_starts(const Outcome& o) {
    std::vector<double> starts;
    for (const auto& c : o.candidates) {
      if (c.candidate_kind == "shot") starts.push_back(c.start_time);
    }
    return starts;
  }

  // Values that were not set print as "-" for the mode and route and as -1.000 for the numbers.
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
  // An ASSERT, because front() and back() below need at least one event.
  ASSERT_FALSE(o.rare_events.empty());
  for (const auto& e : o.rare_events) {
    std::cout << fmt::format("[cut truth] rare event {:.2f}..{:.2f} s, peak {:.2f} s\n", e.start_time, e.end_time,
                             e.peak_time);
    EXPECT_GE(e.start_time, kCrossingStart - 0.5) << "nothing happens before the square enters";
    EXPECT_LE(e.end_time, kCrossingEnd + 0.5) << "nothing happens after it has left";
    EXPECT_GE(e.peak_time, kCrossingStart);
    EXPECT_LE(e.peak_time, kCrossingEnd);
  }
  // Together with the loop this places the first start between 7.5 and 8.6 s and the last end
  // between 10.4 and 11.5 s. The crossing may be split into several events, but its beginning and
  // its end must both be covered.
  EXPECT_NEAR(o.rare_events.front().start_time, kCrossingStart, 0.6);
  EXPECT_NEAR(o.rare_events.back().end_time, kCrossingEnd, 0.6);
}

// Uses the proxy of the 2 s cadence clip, whose source has no keyframe at any cut, so the cuts
// must come through the whole prescan without that help.
TEST_F(PrescanRouteTest, AnEditedClipKeepsTheSceneMap) {
  const Outcome o = run_prescan(Clips::get().edited(Encoding::kFixed2s, true), kEditedDuration);
  print_route("the edited clip", o);
  // The clip has four cuts; the range leaves room for one missed or two extra and is looser than
  // the test of the candidates alone.
  EXPECT_GE(o.state.cut_count, 3);
  EXPECT_LE(o.state.cut_count, 6);
  EXPECT_NE(o.state.video_mode, records::VideoMode::kStaticLongTake);
  EXPECT_EQ(o.state.route_kind, records::SceneMapRouteKind::kSceneMap);
  // The scene map was chosen, and the scan ran only because run_prescan sets the option for it.
  EXPECT_THAT(o.scan_modes, ::testing::ElementsAre("static_experimental_forced"));
  // A shot starts at the video's start or in the neighbourhood of a cut
  // (a candidate opens one sample window, at most 1 s, before its samples).
  std::vector<double> starts_or_cuts = kEditedCuts;
  // With the start of the video added, the allowed places are 0, 3.2, 5.8, 9.2 and 12.2 s, each
  // with 1 s to either side.
  starts_or_cuts.push_back(0.0);
  for (double start : shot_starts(o)) {
    EXPECT_TRUE(std::any_of(starts_or_cuts.begin(), starts_or_cuts.end(),
                            [&](double t) { return std::fabs(start - t) <= 1.0; }))
        << start;
  }
}

// Fixed cameras without a cut, clean and noisy, through the whole prescan:
// no cut, no shot, and the rare-event route taken without forcing.
TEST_F(PrescanRouteTest, FixedCamerasWithoutCutsRouteToTheRareEventFinder) {
  // `seconds` must repeat the length given to the picture, as it becomes the duration in the
  // metadata.
  struct Case {
    std::string name;
    std::vector<std::string> picture;
    std::vector<std::string> encode;
    double seconds;
  };
  const Case cases[] = {
      {"mild noise, 60x60 square, 25 fps", wide::fixed_camera(640, 360, 25, 30, 5, {{12, 16}}, 60),
       wide::encoder("x264", 25), 30},
      {"mild noise, box, 10 fps", wide::fixed_camera(640, 360, 10, 20, 5, {{8, 11}}, 60), wide::encoder("x264", 10),
       20},
      {"clean, square, 2 s keyframes", wide::fixed_camera(640, 360, 25, 20, 0, {{8, 11}}, 60),
       wide::encoder("2s", 25), 20},
      {"clean still", wide::fixed_camera(640, 360, 25, 20, 0, {}, 60), wide::encoder("x264", 25), 20},
      {"screen recording", wide::screen_recording(640, 360, 30, 30), wide::encoder("x264", 30), 30},
  };
  zarvo::testing::TempDir dir("zarvo-cut-truth-route");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir.path() / fmt::format("clip-{}.mp4", n);
    // n advances only here, in the second of the two names, so the source and proxy of one case
    // share a number.
    const fs::path proxy = dir.path() / fmt::format("clip-{}-proxy.mp4", n++);
    std::vector<std::string> args = c.picture;
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", source.string()});
    testing::run_ffmpeg(args);
    Clips::make_proxy_of(source, proxy);
    // Every case gets a new job, application folder and database from run_prescan, so nothing
    // carries over from the case before.
    const Outcome o = run_prescan(proxy, c.seconds);
    print_route(c.name, o);
    EXPECT_EQ(o.state.cut_count, 0);
    EXPECT_THAT(shot_starts(o), ::testing::IsEmpty());
    EXPECT_EQ(o.state.video_mode, records::VideoMode::kStaticLongTake);
    EXPECT_EQ(o.state.route_kind, records::SceneMapRouteKind::kRareEventFinder);
    EXPECT_THAT(o.scan_modes, ::testing::ElementsAre("static_experimental")) << "not forced";
  }
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
