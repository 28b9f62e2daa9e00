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

struct CompressedSceneList {
  std::vector<Scene> scenes;  // in the order the writer wants them stored
  uint8_t version = kSceneListVersion;

  // Fails with "Failed to serialize scenes" (a scene whose start or end time
  // is not finite, which could never be read back, or a compressor error
  // while writing) or "Failed to compress scenes" (finishing the frame).
  Result<std::vector<uint8_t>> compress() const;

  // Any version 0-255 is returned as read. Fails with "Failed to
  // decompress/deserialize scenes" for bytes that are not a complete zstd
  // stream of the JSON described, or that carry anything after it.
  static Result<CompressedSceneList> decompress(std::span<const uint8_t> bytes);

  bool operator==(const CompressedSceneList&) const = default;
};

}  // namespace zarvo::storage
