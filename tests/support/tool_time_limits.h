// The media tools' time limits for a scope, for tests about what the tools
// produce: the product's limits (tens of seconds) are far above what a run
// takes on a quiet machine, but a heavily loaded one can take longer, and a
// test must not fail for that.
#pragma once

#include <chrono>

#include "media/tool_runner.h"

namespace zarvo::testing {

// Sets `limits` while it lives and puts the previous ones back.
class ScopedToolTimeLimits {
 public:
  explicit ScopedToolTimeLimits(media::ToolTimeLimits limits) : saved_(media::tool_time_limits()) {
    media::set_tool_time_limits(limits);
  }
  ~ScopedToolTimeLimits() { media::set_tool_time_limits(saved_); }
  ScopedToolTimeLimits(const ScopedToolTimeLimits&) = delete;
  ScopedToolTimeLimits& operator=(const ScopedToolTimeLimits&) = delete;

 private:
  media::ToolTimeLimits saved_;
};

// Limits that no run of a test's small clips reaches even beside a load of
// several times the cores; they only turn a hung tool into a failure.
inline constexpr media::ToolTimeLimits kGenerousToolTimeLimits{
    .ffprobe = std::chrono::seconds(240),
    .frame_attempt = std::chrono::seconds(240),
    .whole_file_audio = std::chrono::seconds(240)};

}  // namespace zarvo::testing
