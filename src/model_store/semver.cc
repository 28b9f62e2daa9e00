/*
 * Turns version text into a SemVersion, writes one back out and puts two in order. Parsing peels
 * the text from the right: build metadata, then the pre-release, then the three numbers, and a
 * malformed piece makes the whole result nullopt. Comparison runs the other way, from the major
 * number down to the build identifiers, and does not recheck identifiers that were filled in
 * without parse.
 */
#include "model_store/semver.h"

#include <charconv>

#include "base/ascii.h"

namespace zarvo::model_store {
namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Out-of-range values are refused, not clamped: 18446744073709551616, one above the uint64
// maximum, makes from_chars report an error. A lone "0" passes, "01" does not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // For the last identifier dot is npos, and substr clamps the huge count to the end of the
    // text.
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      const bool ok = base::is_ascii_alnum(c) || c == '-';
      if (!ok) return std::nullopt;
    }
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare as numbers and before alphanumeric ones.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_numeric(a);
  const bool bn = is_numeric(b);
  if (an && bn) {
    // Without leading zeros the longer digit string is the larger number, so "9" comes before "10"
    // and no length can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a <=> b;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVersion> SemVersion::parse(std::string_view text) {
  SemVersion v;
  // Build metadata is cut first because it may hold dashes: in "1.0.0+a-b" the dash would
  // otherwise start a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVersion::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto append = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += '.';
      out += ids[i];
    }
  };
  append('-', pre_release);
  append('+', build);
  return out;
}

std::strong_ordering operator<=>(const SemVersion& a, const SemVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release orders before the same version without one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // A missing build is an empty list and orders first: 1.0.0 before 1.0.0+a, the reverse of the
  // pre-release rule. operator== uses this result, so versions differing only in build are
  // unequal.
  return compare_identifiers(a.build, b.build);
}

}  // namespace zarvo::model_store
