// libFuzzer target for the vector store's filter language: any text in, no
// crash, leak or overflow, whatever its nesting or length. A filter that
// compiles must be SQL that SQLite prepares (or refuses only for its own
// size limits) with a value for every "?", and it must select the same rows
// of a small table as a plain recursive translation of the same tree.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vector/store/filter.h"

namespace {

using namespace zarvo::vector::store;

const Schema& fuzz_schema() {
  static const Schema schema(std::vector<Field>{Field::utf8("name", true), Field::float64("t", true),
                                                Field::float32_list("v", 2, true)});
  return schema;
}

// Rows with NULLs, numbers stored as text, mixed signs and empty text.
sqlite3* fuzz_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    const char* setup =
        "CREATE TABLE t (rid INTEGER PRIMARY KEY, c0 TEXT, c1 REAL, c2 BLOB);"
        "INSERT INTO t (c0, c1, c2) VALUES ('a', 1.5, x'00000000'), ('it''s', NULL, NULL),"
        "(NULL, 0, x'0000803f'), ('1', 1, NULL), ('', -2.5, x'00000000'), ('B', 1e300, NULL),"
        "('a', NULL, x'0000803f'), ('10', 10, NULL);";
    if (sqlite3_exec(d, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

void bind(sqlite3_stmt* stmt, int index, const zarvo::db::sqlite::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    sqlite3_bind_double(stmt, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// The rids `where` selects; the error text when SQLite refuses it.
struct Selection {
  bool prepared = false;
  std::string error;
  std::vector<std::int64_t> rids;
};

Selection select(const SqlFilter& where) {
  Selection out;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT rid FROM t WHERE rid > 0 AND " + where.sql + " ORDER BY rid";
  if (sqlite3_prepare_v2(fuzz_db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(fuzz_db());
    sqlite3_finalize(stmt);
    return out;
  }
  out.prepared = true;
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(where.params.size())) std::abort();
  for (std::size_t i = 0; i < where.params.size(); ++i) bind(stmt, static_cast<int>(i) + 1, where.params[i]);
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.rids.push_back(sqlite3_column_int64(stmt, 0));
  if (rc != SQLITE_DONE) std::abort();
  sqlite3_finalize(stmt);
  return out;
}

// The straightforward translation: every node in brackets, NOT as NOT. The
// parser bounds the nesting, so recursion is fine here.
bool naive(const FilterExpr& e, SqlFilter& out) {
  using K = FilterExpr::Kind;
  auto operand = [&](const Operand& o) {
    if (!o.is_column) {
      out.sql += "?";
      out.params.push_back(std::visit([](const auto& v) -> zarvo::db::sqlite::Value { return v; }, o.literal));
      return true;
    }
    auto index = fuzz_schema().index_of(o.column);
    if (!index) return false;
    out.sql += "c" + std::to_string(*index);
    return true;
  };
  static constexpr const char* kOps[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
  out.sql += "(";
  switch (e.kind) {
    case K::kAnd:
    case K::kOr:
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        if (i) out.sql += e.kind == K::kAnd ? " AND " : " OR ";
        if (!naive(*e.children[i], out)) return false;
      }
      break;
    case K::kNot:
      out.sql += "NOT ";
      if (!naive(*e.children[0], out)) return false;
      break;
    case K::kIsNull:
    case K::kIsNotNull:
      if (!operand(e.lhs)) return false;
      out.sql += e.kind == K::kIsNull ? " IS NULL" : " IS NOT NULL";
      break;
    case K::kIn:
    case K::kNotIn:
      if (!operand(e.lhs)) return false;
      out.sql += e.kind == K::kIn ? " IN (" : " NOT IN (";
      for (std::size_t i = 0; i < e.list.size(); ++i) {
        out.sql += i ? ", ?" : "?";
        out.params.push_back(std::visit([](const auto& v) -> zarvo::db::sqlite::Value { return v; }, e.list[i]));
      }
      out.sql += ")";
      break;
    case K::kCompare:
      if (!operand(e.lhs)) return false;
      out.sql += kOps[static_cast<int>(e.op)];
      if (!operand(e.rhs)) return false;
      break;
  }
  out.sql += ")";
  return true;
}

bool is_size_limit(std::string_view error) {
  return error.find("too many SQL variables") != std::string_view::npos ||
         error.find("Expression tree is too large") != std::string_view::npos ||
         error.find("parser stack overflow") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = compile_filter(text, fuzz_schema());
  if (!compiled) {
    if (!compiled.error().message().starts_with("invalid filter \"")) std::abort();
    return 0;
  }
  if (static_cast<std::size_t>(std::count(compiled->sql.begin(), compiled->sql.end(), '?')) !=
      compiled->params.size()) {
    std::abort();
  }
  const Selection got = select(*compiled);
  if (!got.prepared) {
    if (!is_size_limit(got.error)) std::abort();
    // Only the plain form may run into SQLite's parser stack: ours avoids it.
    if (got.error.find("parser stack overflow") != std::string::npos) std::abort();
    return 0;
  }
  auto tree = parse_filter(text);
  if (!tree) std::abort();
  SqlFilter plain;
  if (!naive(**tree, plain)) std::abort();
  const Selection want = select(plain);
  if (want.prepared && want.rids != got.rids) std::abort();
  return 0;
}
