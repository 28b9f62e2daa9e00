#include "db/embedding_index_version.h"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace zarvo::db {
namespace {

// Read on every table-name build, written once per library open: a relaxed
// atomic is enough, nothing else is published through it.
std::atomic<std::uint32_t> g_embedding_index_version{1};

}  // namespace

void set_embedding_index_version(std::uint32_t version) {
  g_embedding_index_version.store(std::max<std::uint32_t>(version, 1), std::memory_order_relaxed);
}

std::uint32_t embedding_index_version() {
  return g_embedding_index_version.load(std::memory_order_relaxed);
}

std::optional<std::uint32_t> parse_embedding_index_version(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zarvo::db
