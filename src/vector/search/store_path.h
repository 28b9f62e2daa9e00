// Whether anything is on disk at a vector store path: reads and searches of a
// store that was never written answer empty rather than creating it.
#pragma once

#include <filesystem>
#include <system_error>

namespace zarvo::vector {

// False also when the path cannot be inspected.
inline bool store_path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace zarvo::vector
