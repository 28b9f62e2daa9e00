// A freshly migrated library database for tests: built once per test program
// through the real runtime, then copied for each test that writes to it.
#pragma once

#include <filesystem>
#include <memory>

#include "db/sqlite/connection.h"

namespace zarvo::db::conformance {

// A private copy of the migrated database, open with the library's
// connection settings (foreign keys on). The copy is removed on destruction.
class MigratedLibrary {
 public:
  MigratedLibrary();
  ~MigratedLibrary();
  MigratedLibrary(const MigratedLibrary&) = delete;
  MigratedLibrary& operator=(const MigratedLibrary&) = delete;

  sqlite::Connection& db() { return *connection_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::unique_ptr<sqlite::Connection> connection_;
};

}  // namespace zarvo::db::conformance
