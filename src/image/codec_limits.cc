/*
 * Rejects image dimensions with a zero side or an oversized pixel buffer, so decoders can call it
 * before allocating.
 */
#include "image/codec_limits.h"

namespace zarvo::image {

Status check_decoded_size(uint64_t width, uint64_t height, int channels) {
  if (width == 0 || height == 0) {
    return make_error("Image has no pixels", ErrorKind::kParse);
  }
  // A buffer exactly at the limit passes: 16384x8192 with 4 channels needs 536870912 bytes.
  if (width > UINT32_MAX || height > UINT32_MAX ||
      width * height * static_cast<uint64_t>(channels) > kMaxDecodedBytes) {
    return make_errorf(ErrorKind::kInvalidInput, "Image of {}x{} is too large to decode",
                       width, height);
  }
  return ok();
}

}  // namespace zarvo::image
