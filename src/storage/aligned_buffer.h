// A growable byte buffer whose storage starts on a 16-byte boundary, the
// alignment an archive needs to be read in place.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace zarvo::storage {

inline constexpr size_t kArchiveAlignment = 16;

template <typename T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kArchiveAlignment)));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(kArchiveAlignment)); }
  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
};

using AlignedBuffer = std::vector<std::byte, AlignedAllocator<std::byte>>;

}  // namespace zarvo::storage
