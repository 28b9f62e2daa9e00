// Crafted zstd input for tests of readers that inflate stored blobs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <zstd.h>

#include <gtest/gtest.h>

namespace zarvo::testing {

// `size` zero bytes streamed into one frame that does not declare its
// content size, as a crafted blob would be: a reader learns the size only by
// inflating. Zeros shrink about 30,000-fold, so gigabytes fit a small blob.
inline std::vector<std::uint8_t> zeros_frame(std::uint64_t size) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  const std::vector<char> block(1 << 20, '\0');
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(ZSTD_CStreamOutSize());
  std::uint64_t left = size;
  for (;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    left -= take;
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{block.data(), take, 0};
    std::size_t remaining = 0;
    do {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      remaining = ZSTD_compressStream2(ctx.get(), &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(remaining));
      if (ZSTD_isError(remaining)) return out;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
    } while (in.pos < in.size || (mode == ZSTD_e_end && remaining != 0));
    if (left == 0) return out;
  }
}

}  // namespace zarvo::testing
