// The frame-set manifest as the artifact operations read it (lenient about
// spellings, strict about JSON), and its frames resolved to digested files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value_reader.h"
#include "base/result.h"
#include "media_worker/qwen_runtime_error.h"

namespace zarvo::media_worker {

// Manifests and frames are named by the request, so their reads are capped:
// a path to /dev/zero or to a huge file costs an error reply, not the
// worker's memory.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxFrameBytes = std::uint64_t{64} << 20;
// One request reads at most this many frames and this many frame bytes in
// all: the worker answers one request at a time, and a manifest naming
// thousands of large files would hold it (and every request behind it) for
// minutes. Real sets hold a few dozen thumbnails of some tens of KB; a
// description of 1,024 720p frames takes a few seconds.
inline constexpr std::size_t kMaxManifestFrames = 1024;
inline constexpr std::uint64_t kMaxRequestFrameBytes = std::uint64_t{256} << 20;

// One entry of "frames"; `path` also comes as "artifactPath"/"artifact_path",
// `timestamp_seconds` also as "timestampSeconds".
struct FrameSetManifestFrame {
  std::optional<std::string> path;
  std::optional<double> timestamp;
  std::optional<double> timestamp_seconds;
  // Which spelling groups were met, so a second spelling is a repeated key.
  bool path_seen = false;
  bool timestamp_seconds_seen = false;
};

struct FrameSetManifest {
  std::optional<std::string> frame_set_id;
  std::vector<FrameSetManifestFrame> frames;  // absent key: empty
};

json::ReadStatus read_json(json::ValueReader& v, FrameSetManifestFrame& frame);
// The reader's description on failure.
Result<FrameSetManifest> parse_frame_set_manifest(std::string_view text);

// A manifest frame whose file has been read and digested.
struct ResolvedFrame {
  std::uint64_t index = 0;
  std::string path;    // trimmed
  std::string sha256;  // lower-case hex
  std::uint64_t byte_length = 0;
  std::optional<double> timestamp;  // timestampSeconds, else timestamp
};

std::expected<FrameSetManifest, QwenRuntimeError> read_manifest(std::string_view manifest_path);
// Reads every frame file in order; the first failure ends it. More than
// kMaxManifestFrames frames are refused before any is read, and the reads
// stop once they pass kMaxRequestFrameBytes.
std::expected<std::vector<ResolvedFrame>, QwenRuntimeError> resolve_frames(
    const std::vector<FrameSetManifestFrame>& frames);

}  // namespace zarvo::media_worker
