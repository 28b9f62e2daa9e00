// Camera motion between two sample frames: a shifted view moves, noise, a
// passer-by and a change of light do not, inside bars too, nor a thing
// crossing a smooth view, a cut is no motion; a pan too fast for the samples moves against the close view;
// the ground coming nearer (a camera carried forward over it) moves the
// close view, a fixed view of the ground does not; the thumbnails of a
// decoded JPEG and of the decoder's luma agree; and the JPEG size reader.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image/image.h"
#include "image/jpeg.h"
#include "ingestion/prescan/camera_motion.h"

namespace zarvo::ingestion::prescan {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;

// A grey frame whose pixel (x, y) has the level `level(x, y)`, plus seeded
// sensor noise of up to `noise` levels, clamped.
template <typename Level>
std::vector<std::uint8_t> paint(int noise, unsigned seed, const Level& level) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const int noisy = static_cast<int>(std::lround(level(x, y))) + (noise > 0 ? jitter(rng) : 0);
      const auto byte = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
      for (int c = 0; c < 3; ++c) rgb[(std::size_t{y} * kWidth + x) * 3 + c] = byte;
    }
  }
  return rgb;
}

// A smooth, detailed scene (a photograph's mix of coarse and fine shapes),
// seen through a frame whose top-left corner sits at (ox, oy) of the scene,
// with seeded sensor noise of up to `noise` levels and, optionally, a grey
// square standing in front of the camera.
std::vector<std::uint8_t> view(double ox, double oy, int noise, unsigned seed, int square_x = -1, double zoom = 0,
                               double roll_degrees = 0, double light = 0) {
  return paint(noise, seed, [&](std::uint32_t x, std::uint32_t y) {
    // The camera zooms by (1 + zoom) and rolls about the frame's centre:
    // a frame pixel sees the scene point nearer the centre.
    const double rx = x - kWidth / 2.0;
    const double ry = y - kHeight / 2.0;
    const double a = roll_degrees * 3.14159265358979323846 / 180.0;
    const double sx = kWidth / 2.0 + (std::cos(a) * rx - std::sin(a) * ry) / (1 + zoom) + ox;
    const double sy = kHeight / 2.0 + (std::sin(a) * rx + std::cos(a) * ry) / (1 + zoom) + oy;
    double v = 128 + light + 50 * std::sin(sx / 23.0) * std::cos(sy / 17.0) + 30 * std::sin((sx + 2 * sy) / 9.0) +
               20 * std::cos(sx / 61.0 - sy / 43.0);
    if (square_x >= 0 && static_cast<int>(x) >= square_x && static_cast<int>(x) < square_x + 60 && y >= 150 &&
        y < 210) {
      v = 200;
    }
    return v;
  });
}

// The view between black bars, `view_width` wide in the middle of the frame
// (a phone's portrait picture pillarboxed in landscape is under a third of
// the width).
std::vector<std::uint8_t> pillarboxed(std::vector<std::uint8_t> rgb, std::uint32_t view_width) {
  const std::uint32_t from = (kWidth - view_width) / 2;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (x >= from && x < from + view_width) continue;
      for (int c = 0; c < 3; ++c) rgb[(std::size_t{y} * kWidth + x) * 3 + c] = 0;
    }
  }
  return rgb;
}

CameraShift shift_between(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const auto ta = camera_thumbnail(a, kWidth, kHeight);
  const auto tb = camera_thumbnail(b, kWidth, kHeight);
  EXPECT_TRUE(ta && tb);
  return measure_camera_shift(*ta, *tb);
}

