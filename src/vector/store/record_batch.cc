/*
 * Checks columns against a schema and lets a batch come into being only when they fit. The factory
 * walks the columns once, runs the per-column checks, compares each length with that of column 0,
 * and moves schema and columns in after the last one passes. The named accessors rely on that: a
 * field's position in the schema is also its column's position, so one lookup serves both.
 */
#include "vector/store/record_batch.h"

#include <fmt/format.h>

namespace zarvo::vector::store {

// The cases follow the order of alternatives in the Column variant, so reordering the variant
// means reordering them too. The default case stands for Float32ListColumn, at index 3.
DataType column_type(const Column& column) {
  switch (column.index()) {
    case 0: return DataType::kUtf8;
    case 1: return DataType::kFloat64;
    case 2: return DataType::kFloat32;
    default: return DataType::kFloat32List;
  }
}

std::size_t column_length(const Column& column) {
  return std::visit(
      [](const auto& c) -> std::size_t {
        // A list column stores its floats flat, so its row count is a quotient: 12 floats in lists
        // of 4 make 3 rows.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Float32ListColumn>) {
          return c.length();
        } else {
          return c.size();
        }
      },
      column);
}

namespace {

bool has_null(const Column& column) {
  return std::visit(
      [](const auto& c) -> bool {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Float32ListColumn>) {
          // An empty validity runs this loop zero times and gives false, in line with its meaning
          // that every row is present.
          for (bool valid : c.validity) {
            if (!valid) return true;
          }
          return false;
        } else {
          for (const auto& v : c) {
            // Tests whether the optional holds a value, so 0.0 and an empty string do not count as
            // null.
            if (!v) return true;
          }
          return false;
        }
      },
      column);
}

Status check_column(const Field& field, std::size_t index, const Column& column) {
  const DataType type = column_type(column);
  if (type != field.type) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "column {} ('{}') is of type {}, but the schema field is {}", index,
                       field.name, data_type_name(type), data_type_name(field.type));
  }
  if (const auto* list = std::get_if<Float32ListColumn>(&column)) {
    if (list->list_size != field.list_size) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "column {} ('{}') holds lists of {} values, but the schema field has {}",
                         index, field.name, list->list_size, field.list_size);
    }
    // The sign test comes first so that the remainder never divides by zero. Ten floats in lists
    // of 4 leave 2 over and are refused; length() would round them down to 2 rows.
    if (list->list_size <= 0 || list->values.size() % static_cast<std::size_t>(list->list_size)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "column {} ('{}') has {} values, not a whole number of lists of {}",
                         index, field.name, list->values.size(), list->list_size);
    }
    // is_null() indexes validity without a bounds check, so a non-empty one must have a flag for
    // each row.
    if (!list->validity.empty() && list->validity.size() != list->length()) {
      return make_errorf(ErrorKind::kInvalidInput, "column {} ('{}') has a validity of {} rows",
                         index, field.name, list->validity.size());
    }
  }
  if (!field.nullable && has_null(column)) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "column {} ('{}') holds a null, but the schema field is not nullable",
                       index, field.name);
  }
  return ok();
}

}  // namespace

Result<RecordBatch> RecordBatch::make(SchemaRef schema, std::vector<Column> columns) {
  if (!schema) return make_error("record batch has no schema", ErrorKind::kInvalidInput);
  if (columns.size() != schema->size()) {
    return make_errorf(ErrorKind::kInvalidInput,
                       "number of columns ({}) must match number of fields ({}) in schema",
                       columns.size(), schema->size());
  }
  std::size_t rows = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Must precede column_length(), which is exact for a list column only once its size and float
    // count have been checked.
    ZARVO_TRY(check_column(schema->field(i), i, columns[i]));
    const std::size_t length = column_length(columns[i]);
    if (i == 0) {
      rows = length;
    } else if (length != rows) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "all columns in a record batch must have the same length: column {} "
                         "('{}') has {} rows, column 0 has {}",
                         i, schema->field(i).name, length, rows);
    }
  }
  return RecordBatch(std::move(schema), std::move(columns), rows);
}

// The pointer refers into this batch's own columns, so it must not outlive the batch.
template <typename T>
const T* RecordBatch::typed(std::string_view name) const {
  auto index = schema_->index_of(name);
  if (!index) return nullptr;
  return std::get_if<T>(&columns_[*index]);
}

const Utf8Column* RecordBatch::utf8(std::string_view name) const { return typed<Utf8Column>(name); }
const Float64Column* RecordBatch::float64(std::string_view name) const {
  return typed<Float64Column>(name);
}
const Float32Column* RecordBatch::float32(std::string_view name) const {
  return typed<Float32Column>(name);
}
const Float32ListColumn* RecordBatch::float32_list(std::string_view name) const {
  return typed<Float32ListColumn>(name);
}

}  // namespace zarvo::vector::store
