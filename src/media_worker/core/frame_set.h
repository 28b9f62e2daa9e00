// Frame sets: JPEG frames cut at caller-chosen times plus "manifest.json",
// named by a digest of everything that decides their content.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::media_worker::core {

// The request values that decide a frame set's content.
struct FrameSetRequest {
  std::string video_path;
  std::string output_dir;
  std::vector<double> timestamps_seconds;
  std::uint32_t width = 0;
  std::string source_fingerprint;
  std::string sampling_profile;
  std::string decoder_version;
};

struct BuiltFrameSet {
  std::string frame_set_id;
  std::string manifest_path;
  std::uint64_t frame_count = 0;
};

// "video:fingerprint:profile:decoder:width:t0,t1" with six-decimal times.
std::string frame_set_identity(const FrameSetRequest& request);
// "qfs_" and the SHA-256 hex of the identity text.
std::string frame_set_id(const FrameSetRequest& request);
// "frame_00000.jpg": the position zero-padded to five digits.
std::string frame_file_name(std::size_t position);

// Extracts every frame and writes the manifest in a fresh sibling folder,
// then swaps it in for `output_dir`, which must lie below the output root
// (output_root.h) and be missing, empty, or a set the worker built (frame-set
// files only, each a regular file). A failed build leaves nothing behind and
// an older set untouched. The error texts are the "frame_set_build_failed"
// messages.
Result<BuiltFrameSet> build_frame_set(const FrameSetRequest& request);

// A refused inspection: the reply's error code and message.
struct CacheInspectionFailure {
  std::string code;
  std::string message;
};

// The number of entries in the manifest's "frames" array, after checking the
// manifest names `frame_set_id` (when it names one).
std::expected<std::uint64_t, CacheInspectionFailure> inspect_cache_manifest(
    std::string_view frame_set_id, std::string_view manifest_path);

}  // namespace zarvo::media_worker::core
