#include "ingestion/prescan/prescan_frame_pass.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "ingestion/scheduler/context.h"
#include "ingestion/visual/planned_frame_decode.h"
#include "media/av_input.h"
#include "media/frame_extract.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"
#include "platform/process/child.h"
#include "platform/process/command.h"

namespace zarvo::ingestion::prescan {
namespace {

namespace process = platform::process;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";
// Points this close to the container's end may lie past the last frame; the
// pass keeps every frame from their fallback's seek on, to serve them as the
// fallback would.
constexpr double kTailSeconds = 1.0;
// ffmpeg takes one argument of at most 128 KiB (MAX_ARG_STRLEN).
constexpr std::size_t kMaxFilterBytes = 120 * 1024;
constexpr std::size_t kStderrTailLines = 20;

Error pass_error(std::string_view what, ErrorKind kind = ErrorKind::kGeneric) {
  return Error(fmt::format("prescan frame pass failed: {}", what), kind);
}

// Seconds written as ffmpeg's time parser reads them (digits, an optional
// fraction of which six digits count) into microseconds.
std::optional<std::int64_t> parse_micros(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::int64_t seconds = 0;
  if (whole.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  std::int64_t micros = 0;
  if (dot != std::string_view::npos) {
    std::int64_t scale = 100000;
    for (char c : text.substr(dot + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      if (scale > 0) micros += scale * (c - '0');
      scale /= 10;
    }
  }
  const std::int64_t value = seconds * 1'000'000 + micros;
  return negative ? -value : value;
}

// av_rescale_q(micros, 1/1000000, tb): nearest, halves away from zero.
std::int64_t micros_to_ticks(std::int64_t micros, const FramePassStream& s) {
  const __int128 b = s.tb_den;
  const __int128 c = static_cast<__int128>(s.tb_num) * 1'000'000;
  const __int128 a = micros < 0 ? -static_cast<__int128>(micros) : micros;
  const __int128 r = (a * b + c / 2) / c;
  return static_cast<std::int64_t>(micros < 0 ? -r : r);
}

std::int64_t seek_text_micros(double seconds) {
  return parse_micros(media::media_timestamp_arg(seconds)).value_or(0);
}

// "-ss coarse -i input -ss fine": the input seek moves timestamps back by
// coarse plus the container's start, the output trim keeps pts >= fine.
std::int64_t two_stage_first_pts(double coarse, double fine, const FramePassStream& s) {
  const std::int64_t c = seek_text_micros(coarse);
  const std::int64_t f = seek_text_micros(fine);
  const std::int64_t stream_threshold = micros_to_ticks(f, s) - micros_to_ticks(-(c + s.start_us), s);
  return stream_threshold + micros_to_ticks(-s.start_us, s);
}

double effective_seconds(double t) { return std::isfinite(t) && t > 0 ? t : 0.0; }

std::optional<std::pair<std::int64_t, std::int64_t>> parse_ratio(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::int64_t num = 0;
  std::int64_t den = 0;
  const std::string_view a = text.substr(0, slash);
  const std::string_view b = text.substr(slash + 1);
  if (std::from_chars(a.data(), a.data() + a.size(), num).ec != std::errc() ||
      std::from_chars(b.data(), b.data() + b.size(), den).ec != std::errc() || num <= 0 || den <= 0) {
    return std::nullopt;
  }
  return std::pair{num, den};
}

// What ffprobe's "stream=time_base,r_frame_rate:format=start_time,duration"
// says, read in process.
Result<FramePassStream> probe_stream(std::string_view video_path) {
  Result<media::InputPtr> input = media::open_local_media(video_path, "prescan frame pass could not read the video");
  if (!input) return std::unexpected(std::move(input.error()));
  const AVStream* stream = media::first_video_stream(**input);
  if (stream == nullptr) return std::unexpected(pass_error("no video stream"));
  const AVRational tb = stream->time_base;
  const AVRational rate = stream->r_frame_rate;
  if (tb.num <= 0 || tb.den <= 0 || rate.num <= 0 || rate.den <= 0) {
    return std::unexpected(pass_error("no time base or frame rate"));
  }
  FramePassStream s;
  s.tb_num = tb.num;
  s.tb_den = tb.den;
  // One frame at the stream's rate, in ticks, rounded up: a range that wide
  // holds the frame at its start's time and, at most, the next one.
  const __int128 num = static_cast<__int128>(s.tb_den) * rate.den;
  const __int128 den = static_cast<__int128>(s.tb_num) * rate.num;
  s.frame_ticks = static_cast<std::int64_t>(std::max<__int128>(1, (num + den - 1) / den));
  if ((*input)->start_time != AV_NOPTS_VALUE) s.start_us = (*input)->start_time;
  if ((*input)->duration != AV_NOPTS_VALUE && (*input)->duration > 0) {
    s.duration = static_cast<double>((*input)->duration) / 1e6;
  }
  s.width = stream->codecpar->width;
  s.height = stream->codecpar->height;
  return s;
}

// One point to serve: the first frame at or after `first` is the one the
// one-point extraction gives, when it lies before `limit`; a tail point with
// no such frame gets the first frame at or after `backseek`.
struct Target {
  double seconds;
  std::int64_t first;
  std::optional<std::int64_t> limit;  // none: every later frame is kept
  std::optional<std::int64_t> backseek;
};

// "key=value" of the -progress heartbeat, kept out of the error text.
bool is_progress_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// What the child's standard error tells: the filter's time base, each kept
// frame's pts in output order, and the last other lines for an error text.
struct StderrState {
  std::mutex mu;
  std::optional<std::pair<std::int64_t, std::int64_t>> time_base;  // guarded by mu
  std::vector<std::optional<std::int64_t>> pts;                     // guarded by mu
  std::deque<std::string> tail;                                     // guarded by mu
  bool malformed = false;                                           // guarded by mu
  std::atomic<SteadyClock::rep> last_line{SteadyClock::now().time_since_epoch().count()};

  void on_line(std::string_view line) {
    last_line = SteadyClock::now().time_since_epoch().count();
    std::lock_guard lock(mu);
    if (line.find("Parsed_showinfo") != std::string_view::npos) {
      if (auto at = line.find("config in time_base: "); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + std::strlen("config in time_base: "));
        time_base = parse_ratio(rest.substr(0, rest.find(',')));
        return;
      }
      const auto n_at = line.find("] n:");
      const auto pts_at = line.find(" pts:");
      if (n_at == std::string_view::npos || pts_at == std::string_view::npos) return;
      auto number_after = [&](std::size_t from) -> std::optional<std::int64_t> {
        while (from < line.size() && line[from] == ' ') ++from;
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(line.data() + from, line.data() + line.size(), v);
        if (ec != std::errc()) return std::nullopt;
        return v;
      };
      const auto n = number_after(n_at + 4);
      if (!n || *n != static_cast<std::int64_t>(pts.size())) {
        malformed = true;
        return;
      }
      pts.push_back(number_after(pts_at + 5));
      return;
    }
    if (line.empty() || is_progress_line(line)) return;
    tail.emplace_back(line);
    if (tail.size() > kStderrTailLines) tail.pop_front();
  }
};

std::string joined(const std::deque<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Hands decoded frames to the targets they serve, in pts order.
class Matcher {
 public:
  Matcher(std::vector<Target> targets, const PrescanFrameSink& sink)
      : targets_(std::move(targets)), sink_(sink) {
    for (const auto& t : targets_) {
      if (t.backseek) tail_from_ = std::min(tail_from_, *t.backseek);
    }
  }

  // False when frames come out of order: the pass cannot vouch for any
  // later frame then.
  bool frame(std::int64_t pts, std::string bytes) {
    if (last_pts_ && pts <= *last_pts_) return false;
    last_pts_ = pts;
    while (next_ < targets_.size() && targets_[next_].first <= pts) {
      const Target& t = targets_[next_++];
      if (!t.limit || pts < *t.limit) {
        sink_(t.seconds, bytes);
        ++served_;
      }
    }
    if (pts >= tail_from_) tail_.emplace_back(pts, std::move(bytes));
    return true;
  }

  // After a clean end: no frame follows the last one seen, so a tail point
  // past it gets what the back-seek fallback would decode.
  void finish() {
    for (; next_ < targets_.size(); ++next_) {
      const Target& t = targets_[next_];
      if (!t.backseek) continue;
      for (const auto& [pts, bytes] : tail_) {
        if (pts < *t.backseek) continue;
        sink_(t.seconds, bytes);
        ++served_;
        break;
      }
    }
  }

  std::size_t served() const { return served_; }

 private:
  std::vector<Target> targets_;  // by `first`, ascending
  const PrescanFrameSink& sink_;
  std::size_t next_ = 0;
  std::size_t served_ = 0;
  std::optional<std::int64_t> last_pts_;
  std::int64_t tail_from_ = std::numeric_limits<std::int64_t>::max();
  std::vector<std::pair<std::int64_t, std::string>> tail_;
};

}  // namespace

std::int64_t single_point_first_pts(double seconds, const FramePassStream& stream) {
  const double effective = effective_seconds(seconds);
  const double coarse = effective > 1.0 ? effective - 1.0 : 0.0;
  return two_stage_first_pts(coarse, std::max(0.0, effective - coarse), stream);
}

std::int64_t single_point_backseek_pts(double seconds, const FramePassStream& stream) {
  const double backseek = std::max(0.0, effective_seconds(seconds) - media::kBackSeekSeconds);
  // media::fallback_seek_args: an output seek alone up to one second, else
  // the same two-stage seek as the first attempt.
  if (!(backseek > 1.0)) {
    return micros_to_ticks(seek_text_micros(backseek), stream);
  }
  const double coarse = backseek - 1.0;
  return two_stage_first_pts(coarse, backseek - coarse, stream);
}

std::string balanced_select_expression(
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>& ranges) {
  if (ranges.empty()) return "0";
  std::function<std::string(std::size_t, std::size_t)> build = [&](std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) {
      const auto& [from, to] = ranges[lo];
      return to ? fmt::format("between(pts,{},{})", from, *to) : fmt::format("gte(pts,{})", from);
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    return fmt::format("({}+{})", build(lo, mid), build(mid, hi));
  };
  return build(0, ranges.size());
}

Result<std::optional<std::string>> JpegStreamSplitter::next() {
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
  const std::size_t size = buffer_.size();
  if (size == 0) return std::optional<std::string>();
  if (b[0] != 0xFF || (size >= 2 && b[1] != 0xD8)) {
    return make_error("prescan frame pass failed: the output is not a JPEG stream");
  }
  std::size_t pos = 2;
  for (;;) {
    if (pos >= size) return std::optional<std::string>();
    if (b[pos] != 0xFF) return make_error("prescan frame pass failed: a JPEG image is malformed");
    while (pos + 1 < size && b[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (pos + 1 >= size) return std::optional<std::string>();
    const unsigned char marker = b[pos + 1];
    if (marker == 0xD9) {
      std::string image = buffer_.substr(0, pos + 2);
      buffer_.erase(0, pos + 2);
      return std::optional<std::string>(std::move(image));
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (pos + 4 > size) return std::optional<std::string>();
    const std::size_t length = (static_cast<std::size_t>(b[pos + 2]) << 8) | b[pos + 3];
    if (length < 2) return make_error("prescan frame pass failed: a JPEG image is malformed");
    pos += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data: a 0xFF in it is followed by 0x00 (stuffing) or
    // a restart marker; anything else is the next real marker.
    for (;;) {
      const void* found = pos < size ? std::memchr(b + pos, 0xFF, size - pos) : nullptr;
      if (found == nullptr) return std::optional<std::string>();
      const std::size_t at = static_cast<const unsigned char*>(found) - b;
      if (at + 1 >= size) return std::optional<std::string>();
      const unsigned char next = b[at + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos = at + 2;
        continue;
      }
      if (next == 0xFF) {
        pos = at + 1;
        continue;
      }
      pos = at;
      break;
    }
  }
}

Status decode_few_prescan_frames(std::string_view video_path, const std::vector<double>& points,
                                 const PrescanFrameSink& sink, const concurrency::CancelToken& cancel) {
  if (points.empty()) return ok();
  if (cancel.is_cancelled()) return make_error(std::string(scheduler::kCanceledByUser), ErrorKind::kCancelled);
  Result<std::vector<double>> left = visual::decode_few_frames(
      video_path, points,
      [&sink](double seconds, const visual::SharedJpeg& jpeg) { sink(seconds, std::string(jpeg->begin(), jpeg->end())); },
      [&cancel] { return cancel.is_cancelled(); });
  if (cancel.is_cancelled()) return make_error(std::string(scheduler::kCanceledByUser), ErrorKind::kCancelled);
  if (!left) return std::unexpected(std::move(left.error()));
  return ok();
}

Status run_prescan_frame_pass(std::string_view video_path, const std::vector<double>& points,
                              const PrescanFrameSink& sink, const concurrency::CancelToken& cancel) {
  if (points.empty()) return ok();
  if (cancel.is_cancelled()) return make_error(std::string(scheduler::kCanceledByUser), ErrorKind::kCancelled);
  ZARVO_ASSIGN_OR_RETURN(std::string ffmpeg, media::resolve_ffmpeg_path_string_internal(false));
  ZARVO_ASSIGN_OR_RETURN(const std::string input, media::tool_path_argument(video_path));
  ZARVO_ASSIGN_OR_RETURN(const FramePassStream stream, probe_stream(video_path));

  std::vector<Target> targets;
  targets.reserve(points.size());
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> ranges;
  for (double t : points) {
    Target target{t, single_point_first_pts(t, stream), std::nullopt, std::nullopt};
    if (stream.duration && effective_seconds(t) > *stream.duration - kTailSeconds) {
      target.backseek = single_point_backseek_pts(t, stream);
      ranges.emplace_back(std::min(*target.backseek, target.first), std::nullopt);
    } else {
      target.limit = target.first + stream.frame_ticks;
      ranges.emplace_back(target.first, *target.limit - 1);
    }
    targets.push_back(target);
  }
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.first < b.first; });
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty()) {
      auto& last = merged.back();
      if (!last.second) continue;  // already keeps everything from its start on
      if (r.first <= *last.second + 1) {
        last.second = r.second ? std::optional(std::max(*last.second, *r.second)) : std::nullopt;
        continue;
      }
    }
    merged.push_back(r);
  }
  const std::string filter =
      media::append_mjpeg_compat_filter(fmt::format("select='{}',showinfo", balanced_select_expression(merged)));
  if (filter.size() > kMaxFilterBytes) return std::unexpected(pass_error("too many sample points for one pass"));

  process::Command command(ffmpeg);
  media::configure_background_process(command);
  // The output side repeats the one-point extraction's (filter, encoder,
  // quality, muxer) so the JPEG bytes come out the same; passthrough keeps
  // every kept frame exactly once. The decoder's threads, which do not
  // change a picture, are chosen by its size as the compressed-stream read
  // chooses them: on the 5-minute 360-line demo proxy the collection took
  // 1.6-2.4 s on one thread and 2.6-3.9 s on ffmpeg's default of one per
  // core.
  command.args({"-hide_banner", "-nostats", "-progress", "pipe:2", "-v", "info"});
  if (media::decoder_threads_for(stream.width, stream.height) == 1) command.args({"-threads", "1"});
  command.args({"-i", input, "-an", "-sn", "-dn",
                "-vf", filter, "-fps_mode", "passthrough", "-q:v", "2", "-f", "image2pipe", "-vcodec", "mjpeg",
                "-"});
  auto state = std::make_shared<StderrState>();
  Result<process::Child> child =
      process::launch(command, process::Stdio::null(), process::Stdio::piped(),
                      process::Stdio::lines([state](std::string_view line) { state->on_line(line); }));
  if (!child) return make_errorf(ErrorKind::kIo, "failed to spawn process: {}", child.error().message());
  std::optional<process::PipeReader> out = child->take_stdout();
  if (!out) return std::unexpected(pass_error("no output pipe", ErrorKind::kInternal));

  // The child's destructor kills and reaps it on every early return.
  const auto stall_limit = std::chrono::duration_cast<SteadyClock::duration>(media::tool_time_limits().frame_attempt);
  auto last_output = SteadyClock::now();
  Matcher matcher(std::move(targets), sink);
  JpegStreamSplitter splitter;
  std::deque<std::string> images;  // whole images whose pts has not been read yet
  std::size_t matched = 0;
  auto stop = [&](Error error) -> Status {
    (void)child->kill();  // already gone is fine: the error is what counts
    (void)child->wait();
    return std::unexpected(std::move(error));
  };
  // Pairs whole images with their pts in output order; false on a fault.
  auto drain = [&]() -> Result<bool> {
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> ready;
    {
      std::lock_guard lock(state->mu);
      if (state->malformed) return std::unexpected(pass_error("unexpected frame report"));
      if (!images.empty()) {
        if (!state->time_base ||
            state->time_base->first * stream.tb_den != state->time_base->second * stream.tb_num) {
          return std::unexpected(pass_error("the filter's time base differs from the stream's"));
        }
      }
      while (!images.empty() && matched < state->pts.size()) {
        ready.emplace_back(state->pts[matched++], std::move(images.front()));
        images.pop_front();
      }
    }
    for (auto& [pts, bytes] : ready) {
      if (!pts || !matcher.frame(*pts, std::move(bytes))) {
        return std::unexpected(pass_error("frames without increasing timestamps"));
      }
    }
    return true;
  };

  std::string chunk(1 << 16, '\0');
  for (;;) {
    if (cancel.is_cancelled()) return stop(Error(std::string(scheduler::kCanceledByUser), ErrorKind::kCancelled));
    pollfd pfd{out->fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) return stop(pass_error(std::strerror(errno), ErrorKind::kIo));
    const auto now = SteadyClock::now();
    if (ready > 0) {
      const ssize_t n = ::read(out->fd(), chunk.data(), chunk.size());
      if (n < 0 && errno != EINTR && errno != EAGAIN) return stop(pass_error(std::strerror(errno), ErrorKind::kIo));
      if (n == 0) break;
      if (n > 0) {
        last_output = now;
        splitter.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        for (;;) {
          auto image = splitter.next();
          if (!image) return stop(image.error());
          if (!*image) break;
          images.push_back(std::move(**image));
        }
      }
    }
    if (auto drained = drain(); !drained) return stop(drained.error());
    const SteadyClock::time_point last_line{SteadyClock::duration(state->last_line.load())};
    if (now - std::max(last_output, last_line) > stall_limit) {
      return stop(pass_error(fmt::format("no progress for {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count()),
                             ErrorKind::kTimeout));
    }
  }
  Result<process::ExitStatus> status = child->wait();
  child->join_readers();
  if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  if (!status) return std::unexpected(pass_error(status.error().message()));
  if (!status->success()) {
    std::lock_guard lock(state->mu);
    return std::unexpected(pass_error(joined(state->tail)));
  }
  if (!images.empty() || !splitter.empty()) return std::unexpected(pass_error("frames without a report"));
  matcher.finish();
  ZARVO_DEBUG(kLogTarget, "prescan frame pass finished points={} served={} frames={}", points.size(),
              matcher.served(), matched);
  return ok();
}

}  // namespace zarvo::ingestion::prescan
