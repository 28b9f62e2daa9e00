// Records the SQL text of every statement a connection starts, so tests can
// see how a writer batches its rows.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/connection.h"

namespace zarvo::testing {

class StatementTrace {
 public:
  explicit StatementTrace(db::sqlite::Connection& connection) : db_(connection.raw()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::on_trace, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // Rows per statement whose text starts with `prefix`, counted as
  // parenthesised groups of placeholders.
  std::vector<std::size_t> rows_per_statement(std::string_view prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::size_t> rows;
    for (const std::string& sql : statements_) {
      if (!sql.starts_with(prefix)) continue;
      std::size_t count = 0;
      for (std::size_t at = sql.find("(?"); at != std::string::npos; at = sql.find("(?", at + 1)) ++count;
      rows.push_back(count);
    }
    return rows;
  }

 private:
  static int on_trace(unsigned, void* self, void*, void* text) {
    auto* trace = static_cast<StatementTrace*>(self);
    const char* sql = static_cast<const char*>(text);
    if (sql && !std::string_view(sql).starts_with("--")) {
      std::lock_guard<std::mutex> lock(trace->mu_);
      trace->statements_.emplace_back(sql);
    }
    return 0;
  }

  sqlite3* db_;
  mutable std::mutex mu_;
  std::vector<std::string> statements_;
};

}  // namespace zarvo::testing
