/*
 * Draws a drive through a tunnel pixel by pixel and pipes the raw RGB frames into an ffmpeg
 * process that encodes them. make_drive_clip builds one DriveRenderer, whose constructor prepares
 * what stays the same over the clip: the grain pyramid, the sky picture and the sensor noise. For
 * each frame, render casts a ray through each pixel into a float buffer, lays the roadside posts
 * over it, and finish applies the exposure and writes bytes. A frame depends only on its index and
 * that prepared state, so nothing carries over from one frame to the next.
 */
#include "engine/ground_truth/drive_clip.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/command.h"

namespace zarvo::engine::ground_truth {

namespace fs = std::filesystem;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Radiance on a scale where 1 is full white at a gain of 1. Values may pass 1 (a lamp is 1.5) and
// are clamped only when finish makes bytes, which is what lets a raised exposure clip bright
// surfaces.
struct Rgb {
  float r = 0;
  float g = 0;
  float b = 0;
};

Rgb operator*(Rgb c, float k) { return {c.r * k, c.g * k, c.b * k}; }
Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Rgb mix(Rgb a, Rgb b, float t) { return a * (1 - t) + b * t; }

// A tileable grain with unit spread, kept as a pyramid of box-averaged
// levels: a surface is read at the level whose texel covers what one pixel
// sees of it, so that far ground is its average instead of a flicker.
class Grain {
 public:
  // Must stay a power of two: the pyramid halves it down to 1, and at() wraps coordinates with a
  // bit mask.
  static constexpr int kSize = 1024;

