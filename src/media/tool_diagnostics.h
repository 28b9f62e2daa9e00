// A tool's diagnostic lines on their way to the log: relayed at a bounded
// rate (a decoder that complains about every picture of a damaged file
// would fill the disk through the log), the newest kept for the failure
// message, and a bound on them all past which the tool is not doing what
// it was asked and is to be ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::media {

// A bound on a tool's output as its failure messages write it: whole MiB,
// else whole KiB, else bytes ("32 MiB", "64 KiB", "100 bytes").
std::string bound_size_text(std::uint64_t bytes);

class DiagnosticRelay {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // At most this many lines are relayed in each window; the rest are
    // counted and the next relayed line says how many were left out.
    int lines_per_window = 20;
    std::chrono::milliseconds window{10'000};
    // The diagnostics in all (bytes of lines, a newline each) past which
    // the tool is ended; the newest `tail_bytes` of them are kept.
    std::size_t total_bytes = std::size_t{32} << 20;
    std::size_t tail_bytes = std::size_t{64} << 10;
  };
  // `relay` gets the lines to log (called on the thread that calls take);
  // `tool` names the tool in too_much().
  DiagnosticRelay(std::string tool, Limits limits, std::function<void(std::string_view)> relay);

  // Takes one line (without its newline) seen at `now`. False once the
  // lines taken passed Limits::total_bytes: the caller ends the tool and
  // fails its run with too_much(); later lines are no longer relayed.
  bool take(std::string_view line, Clock::time_point now = Clock::now());
  // Relays the count of lines left out since the last relayed line, if any
  // (the tool's end: nothing else would say it).
  void finish();

  // The newest lines, each with its newline, at most Limits::tail_bytes.
  const std::string& tail() const { return tail_; }
  std::uint64_t left_out() const { return left_out_total_; }
  bool passed_bound() const { return total_ > limits_.total_bytes; }
  // too_much_diagnostics for the tool and Limits::total_bytes: the runner's
  // error for the same end.
  Error too_much() const;

 private:
  std::string tool_;
  Limits limits_;
  std::function<void(std::string_view)> relay_;
  Clock::time_point window_start_{};
  bool window_open_ = false;
  int relayed_in_window_ = 0;
  std::uint64_t left_out_since_relay_ = 0;
  std::uint64_t left_out_total_ = 0;
  std::size_t total_ = 0;
  std::string tail_;
};

}  // namespace zarvo::media
