/*
 * Turns UUIDs into text and back through a 16-byte array. Parsing strips an optional wrapper,
 * picks the layout from the remaining length, then packs hex digits two to a byte. The hyphenated
 * form is cut from the simple one, so both share one digit order.
 */
#include "base/uuid.h"

#include <uuid/uuid.h>

#include "base/ascii.h"

namespace zarvo::base {
namespace {

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Hyphens may only stand between the 8-4-4-4-12 groups.
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes;
  // libuuid reads the kernel's random source and sets the version and variant.
  uuid_generate_random(bytes.data());
  return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (starts_with_ignore_case(body, "urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    // A braced UUID of 38 characters becomes 36 here; "{}" becomes empty and fails the length
    // check with 0.
    body = body.substr(1, body.size() - 2);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return make_errorf(ErrorKind::kParse, "invalid UUID length: {}", body.size());
  }
  // Zeroed because the loop ORs digits into it.
  Bytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (body[i] != '-') {
        return make_errorf(ErrorKind::kParse, "invalid UUID group separator at {}", i);
      }
      continue;
    }
    const int v = hex_digit_value(body[i]);
    if (v < 0) return make_errorf(ErrorKind::kParse, "invalid UUID character at {}", i);
    // An even digit fills the high half: "67" gives 0x60, then 0x60 | 7 = 0x67. Hyphens do not
    // advance digit, so a 36-character body yields 32 digits and ends at byte 15.
    bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return Uuid(bytes);
}

std::string Uuid::simple() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string Uuid::hyphenated() const {
  const std::string s = simple();
  // The offsets 8, 12, 16 and 20 count digits only, without hyphens.
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

std::string uuid_v4() { return Uuid::new_v4().hyphenated(); }
std::string uuid_v4_simple() { return Uuid::new_v4().simple(); }

bool is_valid_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

}  // namespace zarvo::base
