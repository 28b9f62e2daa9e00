#include "db/sqlite/connection.h"

#include <sqlite3.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace zarvo::db::sqlite {
namespace {

// SQLite may be built to read names that start with "file:" as URIs; a
// relative path of that shape is made explicit so it stays a file name.
std::string file_name_for(const std::filesystem::path& path) {
  std::string name = path.string();
  if (name.starts_with("file:")) name = "./" + name;
  return name;
}

// The "file:" URI of `path` with the immutable flag: every byte but the
// unreserved ones and "/" percent-encoded, so no character of a name reads
// as part of the query.
std::string immutable_uri_for(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    uri += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return uri + "?immutable=1";
}

constexpr int kProgressSteps = 1000;
constexpr int kJournalModeRetries = 50;
constexpr std::chrono::milliseconds kJournalModeRetryWait{20};

// SQLite keeps process-wide memory statistics by default, behind one global
// mutex taken on every allocation; connections working on many threads at
// once (a split scan's read connections) then queue on it. Nothing here
// reads those statistics. The setting only takes before SQLite initializes,
// so it is made before the first connection opens; should SQLite already be
// initialized by someone else, it is refused and the default stays.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Connection::Connection(sqlite3* db) : db_(db) {
  sqlite3_progress_handler(db_, kProgressSteps, &Connection::on_progress, this);
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     const ConnectionOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  std::string name = file_name_for(path);
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
    if (options.immutable) {
      flags |= SQLITE_OPEN_URI;
      name = immutable_uri_for(path);
    }
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  }
  configure_sqlite_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_from_connection(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  ZARVO_TRY(connection->apply(options));
  return connection;
}

Status Connection::apply(const ConnectionOptions& options) {
  sqlite3_extended_result_codes(db_, 1);
  // The busy handler goes first: switching to WAL needs a lock too, and a
  // connection another thread is just closing must be waited for, not failed.
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(error_from_connection(db_, rc));
  if (options.page_size) {
    ZARVO_TRY(execute_script(fmt::format("PRAGMA page_size = {}", *options.page_size)));
  }
  if (options.journal_mode) {
    // Switching a new file's journal mode can meet the lock of another
    // connection opening it at the same moment outside the busy handler
    // (two programs started on one new library); a few short retries cover
    // openers that start together.
    const std::string pragma = fmt::format("PRAGMA journal_mode = {}", *options.journal_mode);
    for (int attempt = 0;; ++attempt) {
      Status switched = execute_script(pragma);
      if (switched || attempt >= kJournalModeRetries || !switched.error().is(ErrorKind::kBusy)) {
        ZARVO_TRY(switched);
        break;
      }
      std::this_thread::sleep_for(kJournalModeRetryWait);
    }
  } else {
    // Touches the file so that a non-database fails at open, not later.
    ZARVO_TRY(execute_script("PRAGMA schema_version"));
  }
  ZARVO_TRY(execute_script(options.foreign_keys ? "PRAGMA foreign_keys = ON"
                                                : "PRAGMA foreign_keys = OFF"));
  for (const auto& [name, value] : options.pragmas) {
    ZARVO_TRY(execute_script(fmt::format("PRAGMA {} = {}", name, value)));
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (interrupted()) return std::unexpected(interrupted_error());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from_connection(db_, rc));
  if (stmt == nullptr) return make_error("empty SQL statement", ErrorKind::kInvalidInput);
  return Statement(this, stmt);
}

Status Connection::execute_script(std::string_view sql) {
  if (interrupted()) return std::unexpected(interrupted_error());
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  sqlite3_free(message);
  Error error = error_from_connection(db_, rc);
  return std::unexpected(std::move(error));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::interrupt() {
  interrupted_.store(true, std::memory_order_release);
  sqlite3_interrupt(db_);
}

void Connection::clear_interrupt() { interrupted_.store(false, std::memory_order_release); }

int Connection::on_progress(void* self) {
  return static_cast<Connection*>(self)->interrupted() ? 1 : 0;
}

}  // namespace zarvo::db::sqlite
