// A record of what the picture judge makes of generated clips, in exact
// form: every cut with its time and fields as hexadecimal floats, a digest
// of the grids the stream read gave, and the grid
// pass's grids of scripted planes under each of its builds. Two builds of
// the judge that agree on every line judge these clips alike to the bit;
// scripts/cut_record.sh builds this program at two commits and compares
// their records.
//
//   media_cut_record <clip folder> [<name filter>]
//
// The clips are the kinds the ground-truth suite films (edits of short
// shots, fast pans and tilts, dissolves between fixed and between panning
// shots, fades through black and dips to white, under noise, bars,
// broadcast graphics, interlacing and a swinging exposure; changes of light
// on a fixed view; a camera that shakes, zooms, rolls or is knocked) and
// the prescan benchmarks' footage (the demo's test patterns, slow pans over
// photographs), each made with the ground-truth harness's generators and
// encoded into a proxy with the proxy step's own arguments, as the
// pipeline judges it. Clips and proxies are kept in the folder and reused
// by later runs, so that two builds read the same files.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/ground_truth/ground_truth_harness.h"
#include "ingestion/steps/proxy_task.h"
#include "media/cut_judge/picture_cuts.h"
#include "media/stream_signals.h"
#include "media/tool_paths.h"
#include "platform/process/command.h"

namespace zarvo::bench {
namespace {

namespace fs = std::filesystem;
using engine::ground_truth::CameraMove;
using engine::ground_truth::CameraShot;
using engine::ground_truth::ClipFormat;
using engine::ground_truth::dissolving_pans_at;
using engine::ground_truth::filmed;
using engine::ground_truth::pick;

fs::path bundle_resources() { return fs::path(ZARVO_BUNDLE_DIR) / "Contents" / "Resources"; }

// One clip of the record: its shots and format, for make_camera_clip.
struct RecordedClip {
  std::string name;
  std::vector<CameraShot> shots;
  ClipFormat format;
};

ClipFormat format_of(int width, int height, int fps) {
  ClipFormat f;
  f.width = width;
  f.height = height;
  f.fps = fps;
  f.encode = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  return f;
}
ClipFormat small(int fps = 25) { return format_of(320, 180, fps); }
ClipFormat wide(int fps) { return format_of(640, 360, fps); }

std::vector<CameraShot> with_noise(std::vector<CameraShot> shots, int noise) {
  for (auto& shot : shots) shot.noise = noise;
  return shots;
}

// Short shots: cuts 0.4 to 0.8 s apart between two longer shots.
std::vector<CameraShot> fast_cuts(const std::vector<fs::path>& pictures) {
  const double seconds[] = {2.0, 0.4, 0.6, 0.8, 0.5, 0.7, 0.4, 0.6, 0.8, 2.0};
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < std::size(seconds); ++i) out.push_back(filmed(pick(pictures, i), seconds[i]));
  return out;
}

// Fast pans (or tilts) of a width a second, hard cuts between them.
std::vector<CameraShot> fast_pans(const std::vector<fs::path>& pictures, CameraMove move = CameraMove::kPan) {
  const double seconds[] = {2.0, 1.6, 2.4, 1.8, 2.2, 1.5, 2.6, 2.0};
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    CameraShot pan = filmed(pick(pictures, i), seconds[i], move);
    pan.pan_speed = 1.0;
    out.push_back(pan);
  }
  return out;
}

// Slides joined by cross-dissolves of `dissolves` seconds, each alone for
// `alone` seconds.
std::vector<CameraShot> slideshow(const std::vector<fs::path>& pictures, std::span<const double> dissolves,
                                  double alone) {
  std::vector<CameraShot> out;
  for (std::size_t i = 0; i <= dissolves.size(); ++i) {
    const double in = i > 0 ? dissolves[i - 1] : 0.0;
    const double out_of = i < dissolves.size() ? dissolves[i] : 0.0;
    CameraShot slide = filmed(pick(pictures, i), in + alone + out_of);
    slide.dissolve = in;
    out.push_back(slide);
  }
  return out;
}

