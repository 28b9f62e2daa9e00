// A migrated library database in a scratch folder, for tests of code that
// reads and writes the real schema (triggers and full-text tables included).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/runtime.h"
#include "support/files.h"
#include "support/status_macros.h"

namespace zarvo::testing {

class ScratchLibrary {
 public:
  explicit ScratchLibrary(std::string_view prefix = "zarvo-library") : dir_(prefix) {
    base::ScopedConsoleCapture console;
    auto runtime = db::init_db_runtime_from_path(dir_ / "zarvo.db");
    if (!runtime) {
      ADD_FAILURE() << "cannot open the library: " << runtime.error().message();
      return;
    }
    runtime_.emplace(std::move(*runtime));
  }
  ~ScratchLibrary() { runtime_.reset(); }

  bool ok() const { return runtime_.has_value(); }
  db::DbRuntime& runtime() { return *runtime_; }
  // The four-connection pool: statements of tests and reads. The write pool's
  // single connection is the writer's, so holding it would stall the writer.
  db::DbPool& pool() { return runtime_->read_pool; }
  // A connection of the test's own, e.g. to stand in for the writer's.
  std::unique_ptr<db::sqlite::Connection> open_connection() {
    auto connection = db::sqlite::Connection::open(db_path(), db::library_connection_options());
    EXPECT_TRUE(connection.has_value()) << connection.error().message();
    return connection ? std::move(*connection) : nullptr;
  }
  db::DbWriterHandle& writer() { return runtime_->writer; }
  std::filesystem::path db_path() const { return dir_ / "zarvo.db"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs one statement on a pool connection, failing the test on error.
  void run(std::string_view sql) {
    auto done = pool().execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }
  // A minimal `videos` row, which most tables reference.
  void add_video(std::string_view id) {
    auto done = pool().execute("INSERT INTO videos (id, file_path, file_name) VALUES (?, ?, ?)", id,
                               "/videos/" + std::string(id) + ".mp4", std::string(id) + ".mp4");
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

 private:
  TempDir dir_;
  std::optional<db::DbRuntime> runtime_;
};

}  // namespace zarvo::testing
