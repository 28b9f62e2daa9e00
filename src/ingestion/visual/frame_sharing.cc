/*
 * Turns raw RGB frames into shared JPEG buffers and keeps decoded copies in a map while a counted
 * number of consumers need them. Storing a frame decodes its JPEG once and sets the count; each
 * consumer then releases by frame id, and the last release removes the entry. Nothing here returns
 * an error: bad input shows up as an empty buffer or a missing entry.
 */
#include "ingestion/visual/frame_sharing.h"

#include <utility>

#include "image/decode.h"
#include "image/jpeg.h"
#include "image/transform.h"

namespace zarvo::ingestion::visual {
namespace {
constexpr int kJpegQuality = 75;
}  // namespace

int normalize_rotation(int rotation) {
  // The remainder keeps the sign of its left operand, so -90 stays -90 here and becomes 270 below;
  // 450 gives 90.
  int r = rotation % 360;
  return r < 0 ? r + 360 : r;
}

SharedJpeg encode_rgb_to_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                              std::uint32_t height, int rotation) {
  const int angle = normalize_rotation(rotation);
  const std::size_t needed = std::size_t{width} * height * 3;
  std::vector<std::uint8_t> bytes;
  // A 2x2 frame needs 12 bytes: fewer gives an empty buffer, and extra bytes are cut off.
  if (rgb.size() >= needed) {
    auto built = image::Image::from_bytes(width, height, image::PixelFormat::kRgb8,
                                          std::vector<std::uint8_t>(rgb.begin(), rgb.begin() +
                                                                                    static_cast<std::ptrdiff_t>(needed)));
    if (built) {
      image::Image frame = std::move(*built);
      if (angle == 90 || angle == 180 || angle == 270) {
        frame = image::rotate_clockwise(frame, static_cast<image::QuarterTurn>(angle));
      }
      if (auto encoded = image::encode_jpeg(frame, kJpegQuality)) bytes = std::move(*encoded);
    }
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

SharedJpeg get_or_encode_transnet_frame_jpeg(BufferedTransnetFrame& frame, std::uint32_t width,
                                             std::uint32_t height, int rotation) {
  // An empty buffer is still a non-null pointer, so a failed encode is kept and not tried again.
  if (!frame.jpeg) frame.jpeg = encode_rgb_to_jpeg(frame.rgb, width, height, rotation);
  return frame.jpeg;
}

void store_shared_decoded_frame(SharedDecodedFrames& map, std::uint64_t frame_id,
                                const SharedJpeg& jpeg, std::uint8_t consumers) {
  if (consumers == 0 || !jpeg) return;
  auto decoded = image::decode_image(*jpeg);
  if (!decoded) return;
  auto entry = std::make_shared<SharedDecodedFrame>();
  entry->image = std::make_shared<const image::Image>(std::move(*decoded));
  entry->remaining_consumers.store(consumers, std::memory_order_release);
  map.insert_or_assign(frame_id, std::move(entry));
}

void release_shared_decoded_frame(SharedDecodedFrames& map, std::uint64_t frame_id) {
  auto entry = map.get(frame_id);
  if (!entry) return;
  // fetch_sub returns the old count: of two consumers, the first sees 2 and keeps the entry, the
  // second sees 1 and removes it.
  const std::uint8_t before = (*entry)->remaining_consumers.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 1) {
    // Only erase the entry we decremented: a later store under the same id
    // must survive a stale release.
    map.retain([&](const std::uint64_t& key, const std::shared_ptr<SharedDecodedFrame>& value) {
      return key != frame_id || value != *entry;
    });
  }
}

}  // namespace zarvo::ingestion::visual
