/*
 * Tests ObjectWriter, which builds a JSON object from the same field lists that the reader uses. A
 * generic lambda names the fields once; write_record runs it to write and read_record runs it to
 * read. The main test writes an Item, reads the text back and compares the two records. A second
 * test calls the writer directly with a codec that has its own written form.
 */
#include "base/json/object_writer.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/dump.h"
#include "base/json/reader.h"

namespace zarvo::json {
namespace {

enum class Shade { kLight, kDark };

// Equality is needed for the round trip, where the record read back is compared with the one
// written.
struct Part {
  std::string name;
  bool operator==(const Part&) const = default;
};

struct Item {
  std::string id;
  std::optional<std::string> label;
  Shade shade = Shade::kLight;
  std::optional<Shade> border;
  double weight = 0;
  std::uint32_t count = 0;
  std::int64_t stamp = 0;
  std::vector<Part> parts;
  bool operator==(const Item&) const = default;
};

// Reads text or a number; writes the number as text.
struct StampCodec {
  ReadStatus operator()(ValueReader& v, std::int64_t& out) const { return v.read(out); }
  // Because the codec has a write function, the writer uses it in place of the plain number, so 42
  // becomes "42".
  nlohmann::ordered_json write(std::int64_t value) const { return std::to_string(value); }
};

constexpr auto kPartFields = [](auto& f, auto& p) { f.field("name", p.name); };

// Both parameters are generic, so f may be a reader or a writer. The order of the calls is the
// order of the keys in the output.
constexpr auto kItemFields = [](auto& f, auto& x) {
  f.field("id", x.id);
  f.optional("label", x.label);
  f.variant("shade", x.shade, {Variant<Shade>{"light", Shade::kLight}, Variant<Shade>{"dark", Shade::kDark}});
  f.optional_variant("border", x.border,
                     {Variant<Shade>{"light", Shade::kLight}, Variant<Shade>{"dark", Shade::kDark}});
  f.field("weight", x.weight);
  // The default 7 matters when reading an object without the key. The writer puts out the value
  // held, 3 in the test.
  f.field_or("count", x.count, 7u);
  // A plain lambda can read but has no write function, so the stamp is written as the number -5.
  f.field("stamp", x.stamp, [](ValueReader& v, std::int64_t& out) { return v.read(out); });
  f.field("parts", x.parts);
};

// The parts field names no codec, so Part supplies its own reading and writing functions, both
// built on one field list.
ReadStatus read_json(ValueReader& v, Part& out) { return v.read_record("Part", out, kPartFields); }
nlohmann::ordered_json to_json_value(const Part& p) { return write_record(p, kPartFields); }

ReadStatus read_json(ValueReader& v, Item& out) { return v.read_record("Item", out, kItemFields); }

// One field list serves both ways: the writer keeps the declaration order,
// writes absent optionals as null and enumerations by their text, and what it
// writes reads back to the same record.
TEST(ObjectWriterTest, OneFieldListReadsAndWritesTheSameRecord) {
  Item item{"a1", std::nullopt, Shade::kDark, Shade::kLight, 0.1, 3, -5, {{"x"}, {"y"}}};
  const std::string text = dump(write_record(item, kItemFields));
  EXPECT_EQ(text,
            R"({"id":"a1","label":null,"shade":"dark","border":"light","weight":0.1,"count":3,)"
            R"("stamp":-5,"parts":[{"name":"x"},{"name":"y"}]})");
  auto back = from_str<Item>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, item);

  item.label = "tag";
  item.border.reset();
  // NaN has no JSON form and is written as null, just like the border that was reset. This text is
  // not read back.
  item.weight = std::nan("");
  EXPECT_EQ(dump(write_record(item, kItemFields)),
            R"({"id":"a1","label":"tag","shade":"dark","border":null,"weight":null,"count":3,)"
            R"("stamp":-5,"parts":[{"name":"x"},{"name":"y"}]})");
}

TEST(ObjectWriterTest, ACodecWithAWriterWritesItsOwnForm) {
  ObjectWriter writer;
  writer.field("stamp", std::int64_t{42}, StampCodec{});
  writer.optional("none", std::optional<std::int64_t>(), StampCodec{});
  writer.optional("some", std::optional<std::int64_t>(9), StampCodec{});
  // Taking the tree needs an rvalue, so the writer is given up here. The absent optional is null
  // and does not go through the codec.
  EXPECT_EQ(dump(std::move(writer).take()), R"({"stamp":"42","none":null,"some":"9"})");
}

}  // namespace
}  // namespace zarvo::json
