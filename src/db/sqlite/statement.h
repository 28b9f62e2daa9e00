// A prepared statement: typed positional binds (never spliced into the SQL),
// stepping, and the current row copied out by name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "db/sqlite/row.h"
#include "db/sqlite/value.h"

struct sqlite3_stmt;

namespace zarvo::db::sqlite {

class Connection;

class Statement {
 public:
  Statement(Connection* connection, sqlite3_stmt* stmt);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `value` to the 1-based parameter `index`. Integers, floats, bool
  // (0/1), text, Blob, byte spans, Value, nullopt/nullptr and optionals.
  template <typename T>
  Status bind(int index, const T& value);

  // Binds the arguments to parameters 1..n in order.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status = ok();
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // Runs one step: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end; the number of rows changed by the statement.
  Result<std::uint64_t> run();
  // Steps through up to `limit` rows (0 = all), copying each.
  Result<std::vector<Row>> collect(std::size_t limit = 0);
  // The row the last step stopped on.
  Row current_row();
  // Column `index` (0-based) of the row the last step stopped on, read in
  // place: a blob view stays valid only until the next step or reset. For
  // scans over many rows, where copying each row would cost more than the
  // work done on it.
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  std::span<const std::uint8_t> column_blob(int index) const;

  Status reset();
  int parameter_count() const;

 private:
  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  Status check_bind(int rc);
  void finalize();

  Connection* connection_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
};

template <typename T>
Status Statement::bind(int index, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t> ||
                       std::is_same_v<T, std::monostate>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<T, Value>) {
    return std::visit([&](const auto& v) { return bind(index, v); }, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    if (!std::in_range<std::int64_t>(value)) {
      return make_errorf(ErrorKind::kInvalidInput,
                         "value {} of parameter {} does not fit a 64-bit signed integer", value,
                         index);
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(kAlwaysFalse<T>, "no SQLite binding for this type");
  }
}

// `group` written `count` times, separated by ", ": the placeholders of an
// IN list ("?") or the rows of a multi-row VALUES clause ("(?, ?, ?)").
std::string repeat_joined(std::size_t count, std::string_view group);

}  // namespace zarvo::db::sqlite
