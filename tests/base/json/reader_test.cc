/*
 * Tests the JSON reader by its results and by the exact text and position of its errors. Small
 * records each have a field list that the reader runs over an object or an array; nested types
 * supply a read_json function. Most tests start from text, where errors carry line and column, and
 * one reads from parsed trees, where they carry none. Later parts cover variants given as text,
 * the recursion limit and objects whose kind is named by a tag inside them.
 */
#include "base/json/reader.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarvo::json {
namespace {

struct Pair {
  std::string id;
  std::uint32_t count = 0;
};

// The order of the calls matters: it is the order of elements in the array form and of names in
// the unknown-field message.
void pair_fields(ObjectReader& r, Pair& p) {
  r.field("id", p.id);
  r.field("count", p.count);
}

Result<Pair> read_pair(std::string_view text, RecordOptions options = {}) {
  return read_record<Pair>(text, "Pair", pair_fields, options);
}

template <typename T>
std::string error_of(const Result<T>& r) {
  // Success gives "ok", so a read that should have failed shows up as a text mismatch instead of a
  // use of an error that is not there.
  return r ? "ok" : r.error().message();
}

struct ErrorCase {
  const char* text;
  const char* message;
};

void expect_pair_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    auto r = read_pair(c.text);
    EXPECT_EQ(error_of(r), c.message) << "input: " << c.text;
    // The comparison above does not stop the test, so an unexpected success can get here, and then
    // there is no error to look at.
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::kParse));
    }
  }
}

TEST(ReaderTest, ReadsRecordInAnyKeyOrderSkippingUnknownKeys) {
  // The unknown key comes first and holds nested values, which the reader must pass over
  // completely to find the two known fields.
  auto r = read_pair(R"( {"extra":{"x":[1,2,{"y":null}],"z":"\u00e9"},"count":3,"id":"a\nb"} )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "a\nb");
  EXPECT_EQ(r->count, 3u);
}

TEST(ReaderTest, FieldErrors) {
  // A missing field is noticed at the closing brace: {"id":"a"} is ten characters long, hence
  // column 10. A duplicate is noticed at the end of the second key, column 14. In the last row the
  // null fails before the duplicate is reached.
  expect_pair_errors({
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"count":1})", "missing field `id` at line 1 column 11"},
      {"{\n  \"id\": \"a\"\n}", "missing field `count` at line 3 column 1"},
      {R"({"id":"a","id":"b","count":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":null,"id":"b","count":1})", "invalid type: null, expected a string at line 1 column 10"},
  });
}

TEST(ReaderTest, InvalidTypeAndValueErrors) {
  // A scalar is reported at its last character, but an array or object one column earlier, before
  // its bracket: [1] opens at column 19 and the error says 18. Whole numbers in floating form,
  // such as 2.0 and -0, are refused for integers. 4294967296 is 2^32, one more than u32 holds.
  expect_pair_errors({
      {R"({"id":"a","count":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 21"},
      {R"({"id":"a","count":"q\"\n"})",
       "invalid type: string \"q\\\"\\n\", expected u32 at line 1 column 25"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":null})", "invalid type: null, expected u32 at line 1 column 22"},
      {R"({"id":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 18"},
      {R"({"id":"a","count": {}})", "invalid type: map, expected u32 at line 1 column 19"},
      {R"({"id":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
  });
}

TEST(ReaderTest, SyntaxErrors) {
  // Columns count from 1, and column 0 means that nothing on the line was read. The last two rows
  // show that a skipped value is still checked for syntax, though with a different text: a comma
  // before the bracket gives "expected value" there and not "trailing comma".
  expect_pair_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\n?", "expected value at line 2 column 1"},
      {"nx", "expected ident at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":"a","count":1} x)", "trailing characters at line 1 column 22"},
      {R"({"id":"a","count":1,})", "trailing comma at line 1 column 21"},
      {R"({"id":"a" "count":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"id":"\u12G4"})", "invalid escape at line 1 column 13"},
      {R"({"id":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"id":"\uD800x"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"id":"a","count":01})", "invalid number at line 1 column 20"},
      {R"({"id":"a","count":-})", "invalid number at line 1 column 20"},
      {R"({"id":"a","count":1.})", "invalid number at line 1 column 21"},
      {R"({"id":"a","count":1e400})", "number out of range at line 1 column 23"},
      {R"({"x":[1,],"id":"a","count":1})", "expected value at line 1 column 9"},
      {R"({"x":tru,"id":"a","count":1})", "expected ident at line 1 column 9"},
  });
}

