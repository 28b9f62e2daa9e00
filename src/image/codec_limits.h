// Shared guard for decoders: a header may claim any size, so the pixel
// buffer a decode would need is checked before it is allocated.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace zarvo::image {

// Largest decoded pixel buffer accepted (bytes).
inline constexpr uint64_t kMaxDecodedBytes = 512ull << 20;

Status check_decoded_size(uint64_t width, uint64_t height, int channels);

}  // namespace zarvo::image
