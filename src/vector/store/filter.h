// Row filters of the store: the predicate language parsed into a tree and
// translated to SQL with every literal bound and every column name checked
// against the table's schema, so filter text never reaches the SQL itself.
//
// Grammar: OR / AND / NOT (any case), parentheses, comparisons = != <> < <=
// > >=, IS [NOT] NULL, [NOT] IN (literal, ...); literals are 'text' (a quote
// doubled inside), numbers, TRUE, FALSE and NULL; columns are bare names or
// `back-quoted`.
//
// Parentheses and NOTs nest at most kMaxFilterNesting deep. Trees of any
// depth (built in code, or long AND/OR runs) are translated and destroyed
// without recursion, and long runs become SQL that SQLite's parser and
// expression-depth limits accept.
#pragma once

#include <cstddef>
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

// Nesting of parentheses and NOTs a filter text may use: far beyond what a
// person or a caller writes, and shallow enough that the parser's recursion
// stays small on any thread's stack.
inline constexpr int kMaxFilterNesting = 64;

// Terms (comparisons and [NOT] IN tests) a filter may hold once the
// equalities on one column in a run have become one IN list. SQLite prepares
// a statement in time that grows with the square of the values its terms
// bind (20,000 ORed ranges: 19 s; 5,000 one-value terms: a few tenths of a
// second), so a filter with more is refused. An IN list is one term however
// long; IS [NOT] NULL tests bind nothing and are not counted.
inline constexpr std::size_t kMaxFilterTerms = 5000;

using Literal = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Operand {
  bool is_column = false;
  std::string column;  // when is_column
  Literal literal;     // otherwise
};

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe };

struct FilterExpr {
  enum class Kind { kAnd, kOr, kNot, kCompare, kIsNull, kIsNotNull, kIn, kNotIn };

  FilterExpr() = default;
  FilterExpr(FilterExpr&&) = default;
  FilterExpr& operator=(FilterExpr&&) = default;
  // Takes the subtree apart without recursing, so a chain of any length is
  // freed on any stack.
  ~FilterExpr();

  Kind kind = Kind::kCompare;
  std::vector<std::unique_ptr<FilterExpr>> children;  // kAnd, kOr (1 or more), kNot (1)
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
  // Set by compile_filter ("invalid filter \"...\""): SQLite's own refusals
  // of the clause (too many values, too deep) are reported under it.
  std::string context;
};

// Translates `filter` for a row table whose column i is named "c<i>". An
// unknown column, a vector column anywhere but in IS [NOT] NULL, or more
// than kMaxFilterTerms terms, fails.
// The SQL is one parenthesised expression, safe to join with AND; NOTs are
// pushed into the leaves and equalities on one column in an OR run (or !=
// in an AND run) become one [NOT] IN list, with every value still bound.
Result<SqlFilter> filter_to_sql(const FilterExpr& filter, const Schema& schema);

// parse_filter then filter_to_sql; the error names the filter text.
Result<SqlFilter> compile_filter(std::string_view text, const Schema& schema);

}  // namespace zarvo::vector::store
