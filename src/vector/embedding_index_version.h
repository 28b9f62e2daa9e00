// The process-wide embedding index version that versioned vector table names
// carry ("_v<N>" from 2 up). It starts at 1; nothing in the product changes it,
// but a store may hold names written by a process that ran with a higher one.
#pragma once

#include <cstdint>

namespace zarvo::vector {

std::uint32_t embedding_index_version();
// For tests and tools: names built afterwards use `version`.
void set_embedding_index_version(std::uint32_t version);

}  // namespace zarvo::vector
