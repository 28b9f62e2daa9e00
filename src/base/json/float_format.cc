#include "base/json/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace zarvo::json {
namespace {

// A finite non-zero value as shortest decimal digits: value = 0.digits * 10^kk.
struct Shortest {
  bool negative = false;
  std::string digits;
  int kk = 0;
};

template <typename Float>
Shortest shortest_digits(Float x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.kk = exponent + 1;
  return out;
}

std::string exponent_form(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1);
  }
  out += 'e';
  out += std::to_string(s.kk - 1);
  return out;
}

// Plain decimal; `min_fraction` is 1 for forms that keep ".0" on integers.
std::string decimal_form(const Shortest& s, int min_fraction) {
  std::string out = s.negative ? "-" : "";
  const int length = static_cast<int>(s.digits.size());
  if (s.kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.kk), '0');
    out += s.digits;
  } else if (s.kk >= length) {
    out += s.digits;
    out.append(static_cast<std::size_t>(s.kk - length), '0');
    if (min_fraction > 0) out += ".0";
  } else {
    out.append(s.digits, 0, static_cast<std::size_t>(s.kk));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(s.kk));
  }
  return out;
}

std::string non_finite(double x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

std::string zero(bool negative, bool keep_fraction) {
  std::string out = negative ? "-0" : "0";
  if (keep_fraction) out += ".0";
  return out;
}

// JSON layout: plain decimal while the decimal exponent kk is in (lo, hi].
template <typename Float>
std::string json_number(Float x, int lo, int hi) {
  if (!std::isfinite(x)) return "null";
  if (x == 0) return zero(std::signbit(x), true);
  Shortest s = shortest_digits(x);
  if (s.kk > lo && s.kk <= hi) return decimal_form(s, 1);
  return exponent_form(s);
}

template <typename Float>
std::string debug_form(Float x) {
  if (!std::isfinite(x)) return non_finite(x);
  if (x == 0) return zero(std::signbit(x), true);
  const Float magnitude = std::fabs(x);
  Shortest s = shortest_digits(x);
  if (magnitude < Float(1e-4) || magnitude >= Float(1e16)) return exponent_form(s);
  return decimal_form(s, 1);
}

template <typename Float>
std::string display_form(Float x) {
  if (!std::isfinite(x)) return non_finite(x);
  if (x == 0) return zero(std::signbit(x), false);
  return decimal_form(shortest_digits(x), 0);
}

}  // namespace

std::string format_f64(double x) { return json_number(x, -5, 16); }
// The double nearest to a decimal of at most nine significant digits reads
// back to that decimal, so its shortest digits are the f32's own. From 2^24
// up, f32_to_json_double's plain text may carry every integer digit
// instead ("123456792"), so those values take the round trip itself.
std::string format_f32_as_f64(float x) {
  if (std::fabs(x) >= 16777216.0f) return format_f64(f32_to_json_double(x));
  return json_number(x, -5, 16);
}
std::string format_f32(float x) { return json_number(x, -6, 13); }

std::string debug_f64(double x) { return debug_form(x); }
std::string debug_f32(float x) { return debug_form(x); }

std::string display_f64(double x) { return display_form(x); }
std::string display_f32(float x) { return display_form(x); }

std::string fixed(double x, int digits) {
  if (!std::isfinite(x)) return non_finite(x);
  // fmt prints the exact binary value rounded half to even, as required here.
  return fmt::format("{:.{}f}", x, digits < 0 ? 0 : digits);
}

std::string display_rounded(double x, int digits) {
  std::string out = fixed(x, digits);
  if (!std::isfinite(x)) return out;
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  // Zero itself, or a small value that rounding would show as zero.
  if (out == "0" || out == "-0") return display_f64(x);
  return out;
}

double f32_to_json_double(float x) {
  if (!std::isfinite(x)) return static_cast<double>(x);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, x);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace zarvo::json
