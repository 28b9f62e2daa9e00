/*
 * Checks that format_f32_as_f64 gives the same text as widening with f32_to_json_double and then
 * calling format_f64, first for chosen edge values and then for random bit patterns.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/json/float_format.h"

namespace zarvo::json {
namespace {

TEST(FormatF32AsF64Test, MatchesTheRoundTripThroughADouble) {
  const float specials[] = {0.0f, -0.0f, 0.1f, -2.0f, 1e-5f, 9.99999e-6f, 1e-7f, 1e16f, 9.9999e15f,
                            1.5e16f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::denorm_min(), 40.0f, 123456789.0f};
  for (float x : specials) EXPECT_EQ(format_f32_as_f64(x), format_f64(f32_to_json_double(x))) << x;
  EXPECT_EQ(format_f32_as_f64(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(format_f32_as_f64(-std::numeric_limits<float>::infinity()), "null");

  // Bit patterns across the whole range.
  std::mt19937 random(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(random());
    float x;
    std::memcpy(&x, &bits, sizeof x);
    // NaN and infinity were checked above against the literal "null".
    if (!std::isfinite(x)) continue;
    ASSERT_EQ(format_f32_as_f64(x), format_f64(f32_to_json_double(x))) << bits;
  }
}

}  // namespace
}  // namespace zarvo::json
