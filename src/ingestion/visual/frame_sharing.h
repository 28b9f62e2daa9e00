// Frames the decode producer hands on: JPEG encoding with the video's
// rotation, the shot-boundary path's buffered frames whose JPEG is made once,
// and the per-run map of decoded frames shared with the stages that hold them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "concurrency/sharded_map.h"
#include "image/image.h"

namespace zarvo::ingestion::visual {

// JPEG bytes are immutable once made and shared between every record, the
// shared-frame map and the preview.
using SharedJpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

struct BufferedTransnetFrame {
  std::vector<std::uint8_t> rgb;
  double timestamp = 0;
  std::int64_t frame_index = 0;
  SharedJpeg jpeg;
};

struct SharedDecodedFrame {
  std::shared_ptr<const image::Image> image;
  std::atomic<std::uint8_t> remaining_consumers{0};
};

using SharedDecodedFrames =
    concurrency::ShardedMap<std::uint64_t, std::shared_ptr<SharedDecodedFrame>>;

// Degrees normalised to 0..359.
int normalize_rotation(int rotation);

// Encodes packed RGB at quality 75, rotated clockwise by a quarter-turn
// rotation; other angles leave the frame as it is. Never fails: an encoder
// error yields an empty buffer.
SharedJpeg encode_rgb_to_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                              std::uint32_t height, int rotation);

SharedJpeg get_or_encode_transnet_frame_jpeg(BufferedTransnetFrame& frame, std::uint32_t width,
                                             std::uint32_t height, int rotation);

void store_shared_decoded_frame(SharedDecodedFrames& map, std::uint64_t frame_id,
                                const SharedJpeg& jpeg, std::uint8_t consumers);
void release_shared_decoded_frame(SharedDecodedFrames& map, std::uint64_t frame_id);

}  // namespace zarvo::ingestion::visual
