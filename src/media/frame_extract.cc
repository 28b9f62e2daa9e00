/*
 * Pulls single video pictures out of a file by running ffmpeg as a child and taking the JPEG from
 * its standard output. A batch sorts and thins its times, then asks for one picture after another;
 * each request finds the ffmpeg binary and goes through at most two runs. The first run seeks in
 * two stages; a failed exit that hints at audio is repeated without audio, while a clean exit with
 * no bytes is repeated from slightly earlier. The one state kept between calls is a locked set of
 * file keys, which affects nothing here but the reason written to the debug log.
 */
#include "media/frame_extract.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/float_order.h"
#include "base/json/float_format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media/tool_paths.h"
#include "media/tool_runner.h"

namespace zarvo::media {
namespace {

namespace process = platform::process;

constexpr std::string_view kLogTarget = "app_lib::media::extract";

// NaN, either infinity, zero and negative times all become 0, the start of the video, so the seek
// arithmetic below works on finite, non-negative numbers.
double effective_time(double t) { return std::isfinite(t) && t > 0 ? t : 0.0; }

std::string num(double x) { return json::display_f64(x); }

// One finished ffmpeg run. A child that exited with a failure status is an Attempt too, so callers
// must look at output.status before they use the bytes.
struct Attempt {
  process::Output output;
  std::string stderr_text;
};

// The limit is on progress, not on the run: ffmpeg runs at the lowest
// priority, and beside a busy machine an honest attempt (the start of a
// binary with a hundred libraries, the probe, the decode from a keyframe
// toward a late seek point) can take minutes of wall-clock time. ffmpeg
// writes nothing before the picture (its "-progress" and "-stats" start
// with the first encoded picture), so the processor time it gets is its
// progress; a child that waits on a source that never delivers, or hangs
// in a lock, uses none and is ended.
Result<Attempt> run_ffmpeg(const std::string& ffmpeg_path, const std::vector<std::string>& args) {
  process::Command command(ffmpeg_path);
  configure_background_process(command);
  bound_tool_child(command);
  command.args(args);
  ZARVO_ASSIGN_OR_RETURN(process::Output output,
                         run_tool_with_stall_limit(std::move(command), "ffmpeg frame extraction",
                                                   tool_time_limits().frame_attempt,
                                                   StallProgress::kOutputOrCpuTime, kPictureOutput));
  // The text has to be taken before output is moved into the Attempt on the next line. The
  // conversion is lossy because file names and tags echoed by ffmpeg need not be valid UTF-8.
  std::string err = lossy_utf8(output.stderr_data);
  return Attempt{std::move(output), std::move(err)};
}

// The output half of a command line, appended last: ffmpeg applies options to the file named after
// them, and the closing "-" is that file, standard output. One picture is written as MJPEG, which
// makes the whole stream a single JPEG.
std::vector<std::string> frame_output_args(const std::string& filter) {
  return {"-vf", filter, "-vframes", "1", "-q:v", "2", "-f", "image2pipe", "-vcodec", "mjpeg", "-"};
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Decides whether a failed run is worth repeating without audio. These are plain case-sensitive
// substrings, so "decoder" also matches a complaint about a video decoder; such a match costs one
// more run.
bool mentions_audio_trouble(std::string_view text) {
  for (std::string_view word : {"aac", "sampling rate", "audio", "decoder"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The mutex guards the set; the functions below build their key first and hold the lock just for
// the lookup or insert.
struct SkipCache {
  std::mutex mu;
  std::unordered_set<std::string> keys;
};

// Created on first use and never destroyed, so a thread still running while the process exits does
// not find a dead mutex or set.
SkipCache& native_extraction_skip_cache() {
  static SkipCache* cache = new SkipCache();
  return *cache;
}

}  // namespace

std::string media_timestamp_arg(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return "0.000000";
  // Fixed notation, since a tiny value must not turn into an exponent: 0.0000001 comes out as
  // 0.000000 and 12.5 as 12.500000.
  return fmt::format("{:.6f}", seconds);
}

// Looks for the format step among the comma-separated filters, ignoring case and surrounding
// blanks, and adds it when absent: "scale=320:-2" becomes "scale=320:-2,format=yuvj420p". A chain
// that holds the step at any position comes back with only its outer blanks trimmed.
std::string append_mjpeg_compat_filter(std::optional<std::string_view> filter) {
  std::string_view trimmed = base::trim_ascii(filter.value_or(""));
  if (trimmed.empty()) return "format=yuvj420p";
  std::size_t start = 0;
  // With a trailing comma, start equals the size for the last piece; substr allows that and yields
  // an empty piece, after which the missing comma ends the loop.
  while (start <= trimmed.size()) {
    std::size_t comma = trimmed.find(',', start);
    std::string_view piece =
        trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (base::eq_ignore_ascii_case(base::trim_ascii(piece), "format=yuvj420p")) return std::string(trimmed);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(trimmed) + ",format=yuvj420p";
}

std::string frame_signature_preview(std::string_view bytes) {
  if (bytes.empty()) return "len=0";
  auto hex = [](std::string_view part) {
    std::string out;
    for (unsigned char c : part) out += fmt::format("{:02x}", c);
    return out;
  };
  std::size_t n = bytes.size();
  // The middle eight bytes straddle the centre: for 20 bytes they begin at 6 and the tail at 12.
  // Under eight bytes, head, middle and tail each show the whole input.
  std::size_t mid_start = n >= 8 ? n / 2 - 4 : 0;
  // A rolling polynomial that wraps modulo 2^64, which unsigned arithmetic permits. Order matters
  // to it: bytes 1, 2 give 1 * 131 + 2 = 133, bytes 2, 1 give 263.
  std::uint64_t checksum = 0;
  for (unsigned char c : bytes) checksum = checksum * 131 + c;
  return fmt::format("len={} head={} mid={} tail={} checksum={:016x}", n, hex(bytes.substr(0, 8)),
                     hex(bytes.substr(mid_start, 8)), hex(bytes.substr(n >= 8 ? n - 8 : 0)),
                     checksum);
}

// Lookup and insert must both go through this function or they would miss each other's entries.
// Paths that differ only in letter case share one key.
std::string normalize_native_skip_cache_key(std::string_view video_path) {
  return base::to_lower(base::from_utf8_lossy(video_path));
}

bool should_skip_native_extraction(std::string_view video_path) {
  std::string key = normalize_native_skip_cache_key(video_path);
  SkipCache& cache = native_extraction_skip_cache();
  std::lock_guard lock(cache.mu);
  return cache.keys.contains(key);
}

// Only the exact null-pointer message is recorded; other errors leave the set alone. True means
// the file was newly added, so a repeat for the same key returns false.
bool record_native_extraction_failure(std::string_view video_path, std::string_view error) {
  if (error != kNativeNullPtrFailure) return false;
  std::string key = normalize_native_skip_cache_key(video_path);
  SkipCache& cache = native_extraction_skip_cache();
  std::lock_guard lock(cache.mu);
  return cache.keys.insert(std::move(key)).second;
}

Result<std::string> extract_frame_bytes(std::string_view video_path, double timestamp) {
  double effective = effective_time(timestamp);
  // Both answers lead to the same ffmpeg run; the flag picks the logged reason.
  bool skipped = should_skip_native_extraction(video_path);
  ZARVO_DEBUG(kLogTarget,
              "[extract_frame_bytes] native disabled video_path={} requested_ts={} effective_ts={} "
              "reason={}",
              video_path, num(timestamp), num(effective),
              skipped ? "cached_null_ptr_failure" : "timestamp_accuracy");
  ZARVO_ASSIGN_OR_RETURN(std::string ffmpeg, resolve_ffmpeg_path_string_internal(false));
  ZARVO_ASSIGN_OR_RETURN(std::string bytes,
                         extract_frame_bytes_ffmpeg_with_path(video_path, ffmpeg, timestamp));
  ZARVO_DEBUG(kLogTarget,
              "[extract_frame_bytes] fallback ffmpeg success video_path={} requested_ts={} "
              "effective_ts={} bytes={} signature={}",
              video_path, num(timestamp), num(effective), bytes.size(),
              frame_signature_preview(bytes));
  return bytes;
}

Result<std::string> extract_frame_bytes_ffmpeg_with_path(std::string_view video_path,
                                                         const std::string& ffmpeg_path,
                                                         double timestamp) {
  const auto start = std::chrono::steady_clock::now();
  const std::string path(video_path);
  double effective = effective_time(timestamp);
  // The seek before -i jumps quickly to one second ahead of the target, and the seek after it
  // decodes and discards up to the exact picture. For 12.5 that is 11.5 and then 1.0; for 0.4 it
  // is 0 and then 0.4. The second value counts from the first, because ffmpeg restarts timestamps
  // after an input seek.
  double coarse = effective > 1.0 ? effective - 1.0 : 0.0;
  double fine = std::max(0.0, effective - coarse);
  const std::string filter = append_mjpeg_compat_filter(std::nullopt);

  ZARVO_ASSIGN_OR_RETURN(const std::string input, tool_path_argument(path));
  // A FIFO or pictures past the bound are refused here, before any child
  // waits on them or maps gigabytes for them.
  ZARVO_ASSIGN_OR_RETURN(const int threads, admit_source(path, "Frame source refused"));
  // These stand ahead of -i in each of the runs below, where ffmpeg reads them as options of the
  // input.
  const std::vector<std::string> bounds = source_decode_arguments(threads);
  std::vector<std::string> primary = bounds;
  primary.insert(primary.end(), {"-ss", media_timestamp_arg(coarse), "-i", input, "-ss", media_timestamp_arg(fine)});
  for (auto& a : frame_output_args(filter)) primary.push_back(std::move(a));

  ZARVO_DEBUG(kLogTarget,
              "[extract_frame_bytes_ffmpeg] start video_path={} timestamp={} effective_timestamp={} "
              "coarse_seek={} fine_seek={} filter={}",
              path, num(timestamp), num(effective), num(coarse), num(fine), filter);
  // An error returned by run_ffmpeg itself ends the call here. The retry and the back-seek are
  // reserved for runs that came back as an Attempt.
  ZARVO_ASSIGN_OR_RETURN(Attempt first, run_ffmpeg(ffmpeg_path, primary));

  if (!first.output.status.success()) {
    ZARVO_DEBUG(kLogTarget,
                "[extract_frame_bytes_ffmpeg] primary command failed video_path={} elapsed_ms={} "
                "status={} error={}",
                path, elapsed_ms(start), first.output.status.to_string(), first.stderr_text);
    // Asked before the audio words, so a cause recognised here is reported at once, even if the
    // text also mentions audio.
    if (std::optional<std::string> cause = decode_failure_cause(first.stderr_text)) {
      return make_errorf(ErrorKind::kGeneric, "FFmpeg failed: {}", *cause);
    }
    if (!mentions_audio_trouble(first.stderr_text)) {
      return make_errorf(ErrorKind::kGeneric, "FFmpeg failed: {}", first.stderr_text);
    }
    ZARVO_DEBUG(kLogTarget,
                "[extract_frame_bytes_ffmpeg] retry without audio start video_path={} timestamp={} "
                "filter={}",
                path, num(timestamp), filter);
    // Placed before the input, -an makes ffmpeg ignore the source's audio streams altogether; the
    // rest of the command is the first run's, seeks included.
    std::vector<std::string> retry = {"-v", "error", "-an"};
    retry.insert(retry.end(), primary.begin(), primary.end());
    ZARVO_ASSIGN_OR_RETURN(Attempt second, run_ffmpeg(ffmpeg_path, retry));
    if (!second.output.status.success()) {
      ZARVO_DEBUG(kLogTarget,
                  "[extract_frame_bytes_ffmpeg] retry without audio failed video_path={} "
                  "elapsed_ms={} status={} error={}",
                  path, elapsed_ms(start), second.output.status.to_string(), second.stderr_text);
      return make_errorf(ErrorKind::kGeneric, "FFmpeg failed (even without audio): {}",
                         decode_failure_cause(second.stderr_text).value_or(second.stderr_text));
    }
    ZARVO_DEBUG(kLogTarget,
                "[extract_frame_bytes_ffmpeg] retry without audio success video_path={} "
                "elapsed_ms={} bytes={} signature={}",
                path, elapsed_ms(start), second.output.stdout_data.size(),
                frame_signature_preview(second.output.stdout_data));
    return std::move(second.output.stdout_data);
  }

  // A successful exit alone does not prove a picture: ffmpeg can end normally after a seek past
  // the last frame and write nothing. That case falls through to the back-seek.
  if (!first.output.stdout_data.empty()) {
    ZARVO_DEBUG(kLogTarget,
                "[extract_frame_bytes_ffmpeg] success video_path={} elapsed_ms={} bytes={} "
                "signature={}",
                path, elapsed_ms(start), first.output.stdout_data.size(),
                frame_signature_preview(first.output.stdout_data));
    return std::move(first.output.stdout_data);
  }

  // Seeking close to the end can land past the last frame; decoding from a
  // little earlier without the fast input seek still finds one.
  double backseek = std::max(0.0, effective - kBackSeekSeconds);
  ZARVO_DEBUG(kLogTarget,
              "[extract_frame_bytes_ffmpeg] fallback start video_path={} backseek_ts={} filter={}",
              path, num(backseek), filter);
  std::vector<std::string> fallback = bounds;
  for (auto& a : fallback_seek_args(input, backseek)) fallback.push_back(std::move(a));
  for (auto& a : frame_output_args(filter)) fallback.push_back(std::move(a));
  ZARVO_ASSIGN_OR_RETURN(Attempt third, run_ffmpeg(ffmpeg_path, fallback));
  if (third.output.status.success() && !third.output.stdout_data.empty()) {
    ZARVO_DEBUG(kLogTarget,
                "[extract_frame_bytes_ffmpeg] fallback success video_path={} backseek_ts={} "
                "elapsed_ms={} bytes={} signature={}",
                path, num(backseek), elapsed_ms(start), third.output.stdout_data.size(),
                frame_signature_preview(third.output.stdout_data));
    return std::move(third.output.stdout_data);
  }
  ZARVO_DEBUG(kLogTarget,
              "[extract_frame_bytes_ffmpeg] fallback failed video_path={} backseek_ts={} "
              "elapsed_ms={} status={} error={}",
              path, num(backseek), elapsed_ms(start), third.output.status.to_string(),
              third.stderr_text);
  // ffmpeg says nothing when it simply finds no picture there; the error then
  // says so instead of ending on a colon.
  const std::optional<std::string> cause = decode_failure_cause(third.stderr_text);
  // The view points into cause or third.stderr_text, so both must stay alive until the message
  // below is formatted.
  const std::string_view said = cause ? std::string_view(*cause) : base::trim_ascii(third.stderr_text);
  return make_errorf(ErrorKind::kGeneric, "FFmpeg produced no frame at {:.3f}s (fallback {:.3f}s): {}",
                     effective, backseek,
                     said.empty() ? std::string_view("the video holds no picture at or after that time") : said);
}

std::vector<std::string> fallback_seek_args(const std::string& input, double backseek) {
  // Only the seek after the input would decode the whole file up to the
  // back-seek time: near the end of a long video, minutes of decoding for
  // one picture. Seeking the input to a second before it first decodes the
  // same frames from the same point, as the primary run does.
  if (!(backseek > 1.0)) return {"-v", "error", "-i", input, "-ss", media_timestamp_arg(backseek)};
  // A back-seek time of 9.85 becomes an input seek to 8.85 and an output seek of 1.0.
  const double coarse = backseek - 1.0;
  return {"-v", "error", "-ss", media_timestamp_arg(coarse), "-i", input,
          "-ss", media_timestamp_arg(backseek - coarse)};
}

// Times that round to the same microsecond share a key: 2.0 and 2.0000003 both give 2000000.
// Negative and non-finite times share key 0 with the start.
std::int64_t frame_time_key(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  double micros = std::round(std::max(seconds, 0.0) * 1'000'000.0);
  // As a double this bound is 2^63, the first value an int64 cannot hold; casting it or anything
  // larger would be undefined, so such times saturate.
  if (micros >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(micros);
}

Status extract_frames_batch_streaming(std::string_view video_path,
                                      const std::vector<double>& timestamps,
                                      const FrameConsumer& consumer) {
  if (timestamps.empty()) return ok();
  std::vector<double> sorted = timestamps;
  // A caller's list may hold NaN; it goes last instead of breaking the sort.
  std::stable_sort(sorted.begin(), sorted.end(), base::AscendingNanLast{});
  // Sorting puts finite times with equal keys side by side, so comparing with the last kept time
  // is enough, and the smallest of each group stays.
  std::vector<double> distinct;
  for (double t : sorted) {
    if (!distinct.empty() && frame_time_key(distinct.back()) == frame_time_key(t)) continue;
    distinct.push_back(t);
  }
  // Only one picture is held at a time. Those already handed to the consumer stay delivered when a
  // later time fails.
  for (double t : distinct) {
    ZARVO_ASSIGN_OR_RETURN(std::string bytes, extract_frame_bytes(video_path, t));
    ZARVO_TRY(consumer(t, std::move(bytes)));
  }
  return ok();
}

}  // namespace zarvo::media
