// How a connection is opened and set up: file-open flags, page size, journal
// mode, busy timeout, foreign keys and further PRAGMAs, applied in this order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::db::sqlite {

struct ConnectionOptions {
  bool create_if_missing = true;
  bool read_only = false;
  // With read_only, for a file nothing can change while it is open (on
  // read-only media): SQLite then takes no locks and needs no WAL files
  // beside it, which it could not create there.
  bool immutable = false;
  // Page size in bytes of a database this open creates (set before the
  // journal mode, the last moment it can change); an existing file keeps its
  // own. Absent keeps SQLite's default.
  std::optional<int> page_size;
  // "WAL", "DELETE", ...; absent leaves the file's mode as it is.
  std::optional<std::string> journal_mode;
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
  // (name, value) pairs run as "PRAGMA name = value" after the settings above.
  // Names and values are fixed by the program, never taken from outside.
  std::vector<std::pair<std::string, std::string>> pragmas;
};

}  // namespace zarvo::db::sqlite
