// A window icon held as raw RGBA pixels in the program's constant data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace zarvo::shell {

struct RgbaIcon {
  std::span<const uint8_t> rgba;  // width * height * 4 bytes, not owned
  uint32_t width = 0;
  uint32_t height = 0;

  friend bool operator==(const RgbaIcon& a, const RgbaIcon& b) {
    return a.width == b.width && a.height == b.height && std::ranges::equal(a.rgba, b.rgba);
  }
};

}  // namespace zarvo::shell