TEST(ReaderTest, SurrogatePairsDecode) {
  // D83D and DE00 combine to U+1F600, which is the four bytes f0 9f 98 80 in UTF-8.
  auto r = read_pair(R"({"id":"\uD83D\uDE00 \u00e9","count":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(ReaderTest, ArrayForm) {
  // A record may also be an array with its values in field order, so "a" goes to id and 2 to
  // count.
  auto ok = read_pair(R"(["a", 2])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "a");
  EXPECT_EQ(ok->count, 2u);
  expect_pair_errors({
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
  });
  // With the array form turned off the bracket is refused before it is read, hence column 0.
  EXPECT_EQ(error_of(read_pair(R"(["a",1])", {.allow_array_form = false})),
            "invalid type: sequence, expected struct Pair at line 1 column 0");
}

TEST(ReaderTest, DenyUnknownFields) {
  // Unknown keys are skipped by default. With this option the first one is an error at the end of
  // its key, and the message lists the names of the field list.
  RecordOptions strict{.deny_unknown_fields = true};
  EXPECT_EQ(error_of(read_pair(R"({"id":"a","zz":1,"count":1})", strict)),
            "unknown field `zz`, expected `id` or `count` at line 1 column 14");
  EXPECT_TRUE(read_pair(R"({"id":"a","count":1})", strict));
}

// Optional, defaulted and nested fields, and vectors of records.
struct Item {
  std::string id;
  std::optional<double> score;
};

// Lets Item be read as an element of the vector in Bag, either as an object or as an array.
ReadStatus read_json(ValueReader& v, Item& item) {
  return v.read_record("Item", item, [](ObjectReader& r, Item& i) {
    r.field("id", i.id);
    r.optional("score", i.score);
  });
}

struct Bag {
  std::string name;
  std::optional<std::string> note;
  std::vector<Item> items;
  std::uint64_t limit = 0;
  std::map<std::string, std::int32_t> counts;
  std::optional<std::vector<std::string>> tags;
  float threshold = 0;
};

// Covers the kinds of field: field must be present, optional may be absent or null, and field_or
// takes its default when the key is absent.
void bag_fields(ObjectReader& r, Bag& b) {
  r.field("name", b.name);
  r.optional("note", b.note);
  r.field_or("items", b.items, std::vector<Item>{});
  // The extra argument makes errors say usize, although the member is a 64-bit integer.
  r.field_or("limit", b.limit, 8u, usize);
  r.field_or("counts", b.counts, std::map<std::string, std::int32_t>{});
  r.optional("tags", b.tags);
  r.field_or("threshold", b.threshold, 0.5f);
}

Result<Bag> read_bag(std::string_view text) { return read_record<Bag>(text, "Bag", bag_fields); }

TEST(ReaderTest, OptionalDefaultedAndNestedFields) {
  auto minimal = read_bag(R"({"name":"n"})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_FALSE(minimal->note);
  EXPECT_TRUE(minimal->items.empty());
  EXPECT_EQ(minimal->limit, 8u);
  EXPECT_FALSE(minimal->tags);
  EXPECT_EQ(minimal->threshold, 0.5f);

  // A repeated key in a map is not an error as it is in a record: "x" is first -2, then 1, and the
  // last one stays. The whole number 1 is accepted as a score, and the third item uses the array
  // form.
  auto full = read_bag(
      R"({"name":"n","note":null,"items":[{"id":"a","score":1},{"id":"b","score":null},["c",0.5]],)"
      R"("limit":3,"counts":{"x":-2,"y":7,"x":1},"tags":[],"threshold":0.1})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->note);
  ASSERT_EQ(full->items.size(), 3u);
  EXPECT_EQ(full->items[0].score, 1.0);
  EXPECT_FALSE(full->items[1].score);
  EXPECT_EQ(full->items[2].id, "c");
  EXPECT_EQ(full->limit, 3u);
  EXPECT_EQ((full->counts), (std::map<std::string, std::int32_t>{{"x", 1}, {"y", 7}}));
  // An empty array is a present value, unlike a key that is absent.
  ASSERT_TRUE(full->tags);
  EXPECT_TRUE(full->tags->empty());
  EXPECT_EQ(full->threshold, 0.1f);
}

TEST(ReaderTest, NestedErrorsNameTheirOwnExpectations) {
  // A default stands in for an absent key but not for null, so "items":null fails. Errors inside a
  // nested record name that record and its position: the item without an id is reported at its own
  // closing brace, column 32.
  const ErrorCase cases[] = {
      {R"({"name":"n","items":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"name":"n","items":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":"n","items":[{"score":1}]})", "missing field `id` at line 1 column 32"},
      {R"({"name":"n","items":["x"]})", "invalid type: string \"x\", expected struct Item at line 1 column 24"},
      {R"({"name":"n","items":[["c"]]})",
       "invalid length 1, expected struct Item with 2 elements at line 1 column 26"},
      {R"({"name":"n","limit":-1})", "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {R"({"name":"n","counts":[]})", "invalid type: sequence, expected a map at line 1 column 21"},
      {R"({"name":"n","counts":{"a":3000000000}})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 36"},
      {R"({"name":"n","threshold":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 27"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"name":"n","note":false})", "invalid type: boolean `false`, expected a string at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_bag(c.text)), c.message) << c.text;
}

// Array form with fields that may be left off at the end.
struct Scene {
  std::string id;
  std::optional<std::string> title;
  std::vector<std::string> people;
};

Result<Scene> read_scene(std::string_view text) {
  return read_record<Scene>(text, "Scene", [](ObjectReader& r, Scene& s) {
    r.field("id", s.id);
    r.optional("title", s.title);
    r.field_or("people", s.people, std::vector<std::string>{});
  });
}

TEST(ReaderTest, ArrayFormWithDefaultedTail) {
  // The last field has a default and may be left off. The optional title must still hold its
  // place, here with null.
  auto two = read_scene(R"(["s",null])");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->people.empty());
  auto three = read_scene(R"(["s","t",["p"]])");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->title, "t");
  EXPECT_EQ(three->people, std::vector<std::string>{"p"});
  // One element is too few although title is optional, and the message counts all three fields.
  EXPECT_EQ(error_of(read_scene(R"(["s"])")),
            "invalid length 1, expected struct Scene with 3 elements at line 1 column 5");
  EXPECT_EQ(error_of(read_scene(R"({"id":"s","people":null})")),
            "invalid type: null, expected a sequence at line 1 column 23");
}

