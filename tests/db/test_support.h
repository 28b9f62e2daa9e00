// Shared helpers of the database tests: a scratch folder per test, pools on
// a file in it, and the fixture migration list.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "db/migration.h"
#include "db/pool.h"
#include "db/runtime.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/status_macros.h"

namespace zarvo::db::testing {

using ::zarvo::testing::eventually;

std::span<const EmbeddedFile> fixture_migration_files();

inline MigrationList fixture_migrations() {
  auto list = migrations_from_files(fixture_migration_files());
  EXPECT_TRUE(list.has_value()) << list.error().message();
  return list.value_or(MigrationList{});
}

// A fresh folder, removed with everything in it at the end of the test.
using ScratchDir = ::zarvo::testing::TempDir;

// A pool with the library's connection settings.
inline DbPool open_pool(const std::filesystem::path& file, std::size_t size = 1,
                        PoolOptions options = {}) {
  options.max_connections = size;
  auto pool = DbPool::create(file, library_connection_options(), options);
  EXPECT_TRUE(pool.has_value()) << pool.error().message();
  return std::move(*pool);
}

// The outcome of `result` without its value.
template <typename T>
Status as_status(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return ok();
}


}  // namespace zarvo::db::testing
