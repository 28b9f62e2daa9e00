// A video's complete scene list as one compressed blob (the compressed_scenes
// column of video_scene_data): compact JSON {"scenes":[...],"version":n} in a
// single zstd frame at level 3.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "storage/scene.h"

namespace zarvo::storage {

inline constexpr uint8_t kSceneListVersion = 1;
inline constexpr int kSceneListCompressionLevel = 3;
// The largest scene list text either side accepts. A few hundred bytes per
// scene leaves room for a scene every second of a day-long video with long
// descriptions, while a small blob that inflates to gigabytes (zstd reaches
// ratios in the thousands) is refused instead of exhausting memory.
inline constexpr std::uint64_t kMaxSceneListTextBytes = std::uint64_t{256} << 20;

struct CompressedSceneList {
  std::vector<Scene> scenes;  // in the order the writer wants them stored
  uint8_t version = kSceneListVersion;

  // Fails with "Failed to serialize scenes" (a scene whose start or end time
  // is not finite, which could never be read back, a text longer than
  // `max_text_bytes`, which no reader would accept, or a compressor error
  // while writing) or "Failed to compress scenes" (finishing the frame).
  Result<std::vector<uint8_t>> compress(std::uint64_t max_text_bytes = kMaxSceneListTextBytes) const;

  // Any version 0-255 is returned as read. Fails with "Failed to
  // decompress/deserialize scenes" for bytes that are not a complete zstd
  // stream of the JSON described, that carry anything after it, or whose
  // text would be longer than `max_text_bytes` (found before more than that
  // is held in memory).
  static Result<CompressedSceneList> decompress(std::span<const uint8_t> bytes,
                                                std::uint64_t max_text_bytes = kMaxSceneListTextBytes);

  bool operator==(const CompressedSceneList&) const = default;
};

}  // namespace zarvo::storage
