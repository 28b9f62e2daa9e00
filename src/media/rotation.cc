/*
 * Turns ffprobe's JSON for a video into a rotation of 0, 90, 180 or 270 degrees and keeps it per
 * path for the life of the process. A lookup takes the kept value or runs ffprobe; a caller that
 * already holds a stream probe can store its result beforehand and spare that run. Both ways go
 * through rotation_of_stream_probe, so they agree on which field counts. Missing or unreadable
 * data gives 0, the same answer as an upright video.
 */
#include "media/rotation.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/json/reader.h"
#include "media/tool_runner.h"

namespace zarvo::media {
namespace {

// mu guards degrees: lookups share it, writers hold it alone. Keys are the path text exactly as
// given.
struct RotationCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::int32_t> degrees;
};

// Never freed, so a thread still running at exit cannot meet a destroyed map.
RotationCache& video_rotation_cache() {
  static RotationCache* cache = new RotationCache();
  return *cache;
}

// The bounds are tested before the cast because converting an out-of-range double to an integer is
// undefined. Halves round away from zero: -89.5 gives -90.
std::int32_t round_clamped(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(r);
}

// from_chars takes no leading plus, so one is stripped: "+90" gives 90. The whole text must be
// consumed, so "90 deg" gives nothing.
std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Ffprobe 5.1 only prints stream tags and side data when their sections are
// named as well; the first entry keeps the form older releases answer to.
constexpr std::string_view kRotationEntries =
    "stream=tags,side_data_list:stream_tags:stream_side_data_list";

std::int32_t probe_rotation(std::string_view path) {
  Result<std::string> probe = ffprobe_strict(
      path, {"-v", "error", "-select_streams", "v:0", "-show_entries", std::string(kRotationEntries),
             "-of", "json"});
  if (!probe) return 0;
  Result<nlohmann::json> doc = json::parse(*probe);
  if (!doc) return 0;
  return rotation_of_stream_probe(*doc);
}

}  // namespace

// The rotate tag wins over the stream's own rotation, and that over a display matrix. A later
// source is read only when the earlier ones gave no value; a readable 0 is a value and ends the
// search.
std::int32_t rotation_of_stream_probe(const nlohmann::json& doc) {
  if (!doc.is_object()) return 0;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array() || streams->empty()) return 0;
  // The first stream stands in when none is marked as video, as in probe_rotation's output, whose
  // requested entries leave out codec_type.
  const nlohmann::json* stream = &(*streams)[0];
  for (const auto& s : *streams) {
    auto type = s.is_object() ? s.find("codec_type") : s.end();
    if (s.is_object() && type != s.end() && *type == "video") {
      stream = &s;
      break;
    }
  }
  if (!stream->is_object()) return 0;
  std::optional<std::int32_t> value;
  if (auto tags = stream->find("tags"); tags != stream->end() && tags->is_object()) {
    if (auto rotate = tags->find("rotate"); rotate != tags->end()) value = parse_rotation_value(*rotate);
  }
  if (!value) {
    if (auto rotation = stream->find("rotation"); rotation != stream->end()) {
      value = parse_rotation_value(*rotation);
    }
  }
  if (!value) {
    auto list = stream->find("side_data_list");
    if (list != stream->end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto type = entry.find("side_data_type");
        auto rotation = entry.find("rotation");
        if (type == entry.end() || *type != "Display Matrix" || rotation == entry.end()) continue;
        value = parse_rotation_value(*rotation);
        if (value) break;
      }
    }
  }
  return value ? normalize_rotation(*value) : 0;
}


// Strings and floats are rounded and clamped, while integers beyond 32 bits are refused: 3e9 gives
// 2147483647, 3000000000 nothing.
std::optional<std::int32_t> parse_rotation_value(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (std::optional<double> d = parse_decimal(text)) return round_clamped(*d);
    return std::nullopt;
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Unsigned values are read as such first: 18446744073709551615 read as signed would become -1
    // and pass the range test.
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      return static_cast<std::int32_t>(u);
    }
    auto i = value.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(i);
  }
  if (value.is_number_float()) return round_clamped(value.get<double>());
  return std::nullopt;
}

// The remainder keeps the sign, so -90 is lifted to 270; 450 gives 90, and 45 gives 0.
std::int32_t normalize_rotation(std::int32_t degrees) {
  std::int32_t r = degrees % 360;
  if (r < 0) r += 360;
  return r == 90 || r == 180 || r == 270 ? r : 0;
}

void remember_video_rotation(std::string_view path, const nlohmann::json& stream_probe) {
  RotationCache& cache = video_rotation_cache();
  std::unique_lock lock(cache.mu);
  cache.degrees[std::string(path)] = rotation_of_stream_probe(stream_probe);
}

std::int32_t get_video_rotation_degrees(std::string_view path) {
  RotationCache& cache = video_rotation_cache();
  {
    std::shared_lock lock(cache.mu);
    if (auto it = cache.degrees.find(std::string(path)); it != cache.degrees.end()) return it->second;
  }
  // No lock is held while ffprobe runs, so other lookups go on. Two threads missing the same path
  // may both probe; the later write stands.
  std::int32_t degrees = probe_rotation(path);
  std::unique_lock lock(cache.mu);
  cache.degrees[std::string(path)] = degrees;
  return degrees;
}

}  // namespace zarvo::media