  explicit Grain(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> base(kSize * kSize, 0.0f);
    // Octaves of value noise, wavelengths 2 to 128 texels.
    const std::array<std::pair<int, float>, 4> octaves = {{{512, 0.55f}, {128, 0.45f}, {32, 0.35f}, {8, 0.3f}}};
    for (const auto& [cells, weight] : octaves) {
      std::vector<float> lattice(static_cast<std::size_t>(cells) * cells);
      for (float& v : lattice) v = uniform(random);
      // Each octave's cell count divides kSize, so the step is whole: 512 cells give 2 texels, 8
      // cells give 128.
      const int step = kSize / cells;
      for (int y = 0; y < kSize; ++y) {
        const int cy = y / step;
        float fy = static_cast<float>(y % step) / step;
        // Smoothstep flattens the blend at both ends of a cell, so the lattice does not show as
        // creases.
        fy = fy * fy * (3 - 2 * fy);
        for (int x = 0; x < kSize; ++x) {
          const int cx = x / step;
          float fx = static_cast<float>(x % step) / step;
          fx = fx * fx * (3 - 2 * fx);
          // Wrapping the lattice index makes the last cell blend into the first, which is what
          // makes the grain tile.
          auto at = [&](int i, int j) { return lattice[((j % cells) * cells) + (i % cells)]; };
          const float top = at(cx, cy) + (at(cx + 1, cy) - at(cx, cy)) * fx;
          const float bottom = at(cx, cy + 1) + (at(cx + 1, cy + 1) - at(cx, cy + 1)) * fx;
          base[static_cast<std::size_t>(y) * kSize + x] += weight * (top + (bottom - top) * fy);
        }
      }
    }
    double sum = 0;
    double squares = 0;
    for (float v : base) {
      sum += v;
      squares += static_cast<double>(v) * v;
    }
    const double mean = sum / base.size();
    const double spread = std::sqrt(squares / base.size() - mean * mean);
    // Normalising to mean 0 and spread 1 lets callers scale the grain by a plain contrast factor.
    // It has to come before the pyramid is built, since the coarser levels average these values
    // and fade towards 0.
    for (float& v : base) v = static_cast<float>((v - mean) / spread);
    levels_.push_back(std::move(base));
    // Halves from 512 to 1, which with the base makes 11 levels, indexed 0 to 10.
    for (int size = kSize / 2; size >= 1; size /= 2) {
      const std::vector<float>& finer = levels_.back();
      std::vector<float> coarser(static_cast<std::size_t>(size) * size);
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const std::size_t f = static_cast<std::size_t>(2 * y) * (2 * size) + 2 * x;
          coarser[static_cast<std::size_t>(y) * size + x] =
              0.25f * (finer[f] + finer[f + 1] + finer[f + 2 * size] + finer[f + 2 * size + 1]);
        }
      }
      levels_.push_back(std::move(coarser));
    }
  }

  // The level whose texel is at least `footprint` texels wide.
  int level_for(double footprint) const {
    // Written as a negation so that a NaN footprint also lands on level 0.
    if (!(footprint >= 1)) return 0;
    // A footprint of 3 texels gives ilogb 1 and so level 2, whose texels are 4 wide; an exact 4
    // goes on to level 3, 8 wide. Very large footprints stop at the last level, the single average
    // texel.
    return std::min(static_cast<int>(levels_.size()) - 1, std::ilogb(footprint) + 1);
  }

  // Bilinear read at `level` of the point (u, v) in level-0 texels.
  float at(double u, double v, int level) const {
    const int size = kSize >> level;
    const double scale = 1.0 / (1 << level);
    // Texel centres sit at half-integers, so the shift by 0.5 makes a read at a centre return that
    // texel unblended.
    const double x = u * scale - 0.5;
    const double y = v * scale - 0.5;
    const double fx0 = std::floor(x);
    const double fy0 = std::floor(y);
    const float fx = static_cast<float>(x - fx0);
    const float fy = static_cast<float>(y - fy0);
    const int mask = size - 1;
    // The mask wraps negative positions too: -1 & 1023 is 1023. The floor above is needed for
    // this, as a plain cast would round -0.3 to 0 and leave a seam at the origin.
    const int x0 = static_cast<int>(static_cast<std::int64_t>(fx0) & mask);
    const int y0 = static_cast<int>(static_cast<std::int64_t>(fy0) & mask);
    const int x1 = (x0 + 1) & mask;
    const int y1 = (y0 + 1) & mask;
    const std::vector<float>& t = levels_[static_cast<std::size_t>(level)];
    const float top = t[y0 * size + x0] + (t[y0 * size + x1] - t[y0 * size + x0]) * fx;
    const float bottom = t[y1 * size + x0] + (t[y1 * size + x1] - t[y1 * size + x0]) * fx;
    return top + (bottom - top) * fy;
  }

 private:
  std::vector<std::vector<float>> levels_;
};

// The share of the pixel's span [centre - width/2, centre + width/2] that
// lies in [from, to].
float cover(double centre, double width, double from, double to) {
  // A pixel 1 wide centred on 0.5 against [0.25, 3] overlaps from 0.25 to 1 and gets 0.75. Using
  // the share instead of a yes or no keeps edges thinner than a pixel from flickering as they
  // move.
  const double lo = std::max(from, centre - width / 2);
  const double hi = std::min(to, centre + width / 2);
  return hi <= lo ? 0.0f : static_cast<float>(std::min(1.0, (hi - lo) / width));
}

// The same for a pattern on for `on` of every `period`, starting at 0.
float cover_periodic(double centre, double width, double period, double on) {
  // The length switched on between 0 and s; the difference of two such lengths is what the span
  // covers. With period 12 and on 3, the span from 2 to 4 gives 3 - 2 = 1 of its 2 metres, so 0.5.
  // It also holds when the span is longer than several periods.
  auto integral = [&](double s) { return std::floor(s / period) * on + std::min(s - std::floor(s / period) * period, on); };
  const double lo = centre - width / 2;
  const double hi = centre + width / 2;
  return static_cast<float>(std::clamp((integral(hi) - integral(lo)) / width, 0.0, 1.0));
}

// Linear from a to b over [from, to] and held flat outside it. Equal ends never reach the
// division, because one of the two early returns takes every t.
double ramp(double t, double from, double to, double a, double b) {
  if (t <= from) return a;
  if (t >= to) return b;
  return a + (b - a) * (t - from) / (to - from);
}

