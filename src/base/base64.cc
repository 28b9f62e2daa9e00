/*
 * Turns bytes into padded base64 text and back. Encoding takes three bytes at a time and writes a
 * tail of one or two bytes as a padded group. Decoding settles the symbols first, then the amount
 * of padding, and only then unpacks bits, so the unpacking loop can use the table without checks;
 * leftover bits are tested last.
 */
#include "base/base64.h"

#include <array>

namespace zarvo::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Maps a byte to its 6-bit value, or to -1 outside the alphabet, '=' included. Lookups go through
// unsigned char so that bytes from 0x80 up don't become negative indexes.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

std::unexpected<Error> invalid_symbol(std::size_t offset, unsigned char byte) {
  return make_errorf(ErrorKind::kInvalidInput, "Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // A single byte 0x4D gives n = 0x4D0000, symbols 19 and 16, and so "TQ==".
    const uint32_t n = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : kPad);
    out.push_back(kPad);
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Symbols run up to the first '='; only '=' may follow it.
  std::size_t symbols = text.find(kPad);
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kDecode[byte(i)] < 0) return invalid_symbol(i, byte(i));
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    // The error points at the first '=', not at the byte after it: "TQ=A" reports symbol 61,
    // offset 2.
    if (byte(i) != kPad) return invalid_symbol(symbols, kPad);
  }
  const std::size_t leftover = symbols % 4;
  // A lone symbol in the last group cannot carry a whole byte.
  if (leftover == 1) {
    if (symbols < text.size()) return invalid_symbol(symbols, kPad);
    return make_errorf(ErrorKind::kInvalidInput, "Invalid input length: {}", text.size());
  }
  const std::size_t padding = text.size() - symbols;
  // Two leftover symbols need two '=', three need one.
  const std::size_t expected_padding = leftover == 0 ? 0 : 4 - leftover;
  if (padding != expected_padding) {
    // Padding where a whole group could start is a stray symbol, not padding.
    if (leftover == 0) return invalid_symbol(symbols, kPad);
    return make_error("Invalid padding", ErrorKind::kInvalidInput);
  }

  std::vector<uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // For "TQ", acc is 19 and then 19 * 64 + 16 = 1232 with 12 bits held; 1232 >> 4 gives 77
    // (0x4D) and the four bits left are zero.
    acc = (acc << 6) | static_cast<uint32_t>(kDecode[byte(i)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left below the last whole byte must be zero, or two texts would
  // decode to the same bytes.
  if (acc != 0) {
    // "TR==" ends here: R is 17, which leaves a 1 below the byte. A nonzero acc implies at least
    // one symbol, so symbols - 1 can't wrap.
    return make_errorf(ErrorKind::kInvalidInput, "Invalid last symbol {}, offset {}.",
                       byte(symbols - 1), symbols - 1);
  }
  return out;
}

Result<std::string> base64_decode_to_string(std::string_view text) {
  ZARVO_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, base64_decode(text));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zarvo::base