// Hard cuts, fades out and in through black (one with a held black) and
// 1-s dissolves; through white instead of black where `white`.
std::vector<CameraShot> transitions(const std::vector<fs::path>& pictures, bool white = false) {
  std::vector<CameraShot> out;
  std::size_t p = 0;
  auto add = [&](double seconds) -> CameraShot& {
    out.push_back(filmed(pick(pictures, p++), seconds));
    out.back().through_white = white;
    return out.back();
  };
  add(3);
  add(3);
  add(4).fade_out = true;
  add(4).fade_in = true;
  add(4).dissolve = 1;
  add(4).fade_out = true;
  add(white ? 0.6 : 0.8).black = true;
  add(4).fade_in = true;
  add(4).dissolve = 1;
  add(4);
  add(4).dissolve = 1;
  return out;
}

// One take of each camera move, cut to the next: shake, zooms, a roll, a
// knock, a tilt, a figure crossing the view and a flash.
std::vector<CameraShot> camera_moves(const std::vector<fs::path>& pictures) {
  std::vector<CameraShot> out;
  std::size_t p = 0;
  for (CameraMove move : {CameraMove::kHandheld, CameraMove::kZoom, CameraMove::kZoomOut, CameraMove::kRotate,
                          CameraMove::kTilt, CameraMove::kPan}) {
    out.push_back(filmed(pick(pictures, p++), 5, move));
  }
  CameraShot knocked = filmed(pick(pictures, p++), 5, CameraMove::kKnocked);
  knocked.knock_at = 2.5;
  knocked.knock_pixels = 12;
  out.push_back(knocked);
  CameraShot crossed = filmed(pick(pictures, p++), 6);
  crossed.crossing = engine::ground_truth::ShotCrossing{1, 4};
  out.push_back(crossed);
  CameraShot flashed = filmed(pick(pictures, p++), 5);
  flashed.white_frames = std::pair{50, 52};
  out.push_back(flashed);
  return out;
}

// A fixed view under a change of light (`light`, filters over the joined
// picture): no cut.
RecordedClip lit_view(const std::vector<fs::path>& pictures, std::string name, std::size_t picture, double seconds,
                      std::string light) {
  ClipFormat format = small();
  format.finish = std::move(light);
  return {std::move(name), {filmed(pick(pictures, picture), seconds)}, format};
}

// The prescan benchmarks' panned footage: shots of 25 s, each a slow pan
// across its picture, then across and down, hard cuts between them.
std::vector<CameraShot> slow_pans(const std::vector<fs::path>& pictures, int seconds) {
  std::vector<CameraShot> out;
  for (int i = 0; i < seconds / 25; ++i) {
    CameraShot shot = filmed(pick(pictures, static_cast<std::size_t>(i)), 25, CameraMove::kPan);
    shot.pan_speed = 0.04;
    if (i % 2 != 0) shot.move = CameraMove::kTilt;
    out.push_back(shot);
  }
  return out;
}