// The scene in metres: x across the road (the camera's lane is centred on
// 0, the oncoming lane on the left), s along it, heights above the road.
constexpr double kCameraHeight = 1.3;
constexpr double kAsphaltLeft = -5.9;
constexpr double kAsphaltRight = 2.3;
constexpr std::array<std::pair<double, double>, 2> kEdgeLines = {{{-5.4, -5.25}, {1.65, 1.8}}};
constexpr double kCentreLine = -1.8;
// Posts stand outside the asphalt, at these x positions, and are shorter than the camera's height,
// so their tops always project below the horizon.
constexpr double kPostWidth = 0.12;
constexpr double kPostHeight = 1.0;
constexpr std::array<double, 2> kPosts = {-6.4, 2.8};
constexpr double kWallLeft = -6.9;
constexpr double kWallRight = 3.2;
constexpr double kCeiling = 5.5;
// The hill is a flat face standing across the road at the entrance, this high and reaching
// kFaceHalfWidth to each side of x = 0. The bore is the opening between the walls and under the
// ceiling.
constexpr double kFaceTop = 28;
constexpr double kFaceHalfWidth = 70;
constexpr double kLampSpacing = 8;
constexpr double kLampLength = 2;
constexpr std::pair<double, double> kLampRow = {-2.1, -1.5};
// A bored tunnel's inside is lit to this share of daylight.
constexpr float kInsideLight = 0.08f;

class DriveRenderer {
 public:
  explicit DriveRenderer(const DriveClip& clip)
      : clip_(clip),
        grain_(11),
        focal_(0.866 * clip.width),
        centre_x_(0.45 * clip.width),
        horizon_(0.4 * clip.height),
        tunnel_in_(clip.speed * clip.tunnel_start),
        tunnel_out_(clip.speed * (clip.tunnel_start + clip.tunnel_seconds)) {
    // Needs grain_ and horizon_, which the initialisers above have already set.
    build_sky();
    std::mt19937 random(23);
    std::normal_distribution<float> normal(0, 1);
    // A power-of-two size lets finish wrap its index with a mask. The seeds are fixed so that
    // repeated runs draw the same grain.
    noise_.resize(1 << 20);
    for (float& v : noise_) v = normal(random);
  }

