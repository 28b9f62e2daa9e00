// The web user interface compiled into the program: every file of the
// front-end build as one Brotli stream under its path ("/index.html"), plus
// the content-security hashes the shell would add to served pages.
// The entries and their bytes are constant data of the program; a table only
// refers to them, so copying it is cheap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarvo::shell {

struct AssetEntry {
  std::string_view key;                // begins with "/"
  std::span<const uint8_t> compressed;  // one whole Brotli stream
};

struct CspHash {
  enum class Directive { kScript, kStyle };
  Directive directive;
  std::string_view source;  // "'sha256-...'"

  friend bool operator==(const CspHash&, const CspHash&) = default;
};

struct PageCspHashes {
  std::string_view page_key;
  std::span<const CspHash> hashes;
};

// The constant description the generated code provides. `entries` and
// `page_hashes` are sorted by key in byte order.
struct EmbeddedAssetTableData {
  std::span<const AssetEntry> entries;
  std::span<const CspHash> global_hashes;
  std::span<const PageCspHashes> page_hashes;
};

class EmbeddedAssetTable {
 public:
  // Checks that both key lists are sorted and free of repeats; lookups
  // depend on it.
  explicit EmbeddedAssetTable(EmbeddedAssetTableData data);

  // The decompressed asset, or nullopt when `key` is absent or its stream
  // does not decode.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  // Every entry with its stored (compressed) bytes, in key order.
  std::span<const AssetEntry> iter() const { return data_.entries; }
  // The global hashes, then the page's own ones.
  std::vector<CspHash> csp_hashes(std::string_view page_key) const;

  // Two tables are equal when they describe the same constant data.
  friend bool operator==(const EmbeddedAssetTable& a, const EmbeddedAssetTable& b);

 private:
  EmbeddedAssetTableData data_;
};

// Decodes one whole Brotli stream; nullopt when it is corrupt, truncated or
// followed by stray bytes.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> compressed);

}  // namespace zarvo::shell
