// The typed column layout of a vector-store table: text, 64/32-bit floats and
// fixed-size lists of 32-bit floats (the vectors), each nullable or not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zarvo::vector::store {

enum class DataType { kUtf8, kFloat64, kFloat32, kFloat32List };

// "utf8", "float64", "float32", "fixed_size_list<float32>".
std::string_view data_type_name(DataType type);

struct Field {
  std::string name;
  DataType type = DataType::kUtf8;
  bool nullable = true;
  // Length of every list of a kFloat32List column; 0 for the other types.
  std::int32_t list_size = 0;
  // The element field of a list column (kept for schema equality only: the
  // store holds list elements as plain floats).
  std::string item_name = "item";
  bool item_nullable = true;

  static Field utf8(std::string name, bool nullable);
  static Field float64(std::string name, bool nullable);
  static Field float32(std::string name, bool nullable);
  static Field float32_list(std::string name, std::int32_t size, bool nullable);

  friend bool operator==(const Field&, const Field&) = default;
};

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<Field> fields) : fields_(std::move(fields)) {}

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  const Field& field(std::size_t i) const { return fields_.at(i); }
  std::optional<std::size_t> index_of(std::string_view name) const;
  bool has(std::string_view name) const { return index_of(name).has_value(); }

  // Checks names are unique and non-empty and list sizes positive.
  Status validate() const;
  // "video_id: utf8 not null, vector: fixed_size_list<float32>[4] not null".
  std::string describe() const;

  // The catalogue form, and its reader.
  std::string to_json() const;
  static Result<Schema> from_json(std::string_view text);

  friend bool operator==(const Schema&, const Schema&) = default;

 private:
  std::vector<Field> fields_;
};

using SchemaRef = std::shared_ptr<const Schema>;

}  // namespace zarvo::vector::store
