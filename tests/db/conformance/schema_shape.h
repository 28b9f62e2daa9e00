// The shape of a library schema as the comparison sees it: tables with their
// columns, keys and value checks, indexes, triggers and views.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "db/sqlite/connection.h"

namespace zarvo::db::conformance {

struct ColumnShape {
  std::string name;
  std::string type;           // declared type, upper case; empty for full-text columns
  bool not_null = false;
  std::string default_value;  // "" none, "now-text", "now-iso", "now-epoch", SQL literal
  int primary_key = 0;        // position in the key, 0 when not part of it
  std::string option;         // "UNINDEXED" for a full-text column stored but not indexed
};

struct ForeignKeyShape {
  std::string column;
  std::string parent_table;
  std::string parent_column;
  std::string on_delete;  // "CASCADE", "SET NULL", "NO ACTION"
};

// A CHECK (column IN (...)) constraint.
struct EnumCheckShape {
  std::string column;
  std::vector<std::string> values;
};

struct TableShape {
  std::string name;
  std::string kind;  // "table" or "fts5"
  std::vector<ColumnShape> columns;
  std::vector<ForeignKeyShape> foreign_keys;
  std::vector<EnumCheckShape> enum_checks;
};

// A named index, or a UNIQUE constraint named "UNIQUE(a, b)".
struct IndexShape {
  std::string name;
  std::string table;
  bool unique = false;
  std::vector<std::string> keys;  // column names, "x DESC", or normalised expressions
  std::string where;              // normalised partial condition, "" for a full index
};

struct TriggerShape {
  std::string name;
  std::string table;
  std::string event;  // "AFTER INSERT", "AFTER UPDATE OF confidence", ...
};

struct ViewShape {
  std::string name;
  std::vector<std::string> columns;
};

struct SchemaShape {
  std::vector<TableShape> tables;
  std::vector<IndexShape> indexes;
  std::vector<TriggerShape> triggers;
  std::vector<ViewShape> views;
};

// Reads the schema of `connection` back through the pragma table functions
// and sqlite_master. Full-text shadow tables and sqlite_* objects are left out.
Result<SchemaShape> read_schema(sqlite::Connection& connection);

// One line per difference, "-" for what is expected but missing, "+" for
// what is present but unexpected, "~" for a changed element. Empty when equal.
std::vector<std::string> diff_schema(const SchemaShape& expected, const SchemaShape& actual);

// Collapses white space and the blanks around punctuation, so that SQL
// fragments compare equal whatever their layout.
std::string normalise_sql(std::string_view sql);

// The canonical form of a column default as pragma_table_xinfo reports it.
std::string normalise_default(std::string_view sql_default);

}  // namespace zarvo::db::conformance
