/*
 * Describes a frame by a list of tags and scores it against the words of a query, with no model
 * involved. Tags come from the words of the path, then from the decoded image, then from the
 * timestamp, and that order is kept. Queries and paths go through the same tokenizer, which is
 * what makes their words comparable in scoring.
 */
#include "media_worker/frame_analysis.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/ascii.h"
#include "image/decode.h"
#include "storage/file_io.h"

namespace zarvo::media_worker {
namespace {

void add_tag(std::vector<std::string>& tags, std::string tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

// Rounds half away from zero, saturating at the ends of the 64-bit range.
std::int64_t round_to_i64(double x) {
  const double r = std::round(x);
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  // The largest 64-bit integer becomes 2^63 as a double, one above the real limit, so the
  // comparison has to include equality. Casting a value outside the range would be undefined
  // behaviour, as it would for NaN.
  if (r >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(r);
}

// Mean of the integer Rec. 709 luma of every pixel.
std::optional<std::uint64_t> mean_luma(const image::Image& rgb) {
  const std::uint64_t pixels = std::uint64_t{rgb.width()} * rgb.height();
  if (pixels == 0) return std::nullopt;
  std::uint64_t sum = 0;
  const auto data = rgb.data();
  for (std::size_t i = 0; i + 2 < data.size(); i += 3) {
    // The weights add up to 10000, so white stays 255. Each pixel is rounded down: pure green
    // gives 7152 * 255 / 10000 = 182, pure red gives 54.
    sum += (2126u * data[i] + 7152u * data[i + 1] + 722u * data[i + 2]) / 10000u;
  }
  return sum / pixels;
}

void measure_image(AnalyzedFrame& frame) {
  Result<std::string> bytes = storage::read_regular_file_bounded(frame.path, kMaxFrameBytes);
  if (!bytes) return;
  Result<image::Image> decoded = image::decode_image(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!decoded) return;
  const std::uint32_t w = decoded->width();
  const std::uint32_t h = decoded->height();
  // Size and orientation are recorded before the brightness step, so an image without pixels keeps
  // them and only its brightness stays "unknown".
  frame.width = w;
  frame.height = h;
  frame.orientation = w < h ? "portrait" : (w == h ? "square" : "landscape");
  add_tag(frame.tags, frame.orientation);
  std::optional<std::uint64_t> luma = mean_luma(image::to_rgb8(*decoded));
  if (!luma) return;
  // The bounds belong to the upper class: 75 is dark, 76 and 179 are balanced, 180 is bright.
  frame.brightness = *luma < 76 ? "dark" : (*luma < 180 ? "balanced" : "bright");
  add_tag(frame.tags, frame.brightness);
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    // Single characters are dropped: "a-10" yields only "10". Bytes outside ASCII also end a word.
    if (current.size() >= 2) tokens.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (base::is_ascii_alnum(c)) {
      current.push_back(base::ascii_lower(c));
    } else {
      flush();
    }
  }
  // Text that ends in a letter or digit has no separator after it, so its last word is added here.
  flush();
  return tokens;
}

AnalyzedFrame analyze_frame(std::string_view frame_set_id, const ResolvedFrame& resolved) {
  AnalyzedFrame frame;
  frame.index = resolved.index;
  frame.path = resolved.path;
  frame.byte_length = resolved.byte_length;
  frame.timestamp = resolved.timestamp;
  frame.label = std::string(frame_set_id) + ":" + std::to_string(resolved.index);
  // "frames/Shot_0007.jpg" gives the tags frames, shot, 0007 and jpg.
  for (std::string& token : tokenize(resolved.path)) add_tag(frame.tags, std::move(token));
  measure_image(frame);
  // A timestamp of 12.5 gives "t13", so the query word "t13" matches this frame exactly.
  if (frame.timestamp) add_tag(frame.tags, "t" + std::to_string(round_to_i64(*frame.timestamp)));
  return frame;
}

std::uint64_t score_frame(const std::vector<std::string>& query_tokens, const AnalyzedFrame& frame) {
  std::uint64_t score = 0;
  for (const std::string& token : query_tokens) {
    const bool exact = std::find(frame.tags.begin(), frame.tags.end(), token) != frame.tags.end();
    const bool partial = !exact && std::any_of(frame.tags.begin(), frame.tags.end(), [&](const std::string& tag) {
      return tag.find(token) != std::string::npos;
    });
    // With the tags shot and 0007, the query "shot 00" scores 5 + 2 = 7. A word repeated in the
    // query counts each time.
    score += exact ? 5 : (partial ? 2 : 0);
  }
  return score;
}

}  // namespace zarvo::media_worker
