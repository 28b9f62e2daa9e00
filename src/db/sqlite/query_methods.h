// The statement shorthands shared by connections, transactions and pools:
// execute, fetch all/optional/one rows and fetch one scalar, every argument
// bound to a positional parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/sqlite/row.h"
#include "db/sqlite/statement.h"

namespace zarvo::db::sqlite {

class Connection;

// Derived provides `with_connection(fn)`, calling fn(Connection&) and
// returning its result (or an error of the same result type).
template <typename Derived>
class QueryMethods {
 public:
  // Runs one statement; the number of rows it changed.
  template <typename... Args>
  Result<std::uint64_t> execute(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Result<std::uint64_t> {
      ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, sql, args...));
      return stmt.run();
    });
  }

  template <typename... Args>
  Result<std::vector<Row>> fetch_all(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Result<std::vector<Row>> {
      ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, sql, args...));
      return stmt.collect();
    });
  }

  template <typename... Args>
  Result<std::optional<Row>> fetch_optional(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Result<std::optional<Row>> {
      ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, sql, args...));
      ZARVO_ASSIGN_OR_RETURN(auto rows, stmt.collect(1));
      if (rows.empty()) return std::optional<Row>();
      return std::optional<Row>(std::move(rows.front()));
    });
  }

  // Exactly one row expected: none fails with the row-not-found error.
  template <typename... Args>
  Result<Row> fetch_one(std::string_view sql, const Args&... args) {
    ZARVO_ASSIGN_OR_RETURN(auto row, fetch_optional(sql, args...));
    if (!row) return std::unexpected(row_not_found_error());
    return std::move(*row);
  }

  // The first column of the first row, as T.
  template <typename T, typename... Args>
  Result<T> fetch_scalar(std::string_view sql, const Args&... args) {
    ZARVO_ASSIGN_OR_RETURN(auto row, fetch_one(sql, args...));
    return row.template get<T>(std::size_t{0});
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  template <typename C, typename... Args>
  static Result<Statement> prepare_bound(C& c, std::string_view sql, const Args&... args) {
    ZARVO_ASSIGN_OR_RETURN(auto stmt, c.prepare(sql));
    ZARVO_TRY(stmt.bind_all(args...));
    return stmt;
  }
};

}  // namespace zarvo::db::sqlite