TEST(CameraMotionTest, WhatMovesTheCamera) {
  struct Case {
    const char* name;
    double ox, oy;
    int noise;
    int square_x;  // -1: none; else the square's place in the second view
    bool moved;
    double zoom = 0;
    double roll = 0;  // degrees
    std::uint32_t view_width = kWidth;  // narrower: pillarboxed
    double light = 0;  // levels the second view is brighter by
  };
  const Case cases[] = {
      {"the same view", 0, 0, 0, -1, false},
      {"the same view through heavy sensor noise", 0, 0, 24, -1, false},
      {"a passer-by in front of a fixed camera", 0, 0, 4, 300, false},
      {"handheld shake of 3 px", 3, -2, 4, -1, true},
      {"a drift of 12 px", 12, 0, 4, -1, true},
      {"a pan of 70 px", 70, 5, 4, -1, true},
      // Two samples of a slow zoom (a fifth over 30 s) or roll.
      {"a zoom in of 1.3 %", 0, 0, 4, -1, true, 0.013},
      {"a zoom out of 1 %", 0, 0, 4, -1, true, -0.01},
      {"a roll of 0.6 degrees", 0, 0, 4, -1, true, 0, 0.6},
      {"a zoom in off the centre", 2, 1, 4, -1, true, 0.015},
      {"a passer-by before a noisy fixed camera", 0, 0, 12, 200, false},
      // The bars stay put while the view between them moves.
      {"a portrait view between bars, through noise", 0, 0, 12, -1, false, 0, 0, 202},
      {"a passer-by in a portrait view between bars", 0, 0, 4, 300, false, 0, 0, 202},
      {"a pan of 18 px in a portrait view between bars", 18, 0, 4, -1, true, 0, 0, 202},
      {"a pan of 40 px in a portrait view between bars", 40, 0, 4, -1, true, 0, 0, 202},
      {"a zoom in of 2.5 % in a portrait view between bars", 0, 0, 4, -1, true, 0.025, 0, 202},
      {"a pan of 12 px in a 4:3 view between bars", 12, 0, 4, -1, true, 0, 0, 480},
      // A change of light moves every pixel alike, which no shift undoes.
      {"a fixed view as the light rises", 0, 0, 4, -1, false, 0, 0, kWidth, 12},
      {"a fixed portrait view between bars as the light rises", 0, 0, 4, -1, false, 0, 0, 202, 12},
      {"a pan of 12 px as the light rises", 12, 0, 4, -1, true, 0, 0, kWidth, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = pillarboxed(view(0, 0, c.noise, 1), c.view_width);
    const auto second =
        pillarboxed(view(c.ox, c.oy, c.noise, 2, c.square_x, c.zoom, c.roll, c.light), c.view_width);
    const CameraShift shift = shift_between(first, second);
    EXPECT_EQ(shift.moved, c.moved) << "shift " << shift.dx << "," << shift.dy << " still " << shift.still_error
                                    << " aligned " << shift.aligned_error << " zoom " << shift.scale << " roll "
                                    << shift.roll << " zoom errors " << shift.zoom_still_error << " / "
                                    << shift.zoom_aligned_error;
    // The test scene repeats along a diagonal, so a long pan may align on a
    // later repeat; it moved all the same.
    if (c.moved && c.zoom == 0 && c.roll == 0 && std::fabs(c.ox) <= 12) {
      // Thumbnail columns are 2 px of the frame; the second view looks
      // further right and down, so its picture lies left and up of the first.
      EXPECT_NEAR(shift.dx, -c.ox / 2.0, 1.0);
      EXPECT_NEAR(shift.dy, -c.oy / 2.0, 1.0);
    }
  }
}

// A view with a still sky over its upper `sky_rows` and, below, the test
// scene grown by (1 + zoom) about the point (`centre_x`, `sky_rows`), where
// a camera carried forward heads; `square_x` places a grey square in the
// lower part, `dim` scales the lower part's levels (a change of light).
std::vector<std::uint8_t> travel_view(double zoom, double centre_x, int noise, unsigned seed, int square_x = -1,
                                      double dim = 1, std::uint32_t sky_rows = 144) {
  return paint(noise, seed, [&](std::uint32_t x, std::uint32_t y) {
    double v = 0;
    if (y < sky_rows) {
      v = 150 + 60.0 * y / sky_rows + 18 * std::sin(x / 37.0) * std::sin(y / 11.0);
    } else {
      const double sx = centre_x + (x - centre_x) / (1 + zoom);
      const double sy = sky_rows + (y - sky_rows) / (1 + zoom);
      v = dim * (128 + 50 * std::sin(sx / 23.0) * std::cos(sy / 17.0) + 30 * std::sin((sx + 2 * sy) / 9.0) +
                 20 * std::cos(sx / 61.0 - sy / 43.0));
      if (square_x >= 0 && static_cast<int>(x) >= square_x && static_cast<int>(x) < square_x + 60 && y >= 250 &&
          y < 310) {
        v = 200;
      }
    }
    return v;
  });
}

// A camera carried forward under a still sky moved, wherever it heads; a
// fixed camera over the same view, with something moving or the light
// changing below the sky, did not.
TEST(CameraMotionTest, AForwardFlowBelowAStillSkyMovesTheCamera) {
  struct Case {
    const char* name;
    double zoom;
    double centre_x;
    int noise;
    int square_x;
    double dim;
    bool moved;
  };
  const Case cases[] = {
      {"carried forward, heading left of the centre", 0.04, 270, 4, -1, 1, true},
      {"carried forward, heading at the centre", 0.03, 320, 4, -1, 1, true},
      {"carried forward through heavy noise", 0.04, 270, 12, -1, 1, true},
      {"fixed, noise only", 0, 270, 12, -1, 1, false},
      {"fixed, a passer-by below the sky", 0, 270, 4, 300, 1, false},
      {"fixed, the ground darkening", 0, 270, 4, -1, 0.8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = travel_view(0, c.centre_x, c.noise, 1);
    const auto second = travel_view(c.zoom, c.centre_x, c.noise, 2, c.square_x, c.dim);
    const CameraShift shift = shift_between(first, second);
    EXPECT_EQ(shift.moved, c.moved) << "zoom " << shift.scale << " zoom errors " << shift.zoom_still_error << " / "
                                    << shift.zoom_aligned_error << " travelled " << shift.travelled;
  }
}

// The ground seen in perspective from a camera 1.3 m above it, heading for
// column 270 with the horizon at row 144 (a focal length of 400 px), after
// `travelled` metres: a texture fixed to the ground, finer detail fading
// with distance as a lens and the air blur it, under a still sky;
// `square_x` places a grey square on the ground's part of the picture,
// `dim` scales the ground's levels.
std::vector<std::uint8_t> ground_view(double travelled, int noise, unsigned seed, int square_x = -1, double dim = 1) {
  constexpr double kFocal = 400;
  constexpr double kAboveGround = 1.3;
  constexpr double kHorizon = 144;
  constexpr double kHeading = 270;
  return paint(noise, seed, [&](std::uint32_t x, std::uint32_t y) {
    double v = 0;
    if (y <= kHorizon) {
      v = 150 + 60.0 * y / kHorizon + 18 * std::sin(x / 37.0) * std::sin(y / 11.0);
    } else {
      const double z = kFocal * kAboveGround / (y - kHorizon);
      const double ground_x = (x - kHeading) * z / kFocal;
      const double ground_z = z + travelled;
      const double detail = std::exp(-z / 25.0);
      v = dim * (110 + detail * (45 * std::sin(ground_x / 0.6) * std::cos(ground_z / 1.7) +
                                 25 * std::sin((ground_x + 2 * ground_z) / 0.9)));
      if (square_x >= 0 && static_cast<int>(x) >= square_x && static_cast<int>(x) < square_x + 60 && y >= 250 &&
          y < 310) {
        v = 200;
      }
    }
    return v;
  });
}

// Over the close view's fraction of a second, a camera carried forward
// over the ground moved, at a walk and at a car's speed; a fixed camera
// over the same view, with something moving or the light changing on the
// ground, did not; and only the close view's measure looks for it.
TEST(CameraMotionTest, TheGroundComingNearerMovesTheCloseView) {
  struct Case {
    const char* name;
    double travelled;  // metres between the two pictures
    int noise;
    int square_x;
    double dim;
    bool moved;
  };
  const Case cases[] = {
      {"a walk's 0.3 m", 0.3, 4, -1, 1, true},
      {"a car's 4 m", 4, 4, -1, 1, true},
      {"a car's 4 m through heavy noise", 4, 12, -1, 1, true},
      {"fixed, noise only", 0, 12, -1, 1, false},
      {"fixed, a passer-by on the ground", 0, 4, 300, 1, false},
      {"fixed, the ground darkening", 0, 4, -1, 0.8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = camera_thumbnail(ground_view(0, c.noise, 1), kWidth, kHeight);
    const auto b = camera_thumbnail(ground_view(c.travelled, c.noise, 2, c.square_x, c.dim), kWidth, kHeight);
    ASSERT_TRUE(a && b);
    const CameraShift close = measure_camera_shift(*a, *b, CameraMotions::kShiftOrForward);
    // No shift explains it: the ground's travel does.
    EXPECT_EQ(close.moved, c.moved) << "shift " << close.dx << "," << close.dy;
    EXPECT_EQ(close.forward, c.moved);
    EXPECT_FALSE(measure_camera_shift(*a, *b, CameraMotions::kShift).forward);
  }
}

TEST(CameraMotionTest, NothingIsMeasuredAcrossACutOrAnUnreadableFrame) {
  image::Image picture(kWidth, kHeight, image::PixelFormat::kRgb8);
  const auto rgb = view(0, 0, 0, 1);
  std::copy(rgb.begin(), rgb.end(), picture.mutable_data().begin());
  const auto jpeg = image::encode_jpeg(picture, 80);
  ASSERT_TRUE(jpeg);
  const auto still = camera_thumbnail_of_frame(*jpeg, rgb);
  const auto moved = camera_thumbnail_of_frame(*jpeg, view(10, 0, 0, 1));
  const auto unreadable = camera_thumbnail_of_frame(*jpeg, {});
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(camera_moved_between(still, moved, false), std::optional<bool>(true));
  EXPECT_EQ(camera_moved_between(moved, moved, false), std::optional<bool>(false));
  EXPECT_EQ(camera_moved_between(still, moved, true), std::nullopt) << "across a cut";
  EXPECT_EQ(camera_moved_between(still, unreadable, false), std::nullopt) << "an undecodable frame";
  EXPECT_EQ(camera_moved_between(unreadable, still, false), std::nullopt) << "the frame after it";
  EXPECT_EQ(camera_moved_between(std::nullopt, still, false), std::nullopt) << "the first frame";

  CompressedDomainCut cut;
  cut.timestamp_seconds = 5.0;
  const std::vector<CompressedDomainCut> cuts = {cut};
  EXPECT_TRUE(any_cut_between(cuts, 4.5, 5.0));
  EXPECT_FALSE(any_cut_between(cuts, 5.0, 6.0));
}

// Pans too fast for samples 2 s apart (the second sample shows another
// part of the scene, or the view a portrait picture leaves between its
// bars has passed on) move the camera against the view kCameraCloseSeconds
// before the later sample, by its shift; a fixed camera moves against
// neither.
TEST(CameraMotionTest, APanTooFastForTheSamplesMovesAgainstTheCloseView) {
  struct Case {
    const char* name;
    double speed;  // frame widths a second
    std::uint32_t view_width;
    int noise;
    double light;  // levels a second
    bool moved;
  };
  const Case cases[] = {
      {"a pan of half the width a second", 0.5, kWidth, 4, 0, true},
      {"a pan of half the width a second as the light swings", 0.5, kWidth, 4, 6, true},
      {"a pan of a quarter of the width a second in a portrait view", 0.25, 202, 4, 0, true},
      {"a fixed camera through noise", 0, kWidth, 12, 0, false},
      {"a fixed camera as the light swings", 0, kWidth, 4, 6, false},
      {"a fixed portrait view through noise", 0, 202, 12, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = [&](double seconds, unsigned seed) {
      return pillarboxed(view(c.speed * kWidth * seconds, 0, c.noise, seed, -1, 0, 0, c.light * seconds),
                         c.view_width);
    };
    const auto previous = camera_thumbnail(at(0, 1), kWidth, kHeight);
    const auto close = camera_thumbnail(at(2 - kCameraCloseSeconds, 2), kWidth, kHeight);
    const auto sample = camera_thumbnail(at(2, 3), kWidth, kHeight);
    ASSERT_TRUE(previous && close && sample);
    const std::optional<bool> by_samples = camera_moved_between(previous, sample, false);
    const std::optional<bool> by_close = measure_camera_shift(*close, *sample, CameraMotions::kShift).moved;
    EXPECT_EQ(by_close, std::optional<bool>(c.moved));
    EXPECT_EQ(either_moved(by_samples, by_close), std::optional<bool>(c.moved))
        << "the samples alone: " << by_samples.value_or(false);
  }
  // Zooms are left to the samples: the close view is compared by its shift.
  const auto zoomed = camera_thumbnail(view(0, 0, 4, 2, -1, 0.013), kWidth, kHeight);
  const auto unzoomed = camera_thumbnail(view(0, 0, 4, 1), kWidth, kHeight);
  EXPECT_TRUE(measure_camera_shift(*unzoomed, *zoomed).moved);
  EXPECT_FALSE(measure_camera_shift(*unzoomed, *zoomed, CameraMotions::kShift).moved);

  EXPECT_EQ(either_moved(false, true), std::optional<bool>(true));
  EXPECT_EQ(either_moved(true, std::nullopt), std::optional<bool>(true));
  EXPECT_EQ(either_moved(std::nullopt, false), std::optional<bool>(false));
  EXPECT_EQ(either_moved(false, false), std::optional<bool>(false));
  EXPECT_EQ(either_moved(std::nullopt, std::nullopt), std::nullopt);
}

// A square crossing a smooth gradient before a fixed camera, a fifth of a
// second apart, is matched by its own shift as a pan over the same scene
// would be; only the pan carries the gradient with it.
TEST(CameraMotionTest, AThingCrossingASmoothViewIsNoPan) {
  struct Case {
    const char* name;
    double pan;     // px the camera turned by
    double square;  // px the square moved by on its own
    bool moved;
  };
  const Case cases[] = {
      {"a square crossing a still gradient", 0, 24, false},
      {"a pan over the gradient and its square", 24, 0, true},
      {"a pan of 6 px over the gradient and its square", 6, 0, true},
  };
  auto scene = [](double pan, double square_x, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> jitter(-4, 4);
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const double sx = x + pan;
        double v = 60 + sx * 120 / kWidth + y * 40.0 / kHeight;
        if (sx >= square_x && sx < square_x + 80 && y >= 140 && y < 220) v = 220;
        const auto byte = static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(v)) + jitter(rng), 0, 255));
        for (int c = 0; c < 3; ++c) rgb[(std::size_t{y} * kWidth + x) * 3 + c] = byte;
      }
    }
    return rgb;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CameraShift shift = shift_between(scene(0, 280, 1), scene(c.pan, 280 + c.square, 2));
    EXPECT_EQ(shift.moved, c.moved) << "shift " << shift.dx << "," << shift.dy << " still " << shift.still_error
                                    << " aligned " << shift.aligned_error;
  }
}

