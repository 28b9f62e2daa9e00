// Errors of the SQLite layer, and predicates that let callers tell a missing
// column, a type mismatch, an empty result and a pool time-out apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;

namespace zarvo::db::sqlite {

inline constexpr std::string_view kRowNotFoundMessage =
    "no rows returned by a query that expected to return at least one row";
inline constexpr std::string_view kPoolTimedOutMessage =
    "pool timed out while waiting for an open connection";

// The connection's last error: its message and result code. SQLITE_BUSY and
// SQLITE_LOCKED map to kBusy, SQLITE_INTERRUPT to kCancelled. A full disk
// (or quota) is named first, with the database's folder: "No space left on
// device: the disk holding the database folder <dir> is full (disk I/O
// error, sqlite code 4874)".
Error error_from_connection(sqlite3* db, int code);
Error error_from_code(int code, std::string_view context);

Error column_not_found_error(std::string_view column);
Error type_mismatch_error(std::string_view column, std::string_view stored,
                          std::string_view wanted);
Error out_of_range_error(std::string_view column, std::int64_t value);
Error row_not_found_error();
Error pool_timed_out_error();
Error interrupted_error();

bool is_column_not_found(const Error& error);
bool is_type_mismatch(const Error& error);
bool is_row_not_found(const Error& error);
bool is_pool_timed_out(const Error& error);

}  // namespace zarvo::db::sqlite
