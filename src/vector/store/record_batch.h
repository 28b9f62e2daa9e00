// Rows in columnar form, checked against a schema when made: the unit in
// which tables take appends and hand back query results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vector/store/schema.h"

namespace zarvo::vector::store {

using Utf8Column = std::vector<std::optional<std::string>>;
using Float64Column = std::vector<std::optional<double>>;
using Float32Column = std::vector<std::optional<float>>;

// Lists laid end to end: row i is values[i*list_size, (i+1)*list_size).
struct Float32ListColumn {
  std::int32_t list_size = 0;
  std::vector<float> values;
  // One flag per row; empty means every row is present.
  std::vector<bool> validity;

  std::size_t length() const {
    return list_size > 0 ? values.size() / static_cast<std::size_t>(list_size) : 0;
  }
  bool is_null(std::size_t row) const { return !validity.empty() && !validity[row]; }
  std::span<const float> at(std::size_t row) const {
    const auto n = static_cast<std::size_t>(list_size);
    return std::span<const float>(values).subspan(row * n, n);
  }
};

using Column = std::variant<Utf8Column, Float64Column, Float32Column, Float32ListColumn>;

DataType column_type(const Column& column);
std::size_t column_length(const Column& column);

class RecordBatch {
 public:
  // Fails unless there is one column per field, each of the field's type
  // (and list size), all of one length, with no null in a non-null field.
  static Result<RecordBatch> make(SchemaRef schema, std::vector<Column> columns);

  const SchemaRef& schema() const { return schema_; }
  std::size_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const Column& column(std::size_t i) const { return columns_.at(i); }

  // Typed access by name: null when the batch has no such column or it is of
  // another type.
  const Utf8Column* utf8(std::string_view name) const;
  const Float64Column* float64(std::string_view name) const;
  const Float32Column* float32(std::string_view name) const;
  const Float32ListColumn* float32_list(std::string_view name) const;

 private:
  RecordBatch(SchemaRef schema, std::vector<Column> columns, std::size_t rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(rows) {}
  template <typename T>
  const T* typed(std::string_view name) const;

  SchemaRef schema_;
  std::vector<Column> columns_;
  std::size_t num_rows_ = 0;
};

}  // namespace zarvo::vector::store