// A sample's thumbnail comes from its JPEG's decoded pixels, its close
// view's from the decoder's luma plane: the two agree to a level or two on
// any colour, studio levels stretched to full range, so that comparing
// them measures the camera and not the way each was made.
TEST(CameraMotionTest, ThumbnailsOfTheDecodedJpegAndOfTheLumaPlaneAgree) {
  struct Case {
    const char* name;
    std::array<int, 3> left, right;  // RGB of the frame's two halves
    bool limited_range;
  };
  const Case cases[] = {
      {"grey levels, studio range", {40, 40, 40}, {220, 220, 220}, true},
      {"black and white, studio range", {0, 0, 0}, {255, 255, 255}, true},
      {"saturated green and blue, full range", {0, 255, 0}, {0, 0, 255}, false},
      {"saturated red and yellow, studio range", {255, 0, 0}, {255, 255, 0}, true},
  };
  constexpr std::uint32_t kStride = kWidth + 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    std::vector<std::uint8_t> plane(std::size_t{kStride} * kHeight, 0);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::array<int, 3>& colour = x < kWidth / 2 ? c.left : c.right;
        for (int k = 0; k < 3; ++k) rgb[(std::size_t{y} * kWidth + x) * 3 + k] = static_cast<std::uint8_t>(colour[k]);
        // The Y the decoder holds for this colour (BT.601).
        const double luma = 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2];
        plane[std::size_t{y} * kStride + x] =
            static_cast<std::uint8_t>(std::lround(c.limited_range ? 16 + luma * 219 / 255 : luma));
      }
    }
    const auto from_jpeg = camera_thumbnail(rgb, kWidth, kHeight);
    const auto from_plane = camera_thumbnail_of_luma(plane.data(), kStride, kWidth, kHeight, c.limited_range);
    ASSERT_TRUE(from_jpeg && from_plane);
    ASSERT_EQ(from_jpeg->width, from_plane->width);
    ASSERT_EQ(from_jpeg->height, from_plane->height);
    EXPECT_EQ(from_plane->width, kCameraThumbnailWidth);
    int worst = 0;
    for (std::size_t i = 0; i < from_jpeg->luma.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<int>(from_jpeg->luma[i]) - static_cast<int>(from_plane->luma[i])));
    }
    EXPECT_LE(worst, 1);
  }
  EXPECT_FALSE(camera_thumbnail_of_luma(nullptr, kStride, kWidth, kHeight, true));
}

TEST(CameraMotionTest, JpegPictureSize) {
  image::Image picture(48, 20, image::PixelFormat::kRgb8);
  const auto jpeg = image::encode_jpeg(picture, 80);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg_picture_size(*jpeg), (std::pair<std::uint32_t, std::uint32_t>{48, 20}));
  const std::vector<std::uint8_t> cut_short(jpeg->begin(), jpeg->begin() + 6);
  EXPECT_EQ(jpeg_picture_size(cut_short), std::nullopt);
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_EQ(jpeg_picture_size(png), std::nullopt);
}

}  // namespace
}  // namespace zarvo::ingestion::prescan