  // One frame as packed RGB bytes.
  void render(int index, std::string& out) {
    const double t = static_cast<double>(index) / clip_.fps;
    const double travelled = clip_.speed * t;
    const int w = clip_.width;
    const int h = clip_.height;
    frame_.assign(static_cast<std::size_t>(w) * h, Rgb{});
    const bool bored = clip_.tunnel == TunnelLook::kBored;
    // Both distances are measured from the camera and turn negative once passed. With the default
    // clip the entrance lies at 1200 m and the exit at 1400 m.
    const double to_entrance = tunnel_in_ - travelled;
    const double to_exit = tunnel_out_ - travelled;
    const bool inside = bored && to_entrance <= 0 && to_exit > 0;
    // Before the entrance, the pixels the portal's hill may cover.
    int face_x0 = w, face_x1 = -1, face_y0 = h, face_y1 = -1;
    if (bored && to_entrance > 0) {
      // Pixels per metre at the entrance plane. For a picture 1280 wide and 100 m to go this is
      // about 11, so the 10.1-m bore is some 112 pixels wide. The box is widened by a pixel on
      // each side because trace makes the exact decision.
      const double k = focal_ / to_entrance;
      face_x0 = std::max(0, static_cast<int>(std::floor(centre_x_ - kFaceHalfWidth * k)) - 1);
      face_x1 = std::min(w - 1, static_cast<int>(std::ceil(centre_x_ + kFaceHalfWidth * k)) + 1);
      face_y0 = std::max(0, static_cast<int>(std::floor(horizon_ - (kFaceTop - kCameraHeight) * k)) - 1);
      face_y1 = std::min(h - 1, static_cast<int>(std::ceil(horizon_ + kCameraHeight * k)) + 1);
    }
    auto rows = [&](int first_row, int step) {
      for (int y = first_row; y < h; y += step) {
        // Slopes are taken through pixel centres and point down when positive. A ray meets the
        // road at depth kCameraHeight / dy, so that depth and the footprint are the same for the
        // whole row and are worked out once.
        const double dy = (y + 0.5 - horizon_) / focal_;
        Rgb* row = &frame_[static_cast<std::size_t>(y) * w];
        const bool face_row = y >= face_y0 && y <= face_y1;
        const double z = dy > 0 ? kCameraHeight / dy : kInfinity;
        const Footprint print = dy > 0 ? footprint(z / focal_, z / (focal_ * dy)) : Footprint{};
        for (int x = 0; x < w; ++x) {
          const double dx = (x + 0.5 - centre_x_) / focal_;
          // Only pixels the tunnel or its hill can touch pay for the full trace; the others are
          // plain road or sky.
          if (inside || (face_row && x >= face_x0 && x <= face_x1)) {
            row[x] = trace(x, y, dx, dy, travelled, to_entrance, to_exit);
          } else if (dy > 0) {
            // Adding the distance travelled turns the depth into a fixed place on the road, which
            // is what makes the grain and the dashes flow towards the camera.
            row[x] = ground(dx * z, travelled + z, print);
          } else {
            row[x] = sky_[static_cast<std::size_t>(y) * w + x];
          }
        }
      }
    };
    in_parallel(rows);
    // Drawn after the scene, which they cover, and before finish, so that the posts take the same
    // exposure and grain.
    if (clip_.post_spacing > 0) draw_posts(travelled, bored);
    finish(t, index, out);
  }

  // Runs `work(first, step)` on a few threads that split the rows, and
  // joins them before returning.
  template <typename Work>
  static void in_parallel(const Work& work) {
    // The caller's thread does share 0 and three more do the rest. Each share takes every fourth
    // row, so no two threads write the same row and no lock is needed, provided that `work`
    // changes nothing else that is shared.
    constexpr int kThreads = 4;
    std::vector<std::jthread> threads;
    // Holding `work` by reference is valid because the jthreads join when the vector is destroyed,
    // before this function returns.
    for (int i = 1; i < kThreads; ++i) threads.emplace_back([&work, i] { work(i, kThreads); });
    work(0, kThreads);
  }

 private:
  void build_sky() {
    const int w = clip_.width;
    const int h = clip_.height;
    sky_.assign(static_cast<std::size_t>(w) * h, Rgb{});
    // Sky features are sized for a 720-line picture and scaled with the height, so smaller clips
    // show the same sky.
    const double unit = h / 720.0;
    for (int y = 0; y < h; ++y) {
      const double up = std::clamp((horizon_ - y) / horizon_, 0.0, 1.0);
      const Rgb blue = mix(Rgb{0.80f, 0.85f, 0.92f}, Rgb{0.50f, 0.64f, 0.88f}, static_cast<float>(up));
      for (int x = 0; x < w; ++x) {
        // Clouds, and a line of trees and hills along the horizon: far
        // enough that the drive does not move them.
        const float cloud = std::clamp(grain_.at(x / (3.0 * unit), y / (1.2 * unit), 3) * 0.6f - 0.2f, 0.0f, 1.0f);
        // Clouds fade in over the lowest third of the sky, leaving the horizon hazy.
        Rgb c = mix(blue, Rgb{0.93f, 0.93f, 0.95f}, cloud * static_cast<float>(std::min(1.0, 3 * up)));
        const double ridge =
            unit * (10 + 7 * std::sin(x / (90.0 * unit)) + 4 * std::sin(x / (23.0 * unit) + 1) +
                    2.5 * grain_.at(x / unit, 5, 1));
        const double above = horizon_ - (y + 0.5);
        if (above < ridge) {
          const float tree = 0.2f + 0.05f * grain_.at(x / (0.7 * unit), y / (0.7 * unit), 0);
          // The ridge blends in over one pixel of height, which gives it a soft edge.
          c = mix(c, Rgb{tree * 0.7f, tree, tree * 0.55f}, std::clamp(static_cast<float>(ridge - above), 0.0f, 1.0f));
        }
        sky_[static_cast<std::size_t>(y) * w + x] = c;
      }
    }
  }

