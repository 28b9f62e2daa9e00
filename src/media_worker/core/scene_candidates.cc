/*
 * Picks moments from a video's keyframes and has a JPEG made for each one.
 * extract_scene_candidates drives the steps in order: ffprobe's listing is parsed and sorted, the
 * times are thinned, and generate_thumbnail runs once per kept time, one after another. The
 * listing comes before the folder is made, so a video that cannot be listed leaves no folder
 * behind. A listing without usable times still leads to one picture, while one failed picture
 * fails the whole request.
 */
#include "media_worker/core/scene_candidates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media/source_bounds.h"
#include "media/tool_argument.h"
#include "media_worker/core/float_text.h"
#include "media_worker/core/thumbnail.h"
#include "media_worker/ffmpeg_tools.h"
#include "storage/file_io.h"

namespace zarvo::media_worker::core {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kKeyframeListLimit{60};
constexpr std::array<const char*, 3> kTimeKeys = {"best_effort_timestamp_time", "pkt_pts_time",
                                                  "pkt_dts_time"};

// The first of the three time keys that holds text; its text alone decides.
std::optional<double> frame_time(const nlohmann::json& frame) {
  if (!frame.is_object()) return std::nullopt;
  for (const char* key : kTimeKeys) {
    auto it = frame.find(key);
    if (it == frame.end() || !it->is_string()) continue;
    std::optional<double> t = parse_float_text(it->get_ref<const std::string&>());
    // A bad text ends the search instead of moving on: with "-0.04" under the first key and "0.00"
    // under the second, the frame is dropped.
    if (!t || !std::isfinite(*t) || *t < 0) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

Result<fs::path> scratch_root() {
  const char* value = std::getenv("QUORREL_SCRATCH_ROOT");
  if (value == nullptr) return make_error("QUORREL_SCRATCH_ROOT must be set by the launcher");
  if (*value == '\0') return make_error("QUORREL_SCRATCH_ROOT must not be empty");
  return fs::path(value);
}

Result<std::vector<double>> list_keyframe_times(std::string_view video_path) {
  const std::string ffprobe = get_ffprobe_path_string();
  if (ffprobe.empty()) return make_error("ffprobe sidecar path is empty");
  Result<std::string> input = media::tool_path_argument(video_path);
  if (!input) {
    return make_errorf(input.error().kind(), "failed to run ffprobe for keyframes: {}", input.error().message());
  }
  // A FIFO would keep ffprobe waiting for a minute; pictures past the bound
  // are refused before a child maps them.
  Result<int> threads = media::admit_source(video_path, "scene source refused");
  if (!threads) return std::unexpected(std::move(threads.error()));
  platform::process::Command command(ffprobe);
  media::bound_tool_child(command);
  command.args(media::source_decode_arguments(*threads));
  // Only keyframes of the first video stream are listed. The three entries asked for are the ones
  // frame_time looks up, so this list and kTimeKeys must change together.
  command.args({"-v", "error", "-skip_frame", "nokey", "-select_streams", "v:0", "-show_entries",
                "frame=best_effort_timestamp_time,pkt_pts_time,pkt_dts_time", "-of", "json",
                std::move(*input)});
  Result<CommandOutput> output =
      media_worker::run_command_with_timeout(std::move(command), kKeyframeListLimit, media::kListingOutput);
  // This catches a run that gave no result at all; the text of any other run still has to parse as
  // JSON.
  if (!output) {
    return make_errorf(output.error().kind(), "failed to run ffprobe for keyframes: {}",
                       output.error().message());
  }
  // The listing is used whatever the exit status: a partial list still helps.
  return keyframe_times_from_json(base::from_utf8_lossy(output->stdout_data));
}

}  // namespace

Result<std::vector<double>> keyframe_times_from_json(std::string_view text) {
  Result<nlohmann::json> parsed = json::parse(text);
  if (!parsed) {
    return make_errorf(ErrorKind::kParse, "invalid ffprobe keyframe json output: {}", parsed.error().message());
  }
  std::vector<double> times;
  auto frames = parsed->find("frames");
  // Valid JSON of another shape gives an empty list, not an error, and select_scene_times then
  // falls back to one time.
  if (parsed->is_object() && frames != parsed->end() && frames->is_array()) {
    for (const nlohmann::json& frame : *frames) {
      if (std::optional<double> t = frame_time(frame)) times.push_back(*t);
    }
  }
  // select_scene_times compares a time only with the last kept one, so it needs ascending input.
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<double> select_scene_times(const std::vector<double>& sorted_times, double start_seconds,
                                       std::optional<double> end_seconds, double min_gap_seconds,
                                       std::uint64_t max_frames) {
  const double fallback = std::max(start_seconds, 0.0);
  if (sorted_times.empty()) return {fallback};
  const double end = end_seconds.value_or(std::numeric_limits<double>::max());
  const std::uint64_t limit = max_frames == 0 ? 1 : max_frames;
  std::vector<double> kept;
  // Minus infinity makes the gap before the first time infinite, so the first time in the window
  // passes any finite spacing.
  double last = -std::numeric_limits<double>::infinity();
  for (double t : sorted_times) {
    // With times 0, 1, 2.5, 4 and 9, a window of 1 to 8 and a gap of 2, 0 is too early, 1 is kept,
    // 2.5 is only 1.5 after it, 4 is kept and 9 is too late: the result is 1 and 4.
    if (t < start_seconds || t > end || t - last < min_gap_seconds) continue;
    kept.push_back(t);
    last = t;
    if (kept.size() >= limit) break;
  }
  if (kept.empty()) kept.push_back(fallback);
  return kept;
}

// Five digits are a least width: position 12 gives scene_00012.jpg and 100000 gives
// scene_100000.jpg, so names stay distinct but no longer sort as text.
std::string scene_file_name(std::size_t position) { return fmt::format("scene_{:05}.jpg", position); }

Result<std::vector<media::WorkerFrameCandidate>> extract_scene_candidates(
    std::string_view video_path, double start_seconds, std::optional<double> end_seconds,
    double min_gap_seconds, std::uint64_t max_frames, std::uint32_t width) {
  ZARVO_ASSIGN_OR_RETURN(std::vector<double> keyframes, list_keyframe_times(video_path));
  const std::vector<double> times =
      select_scene_times(keyframes, start_seconds, end_seconds, min_gap_seconds, max_frames);

  ZARVO_ASSIGN_OR_RETURN(fs::path root, scratch_root());
  if (Status s = storage::create_dir_all(root); !s) {
    return make_errorf(ErrorKind::kIo, "failed to create worker scratch root {}: {}", root.string(),
                       s.error().message());
  }
  const fs::path dir = root / ("scene-extraction-" + base::uuid_v4());
  if (Status s = storage::create_dir_all(dir); !s) {
    return make_errorf(ErrorKind::kIo, "failed to create worker scene extraction dir {}: {}", dir.string(),
                       s.error().message());
  }
  std::vector<media::WorkerFrameCandidate> frames;
  for (std::size_t i = 0; i < times.size(); ++i) {
    std::string path = base::from_utf8_lossy((dir / scene_file_name(i)).string());
    if (Status s = generate_thumbnail(video_path, path, times[i], width); !s) {
      // Nobody gets the folder's name on failure, so nobody else would remove it.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(std::move(s.error()));
    }
    // The path is moved only now, after generate_thumbnail has read it; the index i ties file
    // name, time and place in the result together.
    frames.push_back({std::move(path), times[i]});
  }
  return frames;
}

}  // namespace zarvo::media_worker::core
