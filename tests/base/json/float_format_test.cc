/*
 * Tests the number formats one value can take: JSON text, debug text, display text, a rounded form
 * and a fixed number of digits. One table compares the first three side by side, as they differ in
 * exponents, trailing ".0" and NaN. Further tests cover 32-bit values, ties in rounding, and
 * reading JSON text back to the same double.
 */
#include "base/json/float_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zarvo::json {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct F64Case {
  double value;
  const char* json;
  const char* debug;
  const char* display;
};

TEST(FloatFormatTest, F64Forms) {
  // The forms part at the edges. At 1e-5 JSON still writes decimals while debug uses an exponent;
  // from 1e16 up both use one. Display uses no exponent in these rows and drops ".0".
  const F64Case cases[] = {
      {1.0, "1.0", "1.0", "1"},
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {12.0, "12.0", "12.0", "12"},
      {40.0, "40.0", "40.0", "40"},
      {7.25, "7.25", "7.25", "7.25"},
      {-7.25, "-7.25", "-7.25", "-7.25"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.000012345, "0.000012345", "1.2345e-5", "0.000012345"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1.5e16, "1.5e16", "1.5e16", "15000000000000000"},
      {123456789.125, "123456789.125", "123456789.125", "123456789.125"},
      {1e300, "1e300", "1e300", nullptr},
      {5e-324, "5e-324", "5e-324", nullptr},
      {kNaN, "null", "NaN", "NaN"},
      {kInf, "null", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_f64(c.value), c.json);
    EXPECT_EQ(debug_f64(c.value), c.debug);
    // A null display text marks rows whose display form is not checked.
    if (c.display) {
      EXPECT_EQ(display_f64(c.value), c.display);
    }
  }
}

// A measured value shown to a person: a few digits, no trailing zeros, and
// never zero when it is not.
TEST(FloatFormatTest, DisplayRoundedKeepsAFewDigits) {
  // A value that would round to zero keeps its own digits: 0.0001234 at three places is shown in
  // full. Otherwise rounding applies and trailing zeros go; -0.25 at one place is a tie and goes
  // to the even -0.2.
  const struct {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {7.0 / 12.0, 3, "0.583"}, {0.5, 3, "0.5"},      {1.0, 3, "1"},       {0.99, 3, "0.99"},
      {0.7619, 3, "0.762"},     {-0.25, 1, "-0.2"},  {12.3456, 2, "12.35"}, {0.0, 3, "0"},
      {-0.0, 3, "-0"},          {0.0001234, 3, "0.0001234"}, {-0.0004, 3, "-0.0004"}, {kNaN, 3, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_rounded(c.value, c.digits), c.text) << c.value;
}

TEST(FloatFormatTest, F32DigitsAreShortenedAsF32) {
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(0.3f), "0.3");
  EXPECT_EQ(format_f32(1.0f), "1.0");
  EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(format_f32(1e-7f), "1e-7");
  // A 32-bit value changes to an exponent at 1e13, where the 64-bit form still writes 1e15 in
  // full.
  EXPECT_EQ(format_f32(1e13f), "1e13");
  EXPECT_EQ(format_f32(std::nanf("")), "null");
  EXPECT_EQ(debug_f32(0.1f), "0.1");
  EXPECT_EQ(debug_f32(1e-5f), "1e-5");
  EXPECT_EQ(display_f32(0.1f), "0.1");
  EXPECT_EQ(display_f32(2.0f), "2");
  // The widened value is what nlohmann would print; ours keeps the f32 digits.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(FloatFormatTest, FixedRoundsTheExactValueHalfToEven) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // 0.25, 0.375, 2.5 and 3.5 are exact in binary, so they are true ties and go to the even digit:
  // 2.5 gives 2 and 3.5 gives 4. A negative value that rounds to zero keeps its sign.
  const Case cases[] = {
      {0.25, 1, "0.2"},   {0.35, 1, "0.3"},  // 0.35 is just below the tie
      {0.375, 2, "0.38"}, {2.5, 0, "2"},     {3.5, 0, "4"},
      {1.0, 1, "1.0"},    {-0.04, 1, "-0.0"}, {12.3456, 3, "12.346"},
      {kNaN, 1, "NaN"},   {-kInf, 2, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.value, c.digits), c.text) << c.value << " digits " << c.digits;
  }
}

TEST(FloatFormatTest, F32ToJsonDoubleCarriesTheShortestDigits) {
  // The result equals the double literal 0.1, not the widened float.
  EXPECT_EQ(f32_to_json_double(0.1f), 0.1);
  EXPECT_EQ(format_f64(f32_to_json_double(0.1f)), "0.1");
  EXPECT_EQ(format_f64(f32_to_json_double(123.456f)), "123.456");
  EXPECT_TRUE(std::isnan(f32_to_json_double(std::nanf(""))));
}

TEST(FloatFormatTest, JsonTextReadsBackExactly) {
  // 9007199254740993 is 2^53 + 1 and has no double of its own, so the literal is already rounded.
  // The test compares with that stored value.
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-6, 123456.789e10, 9007199254740993.0, 4.9e-324}) {
    EXPECT_EQ(std::strtod(format_f64(v).c_str(), nullptr), v) << format_f64(v);
  }
}

}  // namespace
}  // namespace zarvo::json
