// Row filters of the store: the predicate language parsed into a tree and
// translated to SQL with every literal bound and every column name checked
// against the table's schema, so filter text never reaches the SQL itself.
//
// Grammar: OR / AND / NOT (any case), parentheses, comparisons = != <> < <=
// > >=, IS [NOT] NULL, [NOT] IN (literal, ...); literals are 'text' (a quote
// doubled inside), numbers, TRUE, FALSE and NULL; columns are bare names or
// `back-quoted`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "db/sqlite/value.h"
#include "vector/store/schema.h"

namespace zarvo::vector::store {

using Literal = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Operand {
  bool is_column = false;
  std::string column;  // when is_column
  Literal literal;     // otherwise
};

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe };

struct FilterExpr {
  enum class Kind { kAnd, kOr, kNot, kCompare, kIsNull, kIsNotNull, kIn, kNotIn };
  Kind kind = Kind::kCompare;
  std::vector<std::unique_ptr<FilterExpr>> children;  // kAnd, kOr (2), kNot (1)
  CompareOp op = CompareOp::kEq;                      // kCompare
  Operand lhs;                                        // every leaf
  Operand rhs;                                        // kCompare
  std::vector<Literal> list;                          // kIn, kNotIn
};

using Filter = std::unique_ptr<FilterExpr>;

Result<Filter> parse_filter(std::string_view text);

// A WHERE clause body and the values for its "?" parameters, in order.
struct SqlFilter {
  std::string sql;
  std::vector<db::sqlite::Value> params;
};

// Translates `filter` for a row table whose column i is named "c<i>". An
// unknown column, or a vector column anywhere but in IS [NOT] NULL, fails.
Result<SqlFilter> filter_to_sql(const FilterExpr& filter, const Schema& schema);

// parse_filter then filter_to_sql; the error names the filter text.
Result<SqlFilter> compile_filter(std::string_view text, const Schema& schema);

}  // namespace zarvo::vector::store
