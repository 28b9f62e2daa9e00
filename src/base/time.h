// Wall-clock instants as text: RFC 3339 in UTC with the offset written
// "+00:00", SQLite's "YYYY-MM-DD HH:MM:SS" form, and Unix time numbers.
//
// Instants are system_clock time points with nanosecond resolution; parsing
// any offset yields the same instant in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// How many fraction digits RFC 3339 text carries. kAutoSi writes none, 3, 6
// or 9, the fewest that keep the instant exact.
enum class SecondsFormat { kSecs, kMillis, kMicros, kNanos, kAutoSi };

// "2024-01-02T03:04:05.123+00:00". Fractions are truncated, not rounded.
std::string to_rfc3339(SystemTime t, SecondsFormat format = SecondsFormat::kAutoSi);
std::string now_rfc3339(SecondsFormat format = SecondsFormat::kAutoSi);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a
// space separator are accepted too. Digits past nanoseconds are ignored.
Result<SystemTime> parse_rfc3339(std::string_view text);

// SQLite's datetime('now') form, "2024-01-02 03:04:05", in UTC.
std::string to_sqlite_datetime(SystemTime t);
// Reads the form above; a fraction (".123") and a "T" separator, which
// SQLite's own date functions also write, are accepted.
Result<SystemTime> parse_sqlite_datetime(std::string_view text);

int64_t unix_secs(SystemTime t);    // floor
int64_t unix_millis(SystemTime t);  // floor
SystemTime from_unix_secs(int64_t secs);
SystemTime from_unix_millis(int64_t millis);
// The wall clock: every reading of the system clock in the program goes
// through these, so there is one place that decides what "now" means.
SystemTime now();
// Unix milliseconds as unsigned; 0 when the clock reads before 1970.
uint64_t now_ms();
// Unix milliseconds, negative before 1970.
int64_t now_ms_i64();
// Whole Unix seconds; 0 when the clock reads before 1970.
int64_t current_epoch_secs();

}  // namespace zarvo::base