std::vector<RecordedClip> recorded_clips(const std::vector<fs::path>& p) {
  const std::string noise = "noise=alls=6:allf=t";
  std::vector<RecordedClip> out = {
      {"nine-cuts-under-a-second-apart", fast_cuts(p), small(25)},
      {"short-cuts-30fps", fast_cuts(p), small(30)},
      {"cuts-between-fast-pans", fast_pans(p), small(25)},
      {"cuts-between-fast-pans-10fps", fast_pans(p), small(10)},
      {"cuts-between-fast-tilts", fast_pans(p, CameraMove::kTilt), small(25)},
      {"cuts-between-fast-pans-interlaced", fast_pans(p), engine::ground_truth::interlaced(wide(50))},
      {"cuts-between-fast-pans-exposure", fast_pans(p), engine::ground_truth::exposure_swings(wide(30))},
      {"cuts-between-fast-pans-broadcast", fast_pans(p), engine::ground_truth::broadcast(small(25))},
      {"dissolving-slideshow", slideshow(p, std::vector<double>{0.5, 1.0, 1.5, 2.0, 1.0, 0.5, 1.0}, 3.5), small()},
      {"long-dissolves", slideshow(p, std::vector<double>{2.5, 3.0, 4.0, 3.0}, 3), small()},
      {"noisy-long-dissolves", with_noise(slideshow(p, std::vector<double>{2.5, 3.0, 4.0, 3.0}, 3), 12), wide(30)},
      {"hard-cuts-fades-and-dissolves", transitions(p), small()},
      {"hard-cuts-fades-and-dissolves-10fps", transitions(p), small(10)},
      {"noisy-hard-cuts-fades-and-dissolves", with_noise(transitions(p), 12), wide(30)},
      {"close-dissolves-60fps", slideshow(p, std::vector<double>{1.5, 0.5}, 2), small(60)},
      {"dips-to-white", transitions(p, true), small()},
      {"noisy-dips-to-white", with_noise(transitions(p, true), 12), wide(30)},
      {"letterboxed-transitions", transitions(p), engine::ground_truth::letterboxed(wide(25))},
      {"pillarboxed-transitions", transitions(p), engine::ground_truth::pillarboxed(small(25))},
      {"portrait-pillarboxed-transitions", transitions(p),
       engine::ground_truth::pillarboxed(wide(30), 9.0 / 16.0)},
      {"dissolves-between-pans", dissolving_pans_at(p, std::vector<double>{0.05, 0.05, 0.1, 0.1, 0}), small()},
      {"dissolves-between-fast-pans",
       dissolving_pans_at(p, std::vector<double>{0.25, 0.25, 0.2, 0.2, 0.25, 0}), small()},
      {"dissolves-between-faster-pans-30fps-640",
       dissolving_pans_at(p, std::vector<double>{0.35, 0.35, 0.3, 0.3, 0.4, 0}), wide(30)},
      {"long-dissolves-between-pans", dissolving_pans_at(p, std::vector<double>{0.06, 0.06, 0.1, 0.05, 0}, 2), small()},
      {"long-dissolves-between-pans-10fps",
       dissolving_pans_at(p, std::vector<double>{0.06, 0.06, 0.1, 0.05, 0}, 2), small(10)},
      {"long-dissolves-between-fast-pans",
       dissolving_pans_at(p, std::vector<double>{0.2, 0.25, 0.2, 0.25, 0}, 2), small()},
      {"camera-moves", camera_moves(p), small()},
      {"camera-moves-under-noise", with_noise(camera_moves(p), 8), wide(25)},
      lit_view(p, "lights-off-and-on", 0, 20,
               "eq=contrast=0.3:brightness=-0.12:enable='between(t,7,14)',"
               "noise=alls=22:allf=t:enable='between(t,7,14)'," + noise),
      lit_view(p, "coloured-stage-light", 1, 18,
               "colorchannelmixer=rr=1:gg=0.3:bb=0.2:enable='lt(mod(t,4.5),1.5)',"
               "colorchannelmixer=rr=0.25:gg=1:bb=0.3:enable='between(mod(t,4.5),1.5,3)',"
               "colorchannelmixer=rr=0.2:gg=0.35:bb=1:enable='gte(mod(t,4.5),3)'"),
      lit_view(p, "light-switched-on", 2, 20, "eq=contrast=0.35:brightness=-0.2:enable='lt(t,10)'," + noise),
      lit_view(p, "switch-to-infrared", 3, 20,
               "hue=s=0:enable='gte(t,10)',eq=contrast=0.7:brightness=0.15:enable='gte(t,10)'," + noise),
      lit_view(p, "exposure-settling", 4, 20,
               "eq=brightness='if(gte(t,10),0.1+0.3*max(0,1-(t-10)/0.25),0)':contrast=1.2:eval=frame," + noise),
      {"bench-pans-5min", slow_pans(p, 300), wide(25)},
  };
  return out;
}

