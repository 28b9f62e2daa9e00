/*
 * Migrates one template database per test program and gives each MigratedLibrary its own copy in a
 * separate temporary directory. Copying spares each test the migrations. Failures are reported as
 * test failures and leave the connection null, so db() may be used only after a successful
 * construction.
 */
#include "db/conformance/migrated_library.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "db/runtime.h"

namespace zarvo::db::conformance {
namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zarvo-conformance-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The template: migrated once, kept for the life of the test program.
const std::filesystem::path& template_database() {
  static std::filesystem::path path;
  static std::once_flag once;
  std::call_once(once, [] {
    auto dir = make_temp_dir();
    auto file = dir / "template.db";
    {
      // The runtime is closed at the end of this scope, before the path is published for copying.
      auto runtime = init_db_runtime_from_path(file);
      if (!runtime) {
        ADD_FAILURE() << "migrating a new library database failed: "
                      << runtime.error().message();
        // A normal return completes the call_once, so the migration is not tried again and later
        // callers get an empty path.
        return;
      }
    }
    path = file;
    // Registered after the static path was constructed, so it runs before that path is destroyed.
    std::atexit([] { std::filesystem::remove_all(path.parent_path()); });
  });
  return path;
}

}  // namespace

MigratedLibrary::MigratedLibrary() : dir_(make_temp_dir()), path_(dir_ / "zarvo.db") {
  const auto& source = template_database();
  if (source.empty()) {
    ADD_FAILURE() << "no migrated template database";
    return;
  }
  {
    auto opened = sqlite::Connection::open(source, library_connection_options());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    // Writes a consistent copy through SQLite itself, including content still in a write-ahead
    // log, which copying the file could miss.
    auto copied = (*opened)->execute("VACUUM INTO ?", path_.string());
    if (!copied) {
      ADD_FAILURE() << copied.error().message();
      return;
    }
  }
  auto opened = sqlite::Connection::open(path_, library_connection_options());
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return;
  }
  connection_ = std::move(*opened);
}

MigratedLibrary::~MigratedLibrary() {
  // The database is closed before its files go; the error code overload keeps a failed removal
  // from throwing out of the destructor.
  connection_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace zarvo::db::conformance
