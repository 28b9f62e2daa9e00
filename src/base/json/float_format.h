// Float texts of the base library: JSON numbers, debug and display forms and
// fixed precision, all built on the shortest digits that read back exactly.
// JSON writers and error messages use these instead of nlohmann's own output.
#pragma once

#include <string>

namespace zarvo::json {

// JSON number text: the shortest digits that read back to the same double,
// plain decimal for 1e-5 <= |x| < 1e16 (integral values keep ".0": "40.0"),
// exponent form outside it ("1e-7", "1.5e16"). 0.0 -> "0.0", -0.0 -> "-0.0".
// A value that is not finite has no JSON number and gives "null".
std::string format_f64(double x);

// As format_f64 for a 32-bit value: the digits are shortened as f32, so 0.1f
// gives "0.1". Plain decimal covers 1e-6 <= |x| < 1e13, the f32 range of the
// same shortest-digit writer that the rest of the system's JSON comes from.
std::string format_f32(float x);

// Debug form: plain decimal with at least one fractional digit ("12.0"),
// exponent form when |x| >= 1e16 or 0 < |x| < 1e-4 ("1e16", "1e-5").
// Non-finite values give "NaN", "inf", "-inf".
std::string debug_f64(double x);
std::string debug_f32(float x);

// Display form: never an exponent, integral values without ".0"
// (1.0 -> "1", 1e-7 -> "0.0000001", -0.0 -> "-0"). Non-finite as debug.
std::string display_f64(double x);
std::string display_f32(float x);

// Display form of `x` rounded to `digits` fractional digits, for a measured
// value shown to a person: 0.5833333333333334 -> "0.583", 0.5 -> "0.5",
// 1.0 -> "1". A value that is not zero but rounds to it keeps its display
// form (0.0001234 at 3 digits -> "0.0001234"), so it never reads as zero.
// Non-finite as debug.
std::string display_rounded(double x, int digits);

// Fixed precision: `digits` fractional digits, correctly rounded from the exact
// binary value (ties to even): fixed(0.25, 1) -> "0.2". Non-finite as debug.
std::string fixed(double x, int digits);

// format_f64(f32_to_json_double(x)), without the round trip through a
// double: the f32 digits in the f64 layout. For writers of many values.
std::string format_f32_as_f64(float x);

// The double closest to the shortest f32 text of `x` (0.1f -> 0.1), so a value
// tree holding it writes the f32 digits. Non-finite values pass through.
double f32_to_json_double(float x);

}  // namespace zarvo::json
