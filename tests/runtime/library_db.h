// A scratch library database with the full schema, for the tests of the
// bookkeeping that writes library tables.
#pragma once

#include <gtest/gtest.h>

#include "base/console.h"
#include "db/runtime.h"
#include "test_support.h"

namespace zarvo::runtime::testing {

class LibraryDb {
 public:
  LibraryDb() {
    base::ScopedConsoleCapture console;
    auto runtime = db::init_db_runtime_from_path(dir_.path() / "library.db");
    EXPECT_TRUE(runtime) << runtime.error().message();
    if (runtime) runtime_ = std::move(*runtime);
  }
  db::DbPool& pool() { return runtime_->write_pool; }
  // Four connections on the same file, for concurrent writers.
  db::DbPool& wide_pool() { return runtime_->read_pool; }
  const db::DbWriterHandle& writer() { return runtime_->writer; }

 private:
  ScratchDir dir_;
  std::optional<db::DbRuntime> runtime_;
};

}  // namespace zarvo::runtime::testing
