// What the artifact operations know about one frame without a model: words
// from its path, its size, orientation and brightness, and its time as tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_worker/frame_set_manifest.h"

namespace zarvo::media_worker {

struct AnalyzedFrame {
  std::uint64_t index = 0;
  std::string path;
  std::uint64_t byte_length = 0;
  std::optional<double> timestamp;
  std::string label;  // "<frame_set_id>:<index>", the frame's id in rankings
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string orientation = "unknown";  // portrait, square, landscape
  std::string brightness = "unknown";   // dark, balanced, bright
  std::vector<std::string> tags;        // no repeats, in the order added
};

// Lower-cased runs of ASCII letters and digits, two characters or longer,
// repeats kept; every other character separates.
std::vector<std::string> tokenize(std::string_view text);

// Never fails: an unreadable or undecodable image leaves the measurements unknown.
AnalyzedFrame analyze_frame(std::string_view frame_set_id, const ResolvedFrame& frame);

// 5 per query token equal to a tag, else 2 when a tag contains it, else 0.
std::uint64_t score_frame(const std::vector<std::string>& query_tokens, const AnalyzedFrame& frame);

}  // namespace zarvo::media_worker
