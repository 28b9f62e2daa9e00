/*
 * Tests base64 encoding and strict decoding in both directions. Known texts fix the alphabet and
 * padding, a round trip covers the byte values, and a table of bad inputs ties each fault to its
 * exact message.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

TEST(Base64, EncodesAndDecodesKnownTexts) {
  struct Case {
    std::string plain;
    const char* encoded;
  };
  // Lengths 1 to 6 go through the three padding cases twice. The bytes fb ff split into the
  // six-bit groups 62, 63 and 60, which reach both "+" and "/".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff", 2), "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    Result<std::string> decoded = base64_decode_to_string(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.plain) << c.encoded;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  // Modulo 3 these lengths leave 2, 0 and 1, so each padding form occurs; length 256 includes the
  // byte 255.
  for (std::size_t len : {254, 255, 256}) {
    const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + len);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part) << len;
  }
}

TEST(Base64, StrictDecodeRejectsNonCanonicalText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Symbols are reported by decimal byte value and zero-based offset. A last symbol is invalid
  // when its unused bits are not zero: in "Zh==" h is 33, binary 100001, and one byte leaves the
  // low four bits unused, so just "Zg==" is accepted.
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v====", "Invalid symbol 61, offset 4."},
      {"Zm9vY===", "Invalid symbol 61, offset 5."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.message) << c.text;
    EXPECT_TRUE(decoded.error().is(ErrorKind::kInvalidInput));
  }
}

}  // namespace
}  // namespace zarvo::base
