/*
 * Drives one SQLite prepared statement, which this object owns and finalizes. The bind functions
 * pass parameters to SQLite, and check_bind() turns a refusal into the connection's error. step()
 * is the one place that advances the statement: run() and collect() loop over it, and
 * current_row() copies the row it stopped on. After stepping, reset() has to come before new
 * binds, because SQLite refuses to bind to a statement in progress. The connection is only
 * borrowed and must stay alive while the statement is used.
 */
#include "db/sqlite/statement.h"

#include <sqlite3.h>

#include "db/sqlite/connection.h"

namespace zarvo::db::sqlite {

Statement::Statement(Connection* connection, sqlite3_stmt* stmt)
    : connection_(connection), stmt_(stmt) {}

Statement::~Statement() { finalize(); }

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_), names_(std::move(other.names_)) {
  // Leaves the source empty, so its destructor finalizes nothing and the statement keeps a single
  // owner.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Releases the statement held so far before the pointer is overwritten. Without the
    // self-assignment test, this would destroy the statement being kept.
    finalize();
    connection_ = other.connection_;
    stmt_ = other.stmt_;
    names_ = std::move(other.names_);
    other.stmt_ = nullptr;
  }
  return *this;
}

void Statement::finalize() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok();
  return std::unexpected(error_from_connection(connection_->raw(), rc));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may be
  // gone by the time step() runs.
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob with a null pointer would bind NULL; keep it a blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  // Refuses before entering SQLite: sqlite3_interrupt() stops only statements already running, so
  // this test is what holds back the ones started later.
  if (connection_->interrupted()) return std::unexpected(interrupted_error());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from_connection(connection_->raw(), rc));
}

Result<std::uint64_t> Statement::run() {
  while (true) {
    ZARVO_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(connection_->raw()));
}

Result<std::vector<Row>> Statement::collect(std::size_t limit) {
  std::vector<Row> rows;
  // The limit is tested before stepping: with limit 2 and five matching rows, step() runs twice
  // and the statement stays on the second row until it is reset. An error part way discards the
  // rows gathered so far.
  while (limit == 0 || rows.size() < limit) {
    ZARVO_ASSIGN_OR_RETURN(bool has_row, step());
    if (!has_row) break;
    rows.push_back(current_row());
  }
  return rows;
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  // The size is asked for after the blob pointer, the order SQLite advises, since fetching the
  // pointer may convert the value and change its length.
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return {data, static_cast<std::size_t>(size)};
}

Row Statement::current_row() {
  const int count = sqlite3_column_count(stmt_);
  // Column names are read for the first row only. Later rows share the same list through the
  // shared pointer, so 1000 rows hold one copy of the names.
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(count);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name != nullptr ? name : "");
    }
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(count);
  for (int i = 0; i < count; ++i) {
    // The type is read before any column accessor, because an accessor may convert the value and
    // make the reported type unreliable.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // The explicit length keeps text that contains zero bytes whole.
        values.emplace_back(std::string(text, sqlite3_column_bytes(stmt_, i)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        values.emplace_back(Blob(data, data + sqlite3_column_bytes(stmt_, i)));
        break;
      }
      default:
        values.emplace_back(std::monostate{});
    }
  }
  return Row(names_, std::move(values));
}

Status Statement::reset() {
  // sqlite3_reset() reports the failure of the preceding step again, so an error here need not
  // mean that the reset itself failed. Bindings are cleared in both cases.
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_from_connection(connection_->raw(), rc));
  return ok();
}

std::string repeat_joined(std::size_t count, std::string_view group) {
  std::string out;
  // Leaves room for a separator per group, slightly more than needed: three "?" reserve 9
  // characters and fill 7, "?, ?, ?".
  out.reserve(count * (group.size() + 2));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += group;
  }
  return out;
}

}  // namespace zarvo::db::sqlite
