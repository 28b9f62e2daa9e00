/*
 * Turns nanosecond instants into RFC 3339 or SQLite text and back, and into Unix counts. Writing
 * goes through split, which breaks an instant into calendar fields for two helpers to print.
 * Reading goes through a Cursor whose steps return false on failure and keep the message:
 * read_date_time yields seconds and nanoseconds as if in UTC, parse_rfc3339 then applies the
 * offset, and to_time_point checks the range last. Both parsers refuse leftover text.
 */
#include "base/time.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zarvo::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Fields {
  std::chrono::year_month_day date;
  int64_t hour = 0, minute = 0, second = 0, nanos = 0;
};

// Floors instead of truncating, so an instant before 1970 still gets a time of day from 0 up: one
// nanosecond before the epoch becomes 1969-12-31 23:59:59 with 999999999 nanoseconds.
Fields split(SystemTime t) {
  const auto day = std::chrono::floor<days>(t);
  const nanoseconds tod = t - day;
  Fields f;
  f.date = std::chrono::year_month_day(std::chrono::sys_days(day));
  const int64_t secs = std::chrono::floor<seconds>(tod).count();
  f.hour = secs / 3600;
  f.minute = secs / 60 % 60;
  f.second = secs % 60;
  f.nanos = (tod - seconds(secs)).count();
  return f;
}

std::string date_time_text(const Fields& f, char separator) {
  // Nanosecond time points only reach years 1677 to 2262: always four digits.
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(f.date.year()),
                     static_cast<unsigned>(f.date.month()), static_cast<unsigned>(f.date.day()),
                     separator, f.hour, f.minute, f.second);
}

