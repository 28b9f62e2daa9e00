/*
 * Runs SQL with bound values on a pooled connection and splits long id lists over several
 * statements. Each call prepares, binds and finishes its statement inside the pool's callback, so
 * no statement outlives its use of the connection. The chunked form builds its text around the
 * placeholders and hands each piece to the plain form.
 */
#include "vector/faces/id_list_sql.h"

#include <algorithm>

#include "db/sqlite/connection.h"
#include "db/sqlite/statement.h"

namespace zarvo::vector {
namespace {

Result<db::sqlite::Statement> prepare_bound(db::sqlite::Connection& connection, std::string_view sql,
                                            const std::vector<db::sqlite::Value>& values) {
  ZARVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers its parameters from 1, the vector from 0.
    ZARVO_TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  }
  return stmt;
}

}  // namespace

std::string placeholders(std::size_t count) { return db::sqlite::repeat_joined(count, "?"); }

Result<std::uint64_t> execute_bound(db::DbPool& pool, std::string_view sql,
                                    const std::vector<db::sqlite::Value>& values) {
  return pool.with_connection([&](db::sqlite::Connection& c) -> Result<std::uint64_t> {
    ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, sql, values));
    return stmt.run();
  });
}

Result<std::vector<db::sqlite::Row>> fetch_all_bound(db::DbPool& pool, std::string_view sql,
                                                     const std::vector<db::sqlite::Value>& values) {
  return pool.with_connection([&](db::sqlite::Connection& c) -> Result<std::vector<db::sqlite::Row>> {
    ZARVO_ASSIGN_OR_RETURN(auto stmt, prepare_bound(c, sql, values));
    // Rows are collected before the callback returns, while the connection is still held.
    return stmt.collect();
  });
}

Status execute_in_id_chunks(db::DbPool& pool, std::string_view prefix, std::string_view suffix,
                            const std::vector<std::string>& ids) {
  // No ids, no statement. Each chunk is a separate execute_bound call, so a failure stops the
  // later chunks without undoing the earlier ones here.
  for (std::size_t start = 0; start < ids.size(); start += kFaceIdsPerStatement) {
    const std::size_t end = std::min(ids.size(), start + kFaceIdsPerStatement);
    std::vector<db::sqlite::Value> values(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                          ids.begin() + static_cast<std::ptrdiff_t>(end));
    std::string sql(prefix);
    // As many placeholders as values in this chunk; the last one may be shorter.
    sql += placeholders(end - start);
    sql += suffix;
    ZARVO_TRY(execute_bound(pool, sql, values));
  }
  return ok();
}

}  // namespace zarvo::vector
