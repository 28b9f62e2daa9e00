// One result row copied out of a statement: column names and values, read by
// name or position with typed conversions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/value.h"

namespace zarvo::db::sqlite {

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& column_names() const { return *names_; }

  // The value of the first column named `name` (exact match). A name the
  // result lacks fails with a column-not-found error, a value of the wrong
  // storage class with a type-mismatch error.
  template <typename T>
  Result<T> get(std::string_view name) const {
    auto index = index_of(name);
    if (!index) return std::unexpected(index.error());
    return decode_value<T>(values_[*index], name);
  }

  template <typename T>
  Result<T> get(std::size_t index) const {
    if (index >= values_.size()) {
      return std::unexpected(column_not_found_error(std::to_string(index)));
    }
    return decode_value<T>(values_[index], (*names_)[index]);
  }

  const Value& value(std::size_t index) const { return values_.at(index); }

 private:
  Result<std::size_t> index_of(std::string_view name) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

}  // namespace zarvo::db::sqlite
