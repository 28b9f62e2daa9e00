// The process-wide embedding index version: the library stores it in
// app_settings, opening the library loads it here, and the vector table names
// built afterwards carry it ("_v<N>" from 2 up). It is 1 until a library says
// otherwise. This is the only copy; the vector store reads it from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarvo::db {

// Names built afterwards use max(version, 1).
void set_embedding_index_version(std::uint32_t version);
std::uint32_t embedding_index_version();

// A stored version text as a number: optional '+', then decimal digits that
// fit 32 bits unsigned; anything else is absent.
std::optional<std::uint32_t> parse_embedding_index_version(std::string_view text);

}  // namespace zarvo::db
