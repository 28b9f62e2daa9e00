/*
 * Finds web assets by path in constant tables and unpacks them on demand. The constructor proves
 * both key lists strictly ascending, and the binary searches in get and csp_hashes rest on that
 * check. A found asset is decoded anew on each call and returned as an owned buffer, so nothing is
 * cached and the table itself stays unchanged.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "base/log.h"

namespace zarvo::shell {
namespace {

// Working buffer size on each side of the decoder.
constexpr std::size_t kBrotliBufferBytes = 4096;

// The strict comparison of neighbours rejects repeats as well as disorder: "/a" followed by "/a"
// stops the process. Lists of zero or one entry pass without a comparison.
template <typename Entries, typename KeyOf>
void check_sorted_unique(const Entries& entries, KeyOf key_of, std::string_view what) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(key_of(entries[i - 1]) < key_of(entries[i]))) {
      base::log_fatal_and_abort(
          "zarvo::shell::embedded_assets",
          fmt::format("fatal: embedded {} not sorted at `{}`", what, key_of(entries[i])));
    }
  }
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Failing to create a decoder is thrown as an allocation failure, so that nullopt keeps meaning
  // bad stream data.
  if (!decoder) throw std::bad_alloc();

  std::vector<uint8_t> output;
  output.reserve(compressed.size());
  std::array<uint8_t, kBrotliBufferBytes> in_buffer;
  std::array<uint8_t, kBrotliBufferBytes> out_buffer;
  std::size_t consumed = 0;
  std::size_t available_in = 0;
  const uint8_t* next_in = in_buffer.data();

  for (;;) {
    // Refills only once the decoder has used up the previous piece, since a refill overwrites
    // in_buffer. An input of 10000 bytes goes in as 4096, 4096 and 1808.
    if (available_in == 0 && consumed < compressed.size()) {
      available_in = std::min(in_buffer.size(), compressed.size() - consumed);
      std::copy_n(compressed.data() + consumed, available_in, in_buffer.data());
      consumed += available_in;
      next_in = in_buffer.data();
    }
    std::size_t available_out = out_buffer.size();
    uint8_t* next_out = out_buffer.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Runs before the result is examined because the call that reports success can also deliver
    // the last bytes.
    output.insert(output.end(), out_buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored asset is damaged.
        if (available_in != 0 || consumed != compressed.size()) return std::nullopt;
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == compressed.size() && available_in == 0) return std::nullopt;  // truncated
        break;
      // The next round offers an empty out_buffer again, while next_in and available_in keep the
      // place in the input.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

EmbeddedAssetTable::EmbeddedAssetTable(EmbeddedAssetTableData data) : data_(data) {
  check_sorted_unique(data_.entries, [](const AssetEntry& e) { return e.key; }, "assets");
  check_sorted_unique(data_.page_hashes, [](const PageCspHashes& p) { return p.page_key; },
                      "page hashes");
}

std::optional<std::vector<uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  auto it = std::lower_bound(data_.entries.begin(), data_.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, so a miss can land on a
  // neighbour and equality must be tested.
  if (it == data_.entries.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->compressed);
}

// A page without an entry of its own still gets the global hashes.
std::vector<CspHash> EmbeddedAssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(data_.global_hashes.begin(), data_.global_hashes.end());
  auto it = std::lower_bound(
      data_.page_hashes.begin(), data_.page_hashes.end(), page_key,
      [](const PageCspHashes& p, std::string_view k) { return p.page_key < k; });
  if (it != data_.page_hashes.end() && it->page_key == page_key) {
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  }
  return out;
}

// Compares addresses and lengths, not contents, so equal bytes stored in two places count as
// different.
bool operator==(const EmbeddedAssetTable& a, const EmbeddedAssetTable& b) {
  auto same = [](auto x, auto y) { return x.data() == y.data() && x.size() == y.size(); };
  return same(a.data_.entries, b.data_.entries) &&
         same(a.data_.global_hashes, b.data_.global_hashes) &&
         same(a.data_.page_hashes, b.data_.page_hashes);
}

}  // namespace zarvo::shell