  // One pixel's span on the road, across and along, and the grain levels
  // that match it.
  struct Footprint {
    double across = 1;
    double along = 1;
    int coarse = 0;
    int fine = 0;
    int grass = 0;
  };
  // Metres of road per level-0 texel for the coarse grain, the fine grain and the grass.
  static constexpr double kGrainCell = 0.04;
  static constexpr double kFineCell = 0.006;
  static constexpr double kGrassCell = 0.07;

  Footprint footprint(double across, double along) const {
    // The wider of the two spans picks the level. At 20 m in a 1280-wide picture a pixel covers
    // about 0.018 m across but 0.28 m along; that is 6.9 coarse texels, so level 3 with its 0.32-m
    // texels is read.
    const double span = std::max(across, along);
    return {across, along, grain_.level_for(span / kGrainCell), grain_.level_for(span / kFineCell),
            grain_.level_for(span / kGrassCell)};
  }

  // Daylit road at (x, s).
  Rgb ground(double x, double s, const Footprint& print) const {
    const double wx = print.across;
    const double ws = print.along;
    const float coarse = grain_.at(x / kGrainCell, s / kGrainCell, print.coarse);
    // The constant offsets read the shared grain at other places, so the layers do not repeat each
    // other's pattern.
    const float fine = grain_.at(x / kFineCell + 311, s / kFineCell + 97, print.fine);
    const float tuft = grain_.at(x / kGrassCell + 613, s / kGrassCell + 421, print.grass);
    const float asphalt_level = 0.32f + 0.045f * coarse + 0.035f * fine;
    const Rgb asphalt{asphalt_level, asphalt_level, asphalt_level * 1.03f};
    const float g = 1 + 0.28f * tuft;
    const Rgb grass{0.27f * g, 0.40f * g, 0.15f * g};
    Rgb c = mix(grass, asphalt, cover(x, wx, kAsphaltLeft, kAsphaltRight));
    float paint = 0;
    for (const auto& [from, to] : kEdgeLines) paint += cover(x, wx, from, to);
    // Skips the dash arithmetic for pixels whose span cannot reach the centre line.
    if (x > kCentreLine - 0.06 - wx && x < kCentreLine + 0.06 + wx) {
      // The dashes are 3 m long in every 12 m, counted from where the drive starts.
      paint += cover(x, wx, kCentreLine - 0.06, kCentreLine + 0.06) * cover_periodic(s, ws, 12, 3);
    }
    return mix(c, Rgb{0.86f, 0.86f, 0.84f}, std::min(1.0f, paint));
  }
  Rgb ground(double x, double s, double wx, double ws) const { return ground(x, s, footprint(wx, ws)); }

  // What a ray meets when the tunnel may be in its way.
  Rgb trace(int px, int py, double dx, double dy, double travelled, double to_entrance, double to_exit) const {
    const double ground_at = dy > 0 ? kCameraHeight / dy : kInfinity;
    auto daylight = [&](double z) {
      if (z == kInfinity) return sky_[static_cast<std::size_t>(py) * clip_.width + px];
      return ground(dx * z, travelled + z, z / focal_, z / (focal_ * dy));
    };
    if (to_entrance > 0) {
      // Nearest first: road in front of the portal hides whatever lies behind it, so this has to
      // precede the tests on the entrance plane.
      if (ground_at <= to_entrance) return daylight(ground_at);
      // Where the ray crosses the entrance plane, in metres. The opening is tested before the
      // hill's face, as the face's bounds contain it.
      const double across = dx * to_entrance;
      const double up = kCameraHeight - dy * to_entrance;
      if (up >= 0 && up <= kCeiling && across >= kWallLeft && across <= kWallRight) {
        return inside_view(px, py, dx, dy, travelled, to_exit, ground_at);
      }
      if (up <= kFaceTop && std::abs(across) <= kFaceHalfWidth) {
        // The hill's face, with a concrete frame round the bore.
        const double wide = to_entrance / focal_;
        const float rock = grain_.at(across / 0.12 + 57, up / 0.12 + 911, grain_.level_for(wide / 0.12));
        const bool frame = up <= kCeiling + 0.8 && across >= kWallLeft - 0.8 && across <= kWallRight + 0.8;
        if (frame) return Rgb{0.62f, 0.61f, 0.58f} * (1 + 0.08f * rock);
        const float k = 1 + 0.3f * rock;
        return Rgb{0.40f * k, 0.39f * k, 0.33f * k};
      }
      return daylight(kInfinity);
    }
    return inside_view(px, py, dx, dy, travelled, to_exit, ground_at);
  }

