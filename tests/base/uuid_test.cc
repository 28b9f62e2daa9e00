/*
 * Tests random version 4 UUIDs and the UUID parser. Generated values are checked by the positions
 * of their fixed digits and by being distinct, as the rest is random. Parsing is checked by
 * bringing several spellings to one canonical text, by round trips through both output forms, and
 * by a list of near misses that must give a kParse error.
 */
#include "base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace zarvo::base {
namespace {

bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Uuid, V4HasVersionAndVariantBitsInBothForms) {
  for (int i = 0; i < 20; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_TRUE(id.is_rfc4122_variant());

    const std::string hyphenated = id.hyphenated();
    // The length is asserted first because the checks below index into the string.
    ASSERT_EQ(hyphenated.size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23. The
    // version digit then opens the third group at 14 and the variant digit the fourth at 19.
    for (std::size_t pos : {8, 13, 18, 23}) EXPECT_EQ(hyphenated[pos], '-') << hyphenated;
    EXPECT_EQ(hyphenated[14], '4') << hyphenated;
    // The top two bits of this digit are binary 10, which leaves 8, 9, a and b as its possible
    // values.
    EXPECT_NE(std::string("89ab").find(hyphenated[19]), std::string::npos) << hyphenated;

    const std::string simple = id.simple();
    ASSERT_EQ(simple.size(), 32u);
    EXPECT_TRUE(is_lower_hex(simple)) << simple;
    std::string without_hyphens = hyphenated;
    std::erase(without_hyphens, '-');
    EXPECT_EQ(simple, without_hyphens);
  }
}

TEST(Uuid, FreshValuesAreDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    seen.insert(uuid_v4());
    seen.insert(uuid_v4_simple());
  }
  // 64 rounds with two inserts each give 128 entries. A repeated value would be merged by the set
  // and lower the size.
  EXPECT_EQ(seen.size(), 128u);
  EXPECT_EQ(uuid_v4().size(), 36u);
  EXPECT_EQ(uuid_v4_simple().size(), 32u);
}

TEST(Uuid, ParsesEveryAcceptedFormToTheSameValue) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    Result<Uuid> parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    // Upper case, missing hyphens, braces and the urn prefix are accepted on input, yet output is
    // always the lower case form.
    EXPECT_EQ(parsed->hyphenated(), canonical) << text;
    EXPECT_EQ(parsed->simple(), "67e5504410b1426f9247bb680e5fe0c8");
  }
  const Uuid fresh = Uuid::new_v4();
  EXPECT_EQ(Uuid::parse(fresh.hyphenated()).value(), fresh);
  EXPECT_EQ(Uuid::parse(fresh.simple()).value(), fresh);
}

TEST(Uuid, RejectsMalformedText) {
  // Each text breaks one rule: one digit too few or too many, wrong separators, only some of the
  // hyphens, a digit outside hex, an unclosed brace, a leading space. The parser does not trim or
  // repair.
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                           "67e55044_10b1_426f_9247_bb680e5fe0c8", "67e5504410b1-426f-9247-bb680e5fe0c8",
                           "g7e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0cz",
                           "{67e5504410b1426f9247bb680e5fe0c8", " 67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_FALSE(is_valid_uuid(text)) << text;
    Result<Uuid> parsed = Uuid::parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().is(ErrorKind::kParse));
  }
  // The nil UUID is well-formed text even though its version digit is 0, so parsing does not
  // insist on version 4.
  EXPECT_TRUE(is_valid_uuid("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(Uuid::parse("00000000000000000000000000000000")->is_nil());
}

}  // namespace
}  // namespace zarvo::base
