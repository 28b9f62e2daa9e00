/*
 * Each line enters through take, which adds it to the running total and the tail, then either
 * relays it or counts it as left out of the current window. A window starts with a line, not on a
 * fixed clock grid. finish writes out the pending count and cuts the tail to size, so it also has
 * to run once when the tool ends.
 */
#include "media/tool_diagnostics.h"

#include <fmt/format.h>

#include "media/tool_runner.h"

namespace zarvo::media {

std::string bound_size_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0) {
    return fmt::format("{} MiB", bytes >> 20);
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

DiagnosticRelay::DiagnosticRelay(std::string tool, Limits limits, std::function<void(std::string_view)> relay)
    : tool_(std::move(tool)), limits_(limits), relay_(std::move(relay)) {}

bool DiagnosticRelay::take(std::string_view line, Clock::time_point now) {
  if (passed_bound()) return false;
  total_ += line.size() + 1;
  tail_.append(line);
  tail_.push_back('\n');
  // Trimmed once per tail's worth, not on every line.
  if (tail_.size() > 2 * limits_.tail_bytes) tail_.erase(0, tail_.size() - limits_.tail_bytes);
  // The line that crosses the bound stays in the tail but is not relayed.
  if (passed_bound()) {
    finish();
    return false;
  }
  if (!window_open_ || now - window_start_ >= limits_.window) {
    window_open_ = true;
    window_start_ = now;
    relayed_in_window_ = 0;
  }
  if (relayed_in_window_ >= limits_.lines_per_window) {
    ++left_out_since_relay_;
    ++left_out_total_;
    return true;
  }
  ++relayed_in_window_;
  // Runs first so that the count of skipped lines reaches the log ahead of the line that follows
  // them.
  finish();
  relay_(line);
  return true;
}

void DiagnosticRelay::finish() {
  if (tail_.size() > limits_.tail_bytes) tail_.erase(0, tail_.size() - limits_.tail_bytes);
  if (left_out_since_relay_ == 0) return;
  relay_(fmt::format("({} more lines of {} diagnostics left out)", left_out_since_relay_, tool_));
  left_out_since_relay_ = 0;
}

Error DiagnosticRelay::too_much() const { return too_much_diagnostics(tool_, limits_.total_bytes); }

}  // namespace zarvo::media
