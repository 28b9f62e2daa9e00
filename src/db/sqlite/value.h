// A single SQLite value as read from a result row, and the conversions from it
// to C++ types that tell a NULL, a wrong storage class and a narrowing apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "db/sqlite/errors.h"

namespace zarvo::db::sqlite {

using Blob = std::vector<std::uint8_t>;

// NULL, INTEGER, REAL, TEXT or BLOB, in SQLite's storage-class order.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// "NULL", "INTEGER", "REAL", "TEXT" or "BLOB".
std::string_view storage_class_name(const Value& value);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
inline constexpr bool kAlwaysFalse = false;

// Converts a column value to T. `column` names the column in errors.
// optional<T> reads NULL as absent; every other T refuses NULL.
template <typename T>
Result<T> decode_value(const Value& value, std::string_view column) {
  if constexpr (IsOptional<T>::value) {
    if (std::holds_alternative<std::monostate>(value)) return T{};
    auto inner = decode_value<typename T::value_type>(value, column);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
    return std::unexpected(type_mismatch_error(column, storage_class_name(value), "BOOLEAN"));
  } else if constexpr (std::is_integral_v<T>) {
    auto* i = std::get_if<std::int64_t>(&value);
    if (!i) return std::unexpected(type_mismatch_error(column, storage_class_name(value), "INTEGER"));
    if (!std::in_range<T>(*i)) return std::unexpected(out_of_range_error(column, *i));
    return static_cast<T>(*i);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto* d = std::get_if<double>(&value)) return static_cast<T>(*d);
    if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<T>(*i);
    return std::unexpected(type_mismatch_error(column, storage_class_name(value), "REAL"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    return std::unexpected(type_mismatch_error(column, storage_class_name(value), "TEXT"));
  } else if constexpr (std::is_same_v<T, Blob>) {
    if (auto* b = std::get_if<Blob>(&value)) return *b;
    if (auto* s = std::get_if<std::string>(&value)) return Blob(s->begin(), s->end());
    return std::unexpected(type_mismatch_error(column, storage_class_name(value), "BLOB"));
  } else {
    static_assert(kAlwaysFalse<T>, "no SQLite decoding for this type");
  }
}

}  // namespace zarvo::db::sqlite
