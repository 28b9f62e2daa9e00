/*
 * Keeps one atomic number for the process; relaxed access rules out torn reads but orders no other
 * memory between threads.
 */
#include "vector/embedding_index_version.h"

#include <atomic>

namespace zarvo::vector {
namespace {
std::atomic<std::uint32_t> g_version{1};
}  // namespace

std::uint32_t embedding_index_version() { return g_version.load(std::memory_order_relaxed); }

void set_embedding_index_version(std::uint32_t version) {
  g_version.store(version, std::memory_order_relaxed);
}

}  // namespace zarvo::vector