// Integer division cuts digits off and never rounds up, so the fraction can't carry into the
// seconds already written. With kAutoSi, 1'500'000 isn't a whole number of milliseconds but is one
// of microseconds, and gives ".001500".
std::string fraction_text(int64_t nanos, SecondsFormat format) {
  if (format == SecondsFormat::kAutoSi) {
    if (nanos == 0) return "";
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
  }
  switch (format) {
    case SecondsFormat::kMillis: return fmt::format(".{:03}", nanos / 1'000'000);
    case SecondsFormat::kMicros: return fmt::format(".{:06}", nanos / 1'000);
    case SecondsFormat::kNanos: return fmt::format(".{:09}", nanos);
    default: return "";
  }
}

// A forward-only reader over the text being parsed; the first failure sticks.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  // Takes exactly count digits, with no sign or space allowed. On failure out holds a partial
  // value that must not be used.
  bool digits(int count, int64_t& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return fail_short();
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail_invalid();
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  bool literal(std::string_view accepted) {
    if (at_end()) return fail_short();
    if (accepted.find(text_[pos_]) == std::string_view::npos) return fail_invalid();
    ++pos_;
    return true;
  }

  // One or more digits after the '.', read as nanoseconds.
  bool fraction(int64_t& nanos) {
    nanos = 0;
    int count = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      // Digits past the ninth are still consumed, so they don't count as trailing input, but they
      // leave the value alone and can't overflow it.
      if (count < 9) nanos = nanos * 10 + (peek() - '0');
      ++count;
      skip();
    }
    if (count == 0) return at_end() ? fail_short() : fail_invalid();
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    return true;
  }

  bool fail_short() { return set_error("premature end of input"); }
  bool fail_invalid() { return set_error("input contains invalid characters"); }
  bool fail_range() { return set_error("input is out of range"); }
  bool fail_trailing() { return set_error("trailing input"); }

  Error error() const { return Error(error_, ErrorKind::kParse); }

 private:
  bool set_error(const char* message) {
    if (error_.empty()) error_ = message;
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// A calendar reading split into whole seconds since the epoch and nanoseconds,
// kept apart until the offset is applied so that range checks see the result.
struct Reading {
  int64_t secs = 0;
  int64_t nanos = 0;
};

// "YYYY-MM-DD<sep>HH:MM:SS[.fraction]" as if it were UTC.
bool read_date_time(Cursor& in, std::string_view separators, Reading& out) {
  int64_t year, month, day, hour, minute, second, nanos = 0;
  if (!in.digits(4, year) || !in.literal("-") || !in.digits(2, month) || !in.literal("-") ||
      !in.digits(2, day) || !in.literal(separators) || !in.digits(2, hour) ||
      !in.literal(":") || !in.digits(2, minute) || !in.literal(":") || !in.digits(2, second)) {
    return false;
  }
  if (in.peek() == '.') {
    in.skip();
    if (!in.fraction(nanos)) return false;
  }
  // Two digits can reach 99, which chrono's month and day can hold, so ok() is what rejects month
  // 13 or February 30.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is a leap second; it lands on the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return in.fail_range();
  const int64_t days_since_epoch = std::chrono::sys_days(date).time_since_epoch().count();
  // For 23:59:60 the time part adds up to 86400, which is midnight of the next day.
  out.secs = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second;
  out.nanos = nanos;
  return true;
}

// Nanosecond time points span about 1677 to 2262; later or earlier texts are
// refused rather than wrapped around.
bool to_time_point(Cursor& in, const Reading& r, SystemTime& out) {
  // The limit is 9223372035, one second under what fits, which leaves room for the fraction added
  // below. The comparison is made in whole seconds because converting year 9999 to nanoseconds
  // would already overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (r.secs > kMaxSecs || r.secs < -kMaxSecs) return in.fail_range();
  out = SystemTime(seconds(r.secs) + nanoseconds(r.nanos));
  return true;
}

}  // namespace

std::string to_rfc3339(SystemTime t, SecondsFormat format) {
  const Fields f = split(t);
  return date_time_text(f, 'T') + fraction_text(f.nanos, format) + "+00:00";
}

std::string now_rfc3339(SecondsFormat format) { return to_rfc3339(now(), format); }

Result<SystemTime> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  Reading local;
  if (!read_date_time(in, "Tt ", local)) return std::unexpected(in.error());
  if (in.at_end()) {
    in.fail_short();
    return std::unexpected(in.error());
  }
  const char sign = in.peek();
  if (sign == 'Z' || sign == 'z') {
    in.skip();
  } else {
    int64_t off_hour, off_minute;
    if (!in.literal("+-") || !in.digits(2, off_hour) || !in.literal(":") ||
        !in.digits(2, off_minute)) {
      return std::unexpected(in.error());
    }
    if (off_hour > 23 || off_minute > 59) {
      in.fail_range();
      return std::unexpected(in.error());
    }
    // Local time is ahead of UTC for "+", so the offset is taken off: 10:00:00+02:00 becomes
    // 08:00:00 UTC. This can move the reading to another day, which plain seconds handle without
    // calendar work.
    const int64_t offset = off_hour * 3600 + off_minute * 60;
    local.secs += sign == '+' ? -offset : offset;
  }
  if (!in.at_end()) {
    in.fail_trailing();
    return std::unexpected(in.error());
  }
  SystemTime t;
  if (!to_time_point(in, local, t)) return std::unexpected(in.error());
  return t;
}

std::string to_sqlite_datetime(SystemTime t) { return date_time_text(split(t), ' '); }

Result<SystemTime> parse_sqlite_datetime(std::string_view text) {
  Cursor in(text);
  Reading r;
  if (!read_date_time(in, " T", r)) return std::unexpected(in.error());
  // No offset is read here, so a trailing "Z" or "+00:00" is refused.
  if (!in.at_end()) {
    in.fail_trailing();
    return std::unexpected(in.error());
  }
  SystemTime t;
  if (!to_time_point(in, r, t)) return std::unexpected(in.error());
  return t;
}

// Half a second before 1970 gives -1, where a plain cast would give 0.
int64_t unix_secs(SystemTime t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

int64_t unix_millis(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The count is multiplied up to nanoseconds, so it must lie within about 9.2 billion seconds
// either side of 1970.
SystemTime from_unix_secs(int64_t secs) { return SystemTime(seconds(secs)); }

SystemTime from_unix_millis(int64_t millis) {
  return SystemTime(std::chrono::milliseconds(millis));
}

SystemTime now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

// Clamped while still signed, since a negative count cast to unsigned would become a huge one.
uint64_t now_ms() { return static_cast<uint64_t>(std::max<int64_t>(0, now_ms_i64())); }
int64_t now_ms_i64() { return unix_millis(now()); }
int64_t current_epoch_secs() { return std::max<int64_t>(0, unix_secs(now())); }

}  // namespace zarvo::base
