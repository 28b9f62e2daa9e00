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

// Unwraps a result inside a test, failing it loudly on an error.
#define ZARVO_ASSERT_OK_AND_ASSIGN(lhs, expr)                                      \
  auto ZARVO_CONCAT_(test_result_, __LINE__) = (expr);                             \
  ASSERT_TRUE(ZARVO_CONCAT_(test_result_, __LINE__).has_value())                   \
      << ZARVO_CONCAT_(test_result_, __LINE__).error().message();                  \
  lhs = std::move(*ZARVO_CONCAT_(test_result_, __LINE__))

#define ZARVO_EXPECT_OK(expr)                                               \
  do {                                                                      \
    auto&& test_status_ = (expr);                                           \
    EXPECT_TRUE(test_status_.has_value()) << test_status_.error().message(); \
  } while (0)

}  // namespace zarvo::db::testing