// Runs the bundle's ffmpeg; false (and ffmpeg's message) when it fails.
bool bundle_ffmpeg(const std::vector<std::string>& args) {
  platform::process::Command command((bundle_resources() / "binaries" / "ffmpeg" / "ffmpeg").string());
  command.args({"-v", "error", "-y"});
  command.args(args);
  auto made = command.run();
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made ? made->stderr_data.c_str() : made.error().message().c_str());
    return false;
  }
  return true;
}

// The proxy of `source` (`lines` tall) as the proxy step encodes it.
bool make_proxy(const fs::path& source, const fs::path& proxy, int lines) {
  const auto settings = ingestion::steps::cap_proxy_height_to_source(
      ingestion::steps::proxy_encode_settings(std::nullopt), static_cast<std::uint64_t>(lines));
  const fs::path partial = proxy.string() + ".partial.mp4";
  if (!bundle_ffmpeg(ingestion::steps::proxy_first_attempt_args(
          ingestion::steps::proxy_base_args(source.string(), settings), std::nullopt, partial.string()))) {
    return false;
  }
  fs::rename(partial, proxy);
  return true;
}

// The demo's footage as the prescan benchmarks make it: 4.5 minutes of
// testsrc, 15 s of bars and 15 s of testsrc2.
bool make_demo_clip(const fs::path& out) {
  return bundle_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=270:size=640x360:rate=25", "-f", "lavfi", "-i",
                        "smptebars=duration=15:size=640x360:rate=25", "-f", "lavfi", "-i",
                        "testsrc2=duration=15:size=640x360:rate=25", "-filter_complex",
                        "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-c:v", "libx264", "-preset",
                        "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4", out.string()});
}

std::uint64_t fnv1a(std::uint64_t hash, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
  return hash;
}
constexpr std::uint64_t kFnvStart = 14695981039346656037ULL;

std::string exact(double v) { return fmt::format("{:a} ({:.17g})", v, v); }

std::string cut_line(const media::PictureCut& c) {
  return fmt::format("  cut picture {} seconds {} share {} step {} level {} {}", c.picture, exact(c.seconds),
                     exact(c.changed_share), exact(c.step), exact(c.level), c.gradual ? "gradual" : "hard");
}

// The pictures of a proxy as the prescan judges them: each decoded
// picture's grid at a finite time, in time order.
std::vector<media::TimedPictureGrid> pictures_of(const fs::path& proxy) {
  std::vector<media::TimedPictureGrid> pictures;
  auto probe = media::probe_compressed_stream_signals(proxy.string());
  if (!probe) {
    std::fprintf(stderr, "cannot read %s: %s\n", proxy.c_str(), probe.error().message().c_str());
    return pictures;
  }
  for (const auto& frame : probe->frames) {
    if (frame.picture_grid && std::isfinite(frame.timestamp)) {
      pictures.push_back({frame.timestamp, *frame.picture_grid, frame.fine_luma});
    }
  }
  std::stable_sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  return pictures;
}

void record_clip(const std::string& name, const fs::path& proxy) {
  const std::vector<media::TimedPictureGrid> pictures = pictures_of(proxy);
  std::uint64_t grids = kFnvStart;
  for (const auto& p : pictures) {
    grids = fnv1a(grids, &p.seconds, sizeof p.seconds);
    for (const media::PlaneGrid* plane : {&p.grid.luma, &p.grid.blue, &p.grid.red}) {
      grids = fnv1a(grids, plane->cells.data(), plane->cells.size());
    }
  }
  std::printf("clip %s: %zu pictures, grids %016" PRIx64 "\n", name.c_str(), pictures.size(), grids);
  const std::vector<media::PictureCut> cuts = media::find_picture_cuts(pictures);
  for (const auto& c : cuts) std::printf("%s\n", cut_line(c).c_str());
  // On one thread the cuts are the same to the bit: a line where not.
  const std::vector<media::PictureCut> alone = media::find_picture_cuts(pictures, 1);
  for (std::size_t i = 0; i < std::max(cuts.size(), alone.size()); ++i) {
    const std::string a = i < cuts.size() ? cut_line(cuts[i]) : "";
    const std::string b = i < alone.size() ? cut_line(alone[i]) : "";
    if (a != b) std::printf("  on one thread instead:%s\n", b.c_str());
  }
}

