/*
 * Computes the icon from geometry and packs RGBA pixels into a PNG held in memory. Each shape is a
 * function from a point to a coverage between 0 and 1, found from distances to its outline.
 * draw_icon_rgba() uses the glyph and play coverages as blend weights and the tile's as alpha, so
 * edges come out soft. encode_png_rgba() shares no state with the drawing and takes its size from
 * the caller.
 */
#include "shell/codegen/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace zarvo::shell::codegen {
namespace {

struct Color {
  double r, g, b;
};

// Coverage of a pixel by a rounded square of the icon's size, for soft edges.
double tile_coverage(double x, double y) {
  const double size = kIconSize;
  const double radius = 7.0;
  // Clamping finds the nearest point of the inner square from 7 to 25, so only the corners are
  // rounded. At (0.5, 16) d is 6.5 and coverage 1; at (0.5, 0.5) d is about 9.2 and coverage 0.
  const double cx = std::clamp(x, radius, size - radius);
  const double cy = std::clamp(y, radius, size - radius);
  const double d = std::hypot(x - cx, y - cy);
  return std::clamp(radius + 0.5 - d, 0.0, 1.0);
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  // Holding t to 0..1 makes points beyond an end measure to that end. The ends must differ, or
  // this divides zero by zero.
  const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

// Coverage of the "Z": two bars joined by a diagonal, strokes 3 px wide.
double glyph_coverage(double x, double y) {
  const double half_width = 1.5;
  double d = segment_distance(x, y, 9, 9, 23, 9);
  d = std::min(d, segment_distance(x, y, 23, 9, 9, 23));
  d = std::min(d, segment_distance(x, y, 9, 23, 23, 23));
  // Rows centred at 7.5, 8.5, 9.5 and 10.5 on the top bar get 0.5, 1, 1 and 0.5, adding up to the
  // 3 px stroke.
  return std::clamp(half_width + 0.5 - d, 0.0, 1.0);
}

// Coverage of a small play triangle in the lower right corner.
double play_coverage(double x, double y) {
  // Triangle (22,20) (22,28) (28,24), tested with edge functions.
  auto edge = [](double ax, double ay, double bx, double by, double px, double py) {
    return ((bx - ax) * (py - ay) - (by - ay) * (px - ax)) / std::hypot(bx - ax, by - ay);
  };
  // With this corner order edge() is negative inside, hence the minus signs. At (24, 24) the
  // distances are 2, 2.2 and 2.2, and the smallest decides.
  const double e = std::min({-edge(22, 20, 22, 28, x, y), -edge(22, 28, 28, 24, x, y),
                             -edge(28, 24, 22, 20, x, y)});
  return std::clamp(e + 0.5, 0.0, 1.0);
}

Color mix(Color a, Color b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Clamping before rounding keeps the cast within a byte.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

std::vector<uint8_t> draw_icon_rgba() {
  const Color background{15, 23, 42};   // the window's background colour
  const Color glyph_top{56, 189, 248};  // cyan
  const Color glyph_bottom{129, 140, 248};
  const Color play{244, 114, 182};
  std::vector<uint8_t> pixels(std::size_t{kIconSize} * kIconSize * 4);
  for (uint32_t y = 0; y < kIconSize; ++y) {
    for (uint32_t x = 0; x < kIconSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      Color c = background;
      c = mix(c, mix(glyph_top, glyph_bottom, py / kIconSize), glyph_coverage(px, py));
      // Blended last, so the play mark covers the Z where they overlap.
      c = mix(c, play, play_coverage(px, py));
      uint8_t* out = &pixels[(std::size_t{y} * kIconSize + x) * 4];
      out[0] = to_byte(c.r);
      out[1] = to_byte(c.g);
      out[2] = to_byte(c.b);
      // Colours are not multiplied by alpha, because PNG stores straight alpha.
      out[3] = to_byte(255.0 * tile_coverage(px, py));
    }
  }
  return pixels;
}

Result<std::vector<uint8_t>> encode_png_rgba(const std::vector<uint8_t>& rgba, uint32_t width,
                                             uint32_t height) {
  // Widening before the multiplication avoids 32-bit overflow, and the match keeps the row
  // pointers below inside the buffer.
  if (rgba.size() != std::size_t{width} * height * 4) {
    return make_error("icon pixels do not match the size", ErrorKind::kInvalidInput);
  }
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return make_error("cannot start the PNG encoder", ErrorKind::kInternal);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return make_error("cannot start the PNG encoder", ErrorKind::kInternal);
  }
  // libpng reports failures by longjmp; nothing with a destructor is created
  // between here and the end of the encoding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return make_error("PNG encoding failed", ErrorKind::kInternal);
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace zarvo::shell::codegen