  // From within the bore (or through its entrance): walls, ceiling and
  // road in the tunnel's light, and past the exit the daylight.
  Rgb inside_view(int px, int py, double dx, double dy, double travelled, double to_exit,
                  double ground_at) const {
    const double ceiling_at = dy < 0 ? (kCeiling - kCameraHeight) / -dy : kInfinity;
    // Dividing by a slope of the same sign keeps the depth positive for both walls; a ray straight
    // ahead meets neither.
    const double wall_at = dx > 0 ? kWallRight / dx : dx < 0 ? kWallLeft / dx : kInfinity;
    const double hit = std::min({ground_at, ceiling_at, wall_at});
    // Nothing in the bore is met before the exit, so the ray goes on to the daylit road or the
    // sky. Past this test the hit is finite.
    if (hit >= to_exit) {
      if (ground_at == kInfinity) return sky_[static_cast<std::size_t>(py) * clip_.width + px];
      return ground(dx * ground_at, travelled + ground_at, ground_at / focal_, ground_at / (focal_ * dy));
    }
    const double s = travelled + hit;
    // Pools of light under each lamp.
    const double phase = std::cos(M_PI * (s - kLampLength / 2) / kLampSpacing);
    const float pool = clip_.lamps ? static_cast<float>(0.7 + 0.6 * phase * phase) : 1.0f;
    // Exact comparison works because std::min returns one of its inputs unchanged.
    if (hit == ground_at) {
      const double across = dx * hit;
      const Rgb road = ground(across, s, hit / focal_, hit / (focal_ * dy));
      return road * (kInsideLight * pool);
    }
    if (hit == ceiling_at) {
      const double across = dx * hit;
      const double wx = hit / focal_;
      const double ws = hit / (focal_ * -dy);
      const float concrete = grain_.at(across / 0.08 + 7, s / 0.08 + 5, grain_.level_for(std::max(wx, ws) / 0.08));
      Rgb c = Rgb{0.42f, 0.42f, 0.41f} * ((1 + 0.15f * concrete) * kInsideLight * pool);
      if (clip_.lamps) {
        const float lamp =
            cover(across, wx, kLampRow.first, kLampRow.second) * cover_periodic(s, ws, kLampSpacing, kLampLength);
        // The lamp's own colour is not scaled by kInsideLight: it is a source, and it clips to
        // white.
        c = mix(c, Rgb{1.5f, 1.45f, 1.3f}, lamp);
      }
      return c;
    }
    const double up = kCameraHeight - dy * hit;
    const double wide = hit / focal_;
    // Only a ray that met a wall gets here, so dx is not 0. Walls seen at a shallow angle are
    // stretched along the road, as the road itself is by dy.
    const double along = hit / (focal_ * std::abs(dx));
    const float concrete = grain_.at(s / 0.08 + 3, up / 0.08 + 77, grain_.level_for(std::max(wide, along) / 0.08));
    const Rgb tiles = up < 1.2 ? Rgb{0.30f, 0.30f, 0.29f} : Rgb{0.62f, 0.62f, 0.60f};
    return tiles * ((1 + 0.12f * concrete) * kInsideLight * pool);
  }

