// The embedding index version that vector table names carry: 1 at start,
// read without a lock every time a name is built.
#pragma once

#include <atomic>
#include <cstdint>

namespace zarvo::runtime {

inline std::atomic<std::uint32_t>& embedding_index_version() {
  static std::atomic<std::uint32_t> version{1};
  return version;
}

}  // namespace zarvo::runtime
