/*
 * Describes a table's columns, checks the description and carries it to JSON and back. Writer and
 * reader share one set of type names, and the list-only keys are written and read under the same
 * condition, so a change to either side needs the other. Reading ends in validate(), so a schema
 * from the catalogue meets the same rules as one checked before it was stored.
 */
#include "vector/store/schema.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarvo::vector::store {

// These names are also the stored form of a type: changing one makes schemas already written with
// it unreadable.
std::string_view data_type_name(DataType type) {
  switch (type) {
    case DataType::kUtf8: return "utf8";
    case DataType::kFloat64: return "float64";
    case DataType::kFloat32: return "float32";
    case DataType::kFloat32List: return "fixed_size_list<float32>";
  }
  return "unknown";
}

namespace {

std::optional<DataType> data_type_from_name(std::string_view name) {
  // A new DataType has to be added to this list as well, or its stored name will be reported as
  // unknown.
  for (DataType t : {DataType::kUtf8, DataType::kFloat64, DataType::kFloat32,
                     DataType::kFloat32List}) {
    if (data_type_name(t) == name) return t;
  }
  return std::nullopt;
}

}  // namespace

Field Field::utf8(std::string name, bool nullable) {
  return Field{.name = std::move(name), .type = DataType::kUtf8, .nullable = nullable};
}
Field Field::float64(std::string name, bool nullable) {
  return Field{.name = std::move(name), .type = DataType::kFloat64, .nullable = nullable};
}
Field Field::float32(std::string name, bool nullable) {
  return Field{.name = std::move(name), .type = DataType::kFloat32, .nullable = nullable};
}
// Takes the size as given; validate() is what refuses zero or a negative one. The item fields keep
// their defaults.
Field Field::float32_list(std::string name, std::int32_t size, bool nullable) {
  return Field{.name = std::move(name),
               .type = DataType::kFloat32List,
               .nullable = nullable,
               .list_size = size};
}

// Matches the exact name, case included, and returns the first hit, which is the only one in a
// schema that passed validate().
std::optional<std::size_t> Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  return std::nullopt;
}

Status Schema::validate() const {
  if (fields_.empty()) return make_error("schema has no fields", ErrorKind::kInvalidInput);
  // The views point at the names inside fields_, which stay put for the whole call.
  std::set<std::string_view> seen;
  for (const Field& f : fields_) {
    if (f.name.empty()) return make_error("schema field has an empty name", ErrorKind::kInvalidInput);
    if (!seen.insert(f.name).second) {
      return make_errorf(ErrorKind::kInvalidInput, "schema field '{}' appears twice", f.name);
    }
    if (f.type == DataType::kFloat32List && f.list_size <= 0) {
      return make_errorf(ErrorKind::kInvalidInput, "list field '{}' needs a positive size, got {}",
                         f.name, f.list_size);
    }
    // A stray size would make two otherwise equal fields compare unequal, and to_json() would drop
    // it, so the schema would not survive a round trip.
    if (f.type != DataType::kFloat32List && f.list_size != 0) {
      return make_errorf(ErrorKind::kInvalidInput, "field '{}' is not a list but has a size",
                         f.name);
    }
  }
  return ok();
}

std::string Schema::describe() const {
  std::string out;
  for (const Field& f : fields_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", f.name, data_type_name(f.type));
    if (f.type == DataType::kFloat32List) out += fmt::format("[{}]", f.list_size);
    if (!f.nullable) out += " not null";
  }
  return out;
}

std::string Schema::to_json() const {
  // The ordered variant keeps keys in insertion order, so equal schemas give the same text.
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const Field& f : fields_) {
    nlohmann::ordered_json j;
    j["name"] = f.name;
    j["type"] = data_type_name(f.type);
    j["nullable"] = f.nullable;
    if (f.type == DataType::kFloat32List) {
      j["list_size"] = f.list_size;
      j["item_name"] = f.item_name;
      j["item_nullable"] = f.item_nullable;
    }
    fields.push_back(std::move(j));
  }
  return nlohmann::ordered_json{{"fields", std::move(fields)}}.dump();
}

Result<Schema> Schema::from_json(std::string_view text) {
  // The catalogue is written only by this store, so a malformed entry is
  // corruption; report it instead of guessing.
  auto root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad JSON comes back as a discarded value. contains() is false for
  // anything but an object, so a root such as a number or an array stops here before the lookup by
  // key.
  if (root.is_discarded() || !root.contains("fields") || !root["fields"].is_array()) {
    return make_error("stored table schema is not readable", ErrorKind::kParse);
  }
  std::vector<Field> fields;
  // at() throws on a missing key and get() on a value of the wrong type; both errors derive from
  // the exception caught below and come back as a parse error.
  try {
    for (const auto& j : root["fields"]) {
      auto type = data_type_from_name(j.at("type").get<std::string>());
      if (!type) return make_error("stored table schema has an unknown type", ErrorKind::kParse);
      Field f{.name = j.at("name").get<std::string>(),
              .type = *type,
              .nullable = j.at("nullable").get<bool>()};
      if (*type == DataType::kFloat32List) {
        f.list_size = j.at("list_size").get<std::int32_t>();
        f.item_name = j.at("item_name").get<std::string>();
        f.item_nullable = j.at("item_nullable").get<bool>();
      }
      fields.push_back(std::move(f));
    }
  } catch (const nlohmann::json::exception& e) {
    return make_errorf(ErrorKind::kParse, "stored table schema is not readable: {}", e.what());
  }
  Schema schema(std::move(fields));
  // Readable JSON can still hold no fields, a repeated name or a list size of 0, which the parsing
  // above lets through.
  ZARVO_TRY(schema.validate());
  return schema;
}

}  // namespace zarvo::vector::store
