// One open SQLite connection (RAII): opened by file name and flags, set up
// with its options, and interruptible from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "db/sqlite/connection_options.h"
#include "db/sqlite/query_methods.h"
#include "db/sqlite/statement.h"

struct sqlite3;

namespace zarvo::db::sqlite {

class Connection : public QueryMethods<Connection> {
 public:
  // Opens `path` as a file name (not a URI, so '?', '#' and '%' are plain
  // characters) and applies `options`. A file that is not a database fails
  // here, on the first statement of the set-up.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                  const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement> prepare(std::string_view sql);
  // Runs a script of one or more statements without parameters.
  Status execute_script(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

  // Makes the running statement and every later step fail as interrupted
  // until clear_interrupt(). Safe to call from any thread while the
  // connection is open.
  void interrupt();
  void clear_interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // QueryMethods hook.
  template <typename Fn>
  auto with_connection(Fn&& fn) {
    return fn(*this);
  }

 private:
  explicit Connection(sqlite3* db);
  Status apply(const ConnectionOptions& options);
  static int on_progress(void* self);

  sqlite3* db_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace zarvo::db::sqlite