// The grid pass on scripted planes of several sizes, depths and layouts,
// under each build this processor runs.
void record_grid_pass() {
  struct Plane {
    int width, height, bits, step;
  };
  const Plane planes[] = {{16, 9, 8, 1},     {17, 10, 8, 1},     {320, 180, 8, 1},  {641, 361, 8, 1},
                          {1920, 1080, 8, 1}, {320, 180, 8, 2},  {1280, 720, 10, 1}, {961, 541, 12, 2},
                          {3840, 2160, 8, 1}, {100, 4000, 8, 1}};
  for (const Plane& p : planes) {
    const int bytes = p.bits > 8 ? 2 : 1;
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(p.width) * p.step * bytes + 32;
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(stride) * p.height);
    std::mt19937 random(static_cast<unsigned>(p.width * 7 + p.height));
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
      const std::uint32_t v = random() % (1u << p.bits);
      if (bytes == 2) {
        const auto word = static_cast<std::uint16_t>(v);
        std::memcpy(&samples[i], &word, 2);
      } else {
        samples[i] = static_cast<std::uint8_t>(v);
        samples[i + 1] = static_cast<std::uint8_t>(random() % 256);
      }
    }
    std::string line = fmt::format("grid {}x{} {} bits step {}:", p.width, p.height, p.bits, p.step);
    for (const media::GridPassBuild build : media::grid_pass_builds()) {
      const media::PlaneGrid grid = media::plane_grid_of(build, samples.data(), stride, p.width, p.height, p.bits,
                                                         p.step);
      line += fmt::format(" {:016x}", fnv1a(kFnvStart, grid.cells.data(), grid.cells.size()));
    }
    std::printf("%s\n", line.c_str());
  }
}

int record(const fs::path& folder, const std::string& filter) {
  base::set_log_level(spdlog::level::warn);
  media::set_ffmpeg_bundle_root(bundle_resources());
  fs::create_directories(folder);
  record_grid_pass();
  const std::vector<fs::path> pictures = engine::ground_truth::still_pictures(folder / "pictures");
  struct Made {
    std::string name;
    std::function<bool(const fs::path&)> make;
    int lines;
  };
  std::vector<Made> clips;
  for (RecordedClip& c : recorded_clips(pictures)) {
    const int lines = c.format.height;
    clips.push_back({c.name,
                     [c](const fs::path& out) {
                       engine::ground_truth::make_camera_clip(out, c.shots, c.format);
                       return fs::exists(out);
                     },
                     lines});
  }
  clips.push_back({"bench-demo-5min", make_demo_clip, 360});
  for (const Made& clip : clips) {
    if (!filter.empty() && clip.name.find(filter) == std::string::npos) continue;
    const fs::path source = folder / (clip.name + ".mp4");
    const fs::path proxy = folder / (clip.name + ".proxy.mp4");
    if (!fs::exists(proxy)) {
      std::fprintf(stderr, "making %s\n", clip.name.c_str());
      if (!clip.make(source) || !make_proxy(source, proxy, clip.lines)) {
        std::fprintf(stderr, "cannot make %s\n", clip.name.c_str());
        return 1;
      }
      fs::remove(source);
    }
    record_clip(clip.name, proxy);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace zarvo::bench

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <clip folder> [<name filter>]\n", argv[0]);
    return 2;
  }
  return zarvo::bench::record(argv[1], argc == 3 ? argv[2] : "");
}