  void draw_posts(double travelled, bool bored) {
    const int w = clip_.width;
    const int h = clip_.height;
    // Stations are multiples of the spacing, so posts stay fixed to the road. With 50-m spacing
    // and 120 m travelled the first is at 150 m. Keeping at least 0.5 m ahead bounds the scale
    // below and avoids dividing by 0.
    const double first = std::ceil((travelled + 0.5) / clip_.post_spacing) * clip_.post_spacing;
    // Far to near, each over what lies behind it.
    std::vector<double> stations;
    for (double s = first; s < travelled + 400; s += clip_.post_spacing) stations.push_back(s);
    const double to_entrance = tunnel_in_ - travelled;
    for (auto it = stations.rbegin(); it != stations.rend(); ++it) {
      const double s = *it;
      // No posts stand in the bore or within 2 m of either end; a tunnel that is only shade keeps
      // them.
      if (bored && s >= tunnel_in_ - 2 && s <= tunnel_out_ + 2) continue;
      // Past the entrance they are hidden by the hill until the car is
      // through it.
      if (bored && to_entrance > 0 && s > tunnel_in_) continue;
      const double z = s - travelled;
      const double k = focal_ / z;
      const double top = horizon_ + (kCameraHeight - kPostHeight) * k;
      const double foot = horizon_ + kCameraHeight * k;
      for (double across : kPosts) {
        const double left = centre_x_ + (across - kPostWidth / 2) * k;
        const double right = centre_x_ + (across + kPostWidth / 2) * k;
        const int x0 = std::max(0, static_cast<int>(std::floor(left)));
        // The last pixel may be touched by nothing when an edge falls on a pixel boundary; its
        // cover is then 0 and it is skipped below.
        const int x1 = std::min(w - 1, static_cast<int>(std::floor(right)));
        const int y0 = std::max(0, static_cast<int>(std::floor(top)));
        const int y1 = std::min(h - 1, static_cast<int>(std::floor(foot)));
        for (int y = y0; y <= y1; ++y) {
          const float cy = cover(y + 0.5, 1, top, foot);
          // A black band below the top, as on a delineator.
          const double height = kCameraHeight - (y + 0.5 - horizon_) / k;
          const bool band = height > 0.7 && height < 0.85;
          const Rgb paint = band ? Rgb{0.07f, 0.07f, 0.07f} : Rgb{0.90f, 0.90f, 0.88f};
          for (int x = x0; x <= x1; ++x) {
            // A post at 200 m is about 0.67 pixel wide in a 1280-wide picture, so it is blended by
            // that share rather than appearing and vanishing.
            const float c = cover(x + 0.5, 1, left, right) * cy;
            if (c <= 0) continue;
            Rgb& p = frame_[static_cast<std::size_t>(y) * w + x];
            p = mix(p, paint, c);
          }
        }
      }
    }
  }

