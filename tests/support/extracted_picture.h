// Whether a frame taken from an in-process decode is the picture the
// one-frame ffmpeg extraction gives for the same time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "image/decode.h"
#include "image/image.h"

namespace zarvo::testing {

// How far the two may lie apart. Both come from the same H.264 or MPEG-4
// decode, which those standards make exact; what may differ between FFmpeg
// builds is the scaler's conversion to full-range 4:2:0, whose optimised and
// plain paths may round a level apart, and what the quality-2 JPEG encode
// makes of that: a one-level change moves a block's coefficients by at most
// a quantiser step, a few levels per pixel. The neighbouring frame of a
// moving test picture differs from the asked one by far more than that
// where it moves, so a wrong picture does not pass.
inline constexpr int kMaxExtractedChannelDifference = 6;
inline constexpr double kMaxExtractedMeanDifference = 1.0;

inline void expect_extracted_picture(const image::Image& got, const std::string& extracted_jpeg) {
  auto want = image::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(extracted_jpeg.data()), extracted_jpeg.size()));
  ASSERT_TRUE(want.has_value()) << want.error().message();
  ASSERT_EQ(got.width(), want->width());
  ASSERT_EQ(got.height(), want->height());
  ASSERT_EQ(got.format(), want->format());
  int worst = 0;
  double sum = 0;
  for (std::size_t i = 0; i < got.data().size(); ++i) {
    const int d = std::abs(int{got.data()[i]} - int{want->data()[i]});
    worst = std::max(worst, d);
    sum += d;
  }
  EXPECT_LE(worst, kMaxExtractedChannelDifference);
  EXPECT_LE(sum / static_cast<double>(std::max<std::size_t>(got.data().size(), 1)), kMaxExtractedMeanDifference);
}

}  // namespace zarvo::testing
