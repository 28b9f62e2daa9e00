/*
 * Checks the exact text that dump produces: compact and indented layout, key order, numbers and
 * string escapes. Key order comes from the tree type, as ordered_json keeps insertion order and
 * json sorts.
 */
#include "base/json/dump.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json/float_format.h"

namespace zarvo::json {
namespace {

TEST(DumpTest, CompactHasNoWhiteSpace) {
  nlohmann::ordered_json v;
  v["a"] = 1;
  v["b"] = {1.0, 2.5};
  v["c"] = nlohmann::ordered_json::object();
  v["d"] = nlohmann::ordered_json::array();
  v["e"] = nullptr;
  v["f"] = true;
  v["g"] = -3;
  v["h"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(dump(v), R"({"a":1,"b":[1.0,2.5],"c":{},"d":[],"e":null,"f":true,"g":-3,"h":18446744073709551615})");
}

TEST(DumpTest, PrettyUsesTwoSpacesAndNoTrailingNewline) {
  nlohmann::ordered_json v;
  v["a"] = 1;
  v["list"] = {1, "x"};
  v["empty"] = nlohmann::ordered_json::object();
  // A list whose elements are all pairs starting with a string becomes an object in nlohmann, so
  // this is {"k": null}, while {1, "x"} above is an array.
  v["nested"] = {{"k", nullptr}};
  EXPECT_EQ(dump(v, 2),
            "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    \"x\"\n  ],\n  \"empty\": {},\n"
            "  \"nested\": {\n    \"k\": null\n  }\n}");
}

TEST(DumpTest, SortedTreeKeepsKeyOrder) {
  nlohmann::json v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(dump(v), R"({"a":2,"b":1})");
}

TEST(DumpTest, FloatsUseTheSystemForm) {
  // NaN and infinity have no JSON form and are written as null.
  nlohmann::json v = {0.00001, 1e-7, 1e16, 1e15, f32_to_json_double(0.1f),
                      std::numeric_limits<double>::quiet_NaN(),
                      -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(dump(v), "[0.00001,1e-7,1e16,1000000000000000.0,0.1,null,null]");
}

TEST(DumpTest, StringsEscapeOnlyWhatJsonRequires) {
  // Control characters below 0x20 are escaped, but 0x7f and non-ASCII text pass through unchanged.
  // Keys follow the same rule.
  nlohmann::json v = std::string("q\" b\\ n\n r\r t\t b\b f\f c\x01 d\x7f / é ✓");
  EXPECT_EQ(dump(v), "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f c\\u0001 d\x7f / é ✓\"");
  nlohmann::json key = {{"k\x1f", 1}};
  EXPECT_EQ(dump(key), "{\"k\\u001f\":1}");
}

}  // namespace
}  // namespace zarvo::json