  // The exposure and the light of the moment over the scene's radiance,
  // sensor grain, and 8 bits.
  void finish(double t, int index, std::string& out) {
    const double entrance = clip_.tunnel_start;
    const double exit = clip_.tunnel_start + clip_.tunnel_seconds;
    double gain = 1;
    if (clip_.tunnel == TunnelLook::kShade) {
      // By default the gain falls to 0.12 from 60 s to 60.5 s, holds until 70 s, climbs to 1.5 at
      // 70.8 s and is back at 1 by 72.3 s. The exit ramp starts from the held value, so the gain
      // is continuous only if the tunnel lasts at least 0.5 s.
      gain = t < exit ? ramp(t, entrance, entrance + 0.5, 1, 0.12)
                      : (t < exit + 0.8 ? ramp(t, exit, exit + 0.8, 0.12, 1.5) : ramp(t, exit + 0.8, exit + 2.3, 1.5, 1));
    } else {
      // The bore is already dark in the scene, so here the exposure only opens: 0.08 of daylight
      // times 1.5 gives 0.12.
      gain = t < exit ? ramp(t, entrance, entrance + 0.5, 1, 1.5) : ramp(t, exit, exit + 1.5, 1.5, 1);
    }
    const float k = static_cast<float>(gain);
    // Grain grows with the exposure a dark picture was opened by.
    const float spread = clip_.grain ? static_cast<float>(2.5 / 255 * std::max(1.0, gain)) : 0.0f;
    const std::size_t mask = noise_.size() - 1;
    // Each frame starts elsewhere in the noise table, so the grain changes from frame to frame
    // instead of sticking to the picture.
    const std::size_t start = (static_cast<std::size_t>(index) * 7919u * 131u) & mask;
    // Sized before the threads start, because they write their bytes in place.
    out.resize(frame_.size() * 3);
    const int w = clip_.width;
    // Clamping comes before the cast, which would otherwise wrap bright values; the added 0.5
    // rounds to the nearest level.
    auto level = [](float v) { return static_cast<char>(static_cast<int>(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f)); };
    auto rows = [&](int first_row, int step) {
      for (int y = first_row; y < clip_.height; y += step) {
        for (int x = 0; x < w; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * w + x;
          const Rgb& p = frame_[i];
          // The odd multiplier scatters neighbouring pixels over the table, and no entry is used
          // twice in a frame of up to 2^20 pixels, such as 1280x720. One sample serves all three
          // channels, so the grain changes brightness, not hue.
          const float e = spread > 0 ? spread * noise_[(start + i * 40503u) & mask] : 0.0f;
          out[3 * i] = level(p.r * k + e);
          out[3 * i + 1] = level(p.g * k + e);
          out[3 * i + 2] = level(p.b * k + e);
        }
      }
    };
    in_parallel(rows);
  }

  const DriveClip clip_;
  const Grain grain_;
  const double focal_;
  const double centre_x_;
  const double horizon_;
  const double tunnel_in_;
  const double tunnel_out_;
  std::vector<Rgb> sky_;
  // Scratch for the current frame, refilled by each render call, so one renderer must not render
  // two frames at once.
  std::vector<Rgb> frame_;
  std::vector<float> noise_;
};

}  // namespace

// The ASSERT macros return from this function alone, so after a failure the caller carries on
// unless it checks for one itself.
void make_drive_clip(const fs::path& out, const DriveClip& clip) {
  fs::create_directories(out.parent_path());
  DriveRenderer renderer(clip);
  platform::process::Command ffmpeg("/usr/bin/ffmpeg");
  // Raw video has no headers: ffmpeg cuts the stream into frames by this size and format alone, so
  // each render must supply exactly width x height x 3 bytes. The yuv420p output needs an even
  // width and height.
  ffmpeg.args({"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
               fmt::format("{}x{}", clip.width, clip.height), "-framerate", std::to_string(clip.fps), "-i", "-",
               "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  // Has to be added before the output path, since ffmpeg applies options to the file that follows
  // them.
  if (clip.grain) ffmpeg.args({"-crf", "32"});
  ffmpeg.arg(out.string());
  ffmpeg.set_stdin(platform::process::Stdio::piped());
  ffmpeg.set_stdout(platform::process::Stdio::null());
  ffmpeg.set_stderr(platform::process::Stdio::inherit());
  auto child = ffmpeg.spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const int frames = static_cast<int>(std::lround(clip.seconds * clip.fps));
  std::string bytes;
  for (int i = 0; i < frames; ++i) {
    renderer.render(i, bytes);
    auto written = child->write_stdin(bytes);
    ASSERT_TRUE(written.has_value()) << "ffmpeg stopped reading at frame " << i << ": " << written.error().message();
  }
  // ffmpeg reads until its input ends, so closing the pipe has to come before the wait, which
  // would otherwise never return.
  child->close_stdin();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(status->success()) << "ffmpeg failed encoding " << out.string();
}

}  // namespace zarvo::engine::ground_truth
