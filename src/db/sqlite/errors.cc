/*
 * Builds the errors of this layer and recognises some of them again later. The predicates match
 * the kind plus the fixed wording that the builders write, so putting context in front of such a
 * message makes its predicate answer false. For failures reported by SQLite the kind comes from
 * the result code.
 */
#include "db/sqlite/errors.h"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zarvo::db::sqlite {
namespace {

constexpr std::string_view kColumnNotFoundPrefix = "no column named ";
constexpr std::string_view kTypeMismatchPrefix = "mismatched types: column ";

ErrorKind kind_for_code(int code) {
  // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5,
  // SQLITE_BUSY, so it maps to kBusy too.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kBusy;
    case SQLITE_INTERRUPT:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kDatabase;
  }
}

// The system's reason when SQLite's failure is a full disk or an exhausted
// quota: SQLITE_FULL, or an I/O error (a write or a growth of the WAL index,
// "sqlite code 4874") whose system error says so. "disk I/O error" alone
// sends the user looking for a broken disk.
std::optional<int> disk_full_errno(sqlite3* db, int code) {
  if ((code & 0xff) == SQLITE_FULL) return ENOSPC;
  // 4874 & 0xff is 10, SQLITE_IOERR, so the system error decides; without a connection there is
  // none to ask.
  if ((code & 0xff) != SQLITE_IOERR || db == nullptr) return std::nullopt;
  const int err = sqlite3_system_errno(db);
  if (err == ENOSPC || err == EDQUOT) return err;
  return std::nullopt;
}

}  // namespace

Error error_from_connection(sqlite3* db, int code) {
  // SQLite owns this text and may overwrite it on a later call, so it is formatted into the Error
  // before returning; Connection::open closes `db` right afterwards. With a null `db` only the
  // generic text of the code is left.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (const std::optional<int> full = disk_full_errno(db, code)) {
    // The strerror text first, so that classifiers of "No space left on
    // device" find it, then the folder whose disk is full.
    const char* file = sqlite3_db_filename(db, "main");
    // An in-memory or temporary database has no file name, which leaves the folder empty and
    // selects the "(in memory)" wording.
    const std::string folder =
        file != nullptr && *file != '\0' ? std::filesystem::path(file).parent_path().string() : std::string();
    return Error(fmt::format("{}: {} the database folder {} is {} ({}, sqlite code {})",
                             std::generic_category().message(*full),
                             *full == EDQUOT ? "the disk quota for" : "the disk holding",
                             folder.empty() ? "(in memory)" : folder, *full == EDQUOT ? "used up" : "full", message,
                             code),
                 kind_for_code(code));
  }
  return Error(fmt::format("{} (sqlite code {})", message, code), kind_for_code(code));
}

Error error_from_code(int code, std::string_view context) {
  return Error(fmt::format("{}: {} (sqlite code {})", context, sqlite3_errstr(code), code),
               kind_for_code(code));
}

Error column_not_found_error(std::string_view column) {
  return Error(fmt::format("{}`{}` in the result row", kColumnNotFoundPrefix, column),
               ErrorKind::kNotFound);
}

Error type_mismatch_error(std::string_view column, std::string_view stored,
                          std::string_view wanted) {
  return Error(fmt::format("{}`{}` holds {}, expected {}", kTypeMismatchPrefix, column, stored,
                           wanted),
               ErrorKind::kParse);
}

// Shares prefix and kind with type_mismatch_error, so is_type_mismatch is also true for an integer
// that does not fit.
Error out_of_range_error(std::string_view column, std::int64_t value) {
  return Error(fmt::format("{}`{}` holds {}, out of range for the requested integer type",
                           kTypeMismatchPrefix, column, value),
               ErrorKind::kParse);
}

Error row_not_found_error() {
  return Error(std::string(kRowNotFoundMessage), ErrorKind::kNotFound);
}

Error pool_timed_out_error() {
  return Error(std::string(kPoolTimedOutMessage), ErrorKind::kTimeout);
}

Error interrupted_error() {
  // 9 is SQLITE_INTERRUPT. The kind equals the one kind_for_code gives it, so callers see
  // kCancelled whether the connection's flag or SQLite itself stopped the work.
  return Error("interrupted (sqlite code 9)", ErrorKind::kCancelled);
}

bool is_column_not_found(const Error& error) {
  // The kind alone would not do: row_not_found_error is kNotFound as well.
  return error.is(ErrorKind::kNotFound) && error.message().starts_with(kColumnNotFoundPrefix);
}

bool is_type_mismatch(const Error& error) {
  return error.is(ErrorKind::kParse) && error.message().starts_with(kTypeMismatchPrefix);
}

bool is_row_not_found(const Error& error) {
  return error.is(ErrorKind::kNotFound) && error.message() == kRowNotFoundMessage;
}

bool is_pool_timed_out(const Error& error) {
  return error.is(ErrorKind::kTimeout) && error.message() == kPoolTimedOutMessage;
}

}  // namespace zarvo::db::sqlite