// Enumerations.
enum class Kind { kA, kB, kC };

struct Job {
  Kind kind = Kind::kA;
};

// The list of variants is captured by reference; this is sound because the read finishes before
// the function returns.
Result<Job> read_job(std::string_view text, std::initializer_list<Variant<Kind>> variants) {
  return read_record<Job>(text, "Job", [&](ObjectReader& r, Job& j) {
    r.variant("kind", j.kind, variants);
  });
}

TEST(ReaderTest, VariantTextsAndErrors) {
  const std::initializer_list<Variant<Kind>> three = {
      {"a", Kind::kA}, {"b", Kind::kB}, {"c", Kind::kC}};
  auto plain = read_job(R"({"kind":"c"})", three);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, Kind::kC);
  // A variant may also be written as an object with the name as its single key and null as its
  // value, with blanks anywhere between.
  auto object_form = read_job(R"({"kind":{ "b" : null }})", three);
  ASSERT_TRUE(object_form) << object_form.error().message();
  EXPECT_EQ(object_form->kind, Kind::kB);

  // The wording depends on how many variants there are: one name alone, two joined by "or", and
  // "one of" from three up.
  EXPECT_EQ(error_of(read_job(R"({"kind":"d"})", {{"a", Kind::kA}})),
            "unknown variant `d`, expected `a` at line 1 column 11");
  EXPECT_EQ(error_of(read_job(R"({"kind":"d"})", {{"a", Kind::kA}, {"b", Kind::kB}})),
            "unknown variant `d`, expected `a` or `b` at line 1 column 11");
  // Names are matched by exact case. A value that is neither text nor an object gives "expected
  // value" without naming its type, and a second key in the object form is refused at the comma,
  // column 17.
  const ErrorCase cases[] = {
      {R"({"kind":"A"})", "unknown variant `A`, expected one of `a`, `b`, `c` at line 1 column 11"},
      {R"({"kind":5})", "expected value at line 1 column 9"},
      {R"({"kind":null})", "expected value at line 1 column 9"},
      {R"({"kind":{"b":5}})", "invalid type: integer `5`, expected unit at line 1 column 14"},
      {R"({"kind":{5:null}})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"kind":{"b":null,"c":null}})", "expected value at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_job(c.text, three)), c.message) << c.text;
}

TEST(ReaderTest, DefaultedVariantAndCustomCheck) {
  enum class Storage { kLocal, kExternal };
  struct Workspace {
    Storage storage = Storage::kExternal;
    std::uint32_t even = 0;
  };
  auto read = [](std::string_view text) {
    return read_record<Workspace>(text, "Workspace", [](ObjectReader& r, Workspace& w) {
      // The default kLocal differs from the member's initial kExternal, so reading {} shows that
      // the default comes from this call.
      r.variant_or("storageKind", w.storage, Storage::kLocal,
                   {{"local", Storage::kLocal}, {"external", Storage::kExternal}});
      r.field_or("even", w.even, 0u, [](ValueReader& v, std::uint32_t& out) -> ReadStatus {
        // The read may fail, so its status is returned before the number is tested. The custom
        // error takes the reader's position, here the end of the 3 at column 10, not the closing
        // brace.
        if (auto s = v.read(out); !s) return s;
        if (out % 2 != 0) return std::unexpected(v.custom_error("odd number"));
        return {};
      });
    });
  };
  EXPECT_EQ(read("{}").value().storage, Storage::kLocal);
  EXPECT_EQ(read(R"({"storageKind":{"external":null}})").value().storage, Storage::kExternal);
  EXPECT_EQ(error_of(read(R"({"storageKind":"remote"})")),
            "unknown variant `remote`, expected `local` or `external` at line 1 column 23");
  EXPECT_EQ(error_of(read(R"({"even": 3 })")), "odd number at line 1 column 10");
}

// Reading from a value tree: the same rules, no positions, the tree's wording.
TEST(ReaderTest, ValueTreeErrorsHaveNoPosition) {
  auto pair_from = [](const nlohmann::json& v) {
    return read_record_value<Pair>(v, "Pair", pair_fields);
  };
  // Pairs that start with a string make this an object in nlohmann. The unknown key "more" is
  // skipped as in text.
  auto ok = pair_from(nlohmann::json{{"id", "a"}, {"count", 4}, {"more", {1, 2}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 4u);
  EXPECT_EQ(error_of(pair_from(nlohmann::json{{"id", "a"}})), "missing field `count`");
  EXPECT_EQ(error_of(pair_from(nlohmann::json{{"id", "a"}, {"count", -1}})),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(pair_from(nlohmann::json{{"id", "a"}, {"count", 0.5}})),
            "invalid type: floating point `0.5`, expected u32");
  // A tree knows its size, so extra elements are counted, where the text form reports trailing
  // characters.
  EXPECT_EQ(error_of(pair_from(nlohmann::json::array({"a", 1, 2}))),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of(pair_from(nlohmann::json::array({"a"}))),
            "invalid length 1, expected struct Pair with 2 elements");

  // A sub-object of a parsed document.
  auto doc = parse(R"({"outer":{"inner":{"id":"z","count":9}}})");
  ASSERT_TRUE(doc);
  auto inner = pair_from((*doc)["outer"]["inner"]);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->id, "z");

  auto kind_from = [](const nlohmann::json& v) {
    return read_record_value<Job>(v, "Job", [](ObjectReader& r, Job& j) {
      r.variant("kind", j.kind, {{"a", Kind::kA}, {"b", Kind::kB}});
    });
  };
  // Trees also have their own wording for variants: 5 is named with its type here, while in text
  // it gives "expected value".
  EXPECT_EQ(error_of(kind_from({{"kind", 5}})), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(error_of(kind_from({{"kind", nlohmann::json::object()}})),
            "invalid value: map, expected map with a single key");
  auto b = kind_from({{"kind", {{"b", nullptr}}}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, Kind::kB);
}

TEST(ReaderTest, FromStrAndFromValueForPlainTypes) {
  EXPECT_EQ(from_str<std::vector<int>>("[1, -2]").value(), (std::vector<int>{1, -2}));
  EXPECT_EQ(error_of(from_str<std::uint8_t>("256")),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(error_of(from_str<bool>("1")), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // 9223372036854775808 is 2^63, one too many for i64. The same digits with a minus sign are the
  // smallest i64 and must be read.
  EXPECT_EQ(error_of(from_str<std::int64_t>("9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(from_str<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(from_str<double>("1").value(), 1.0);
  EXPECT_EQ(from_str<std::optional<double>>("null").value(), std::nullopt);
  // Neither element is a pair, so this initializer makes an array of two strings.
  EXPECT_EQ(from_value<std::vector<std::string>>(nlohmann::json{"a", "b"}).value().size(), 2u);
}

TEST(ReaderTest, ParseKeepsLastDuplicateAndReportsSyntax) {
  // In a plain tree the later "b" replaces the earlier one, unlike in records.
  // 18446744073709551615 is 2^64 - 1 and has to stay an unsigned integer rather than become a
  // floating-point number.
  auto v = parse(R"({"b":1,"a":[1.5,-2,18446744073709551615],"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"], 2);
  EXPECT_TRUE((*v)["a"][0].is_number_float());
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"][2].is_number_unsigned());
  auto ordered = parse_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  // The ordered tree keeps "z" in front; a sorted one would start with "a".
  EXPECT_EQ(ordered->begin().key(), "z");
  EXPECT_EQ(error_of(parse("[1,2")), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(error_of(parse("[1 2]")), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(error_of(parse("{} {}")), "trailing characters at line 1 column 4");
}

TEST(ReaderTest, RecursionLimit) {
  // 127 nested arrays are accepted, and the 128th opening bracket is the error, at column 128.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deep_ok));
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(parse(too_deep)), "recursion limit exceeded at line 1 column 128");
  // A skipped value is only checked for well-formedness, at any depth.
  const std::string skipped =
      R"({"deep":)" + std::string(500, '[') + std::string(500, ']') + R"(,"id":"a","count":1})";
  EXPECT_TRUE(read_pair(skipped));
}

// An enumeration tagged inside its object, inside an envelope record.
struct Probe {
  std::string path;
  std::optional<double> end;
};

// Until a tag has been read kind is -1. After that it is the position of the tag's name in kTags.
struct Request {
  int kind = -1;  // 0 ping, 1 probe
  Probe probe;
};

ReadStatus read_json(ValueReader& v, Request& out) {
  static constexpr std::string_view kTags[] = {"ping", "probe"};
  // read_tagged finds the tag wherever it stands in the object and hands the callback its index,
  // together with a reader for the same object.
  return v.read_tagged("type", "Request", kTags, [&](std::size_t tag, ValueReader& content) {
    out.kind = static_cast<int>(tag);
    // A ping has no fields, so its content is left unread and further keys do no harm.
    if (tag == 0) return ReadStatus{};
    return content.read_record("Probe", out.probe, [](ObjectReader& r, Probe& p) {
      r.field("path", p.path);
      r.optional("end", p.end);
    });
  });
}

struct Envelope {
  std::uint32_t version = 0;
  std::string id;
  Request request;
};

Result<Envelope> read_envelope(std::string_view text) {
  return read_record<Envelope>(text, "Envelope", [](ObjectReader& r, Envelope& e) {
    r.field("protocolVersion", e.version);
    r.field("requestId", e.id);
    r.field("request", e.request);
  });
}

TEST(ReaderTest, InternallyTaggedEnum) {
  // The tag comes after the other keys here, so path has been passed before it is known that the
  // request is a probe.
  auto probe = read_envelope(
      R"({"request":{"path":"/a","x":{"y":1},"type":"probe"},"protocolVersion":1,"requestId":"r"})");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->request.kind, 1);
  EXPECT_EQ(probe->request.probe.path, "/a");
  auto ping = read_envelope(R"({"protocolVersion":1,"requestId":"r","request":{"type":"ping","z":[]}})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->request.kind, 0);

  // Faults in the tag are reported where they occur: the second "type" ends at column 32. Faults
  // in the other fields appear after the tagged object has been read, so "path":5 stands at column
  // 35 but is reported at 37, the envelope's closing brace. If a comma follows the request
  // instead, the position is the request's own brace, column 27.
  const ErrorCase cases[] = {
      {R"({"request":{"path":"/a"},"protocolVersion":1,"requestId":"r"})",
       "missing field `type` at line 1 column 24"},
      {R"({"request":{"type":"Ping"}})",
       "unknown variant `Ping`, expected `ping` or `probe` at line 1 column 25"},
      {R"({"request":{"type":7}})", "invalid type: integer `7`, expected variant identifier at line 1 column 20"},
      {R"({"request":{"type":"ping","type":"ping"}})", "duplicate field `type` at line 1 column 32"},
      {R"({"protocolVersion":1,"requestId":"r","request":{"type":"probe"}})",
       "missing field `path` at line 1 column 64"},
      {R"({"request":{"type":"probe"},"protocolVersion":1,"requestId":"r"})",
       "missing field `path` at line 1 column 27"},
      {R"({"request":{"type":"probe","path":"a","path":"b"}})", "duplicate field `path` at line 1 column 50"},
      {R"({"request":{"type":"probe","path":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 37"},
      {R"({"request":"x"})", "invalid type: string \"x\", expected internally tagged enum Request at line 1 column 14"},
      {R"({"request":null})", "invalid type: null, expected internally tagged enum Request at line 1 column 15"},
      {R"({"request":{"type":"ping","n":1e400}})", "number out of range at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_envelope(c.text)), c.message) << c.text;

  // The depth limit holds inside the tagged object, unknown keys included.
  const std::string deep = R"({"request":{"type":"ping","x":)" + std::string(200, '[') +
                           std::string(200, ']') + "}}";
  EXPECT_EQ(error_of(read_envelope(deep)), "recursion limit exceeded at line 1 column 156");
}

}  // namespace
}  // namespace zarvo::json
