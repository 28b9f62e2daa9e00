// A database on a disk that fills up: the error names the full disk and the
// database's folder first, whichever way SQLite meets it (SQLITE_FULL, or an
// I/O error of the journal or the WAL index whose system error is ENOSPC).
#include <string>

#include <gtest/gtest.h>

#include "db/runtime.h"
#include "db/sqlite/connection.h"
#include "support/files.h"
#include "support/small_disk.h"

namespace zarvo::db::sqlite {
namespace {

namespace fs = std::filesystem;

TEST(FullDisk, TheErrorNamesTheFullDiskAndTheFolderFirst) {
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    testing::TempDir dir("full-disk");
    testing::SmallDisk disk(dir / "disk", 2 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path folder = disk.path() / "library";
    fs::create_directories(folder);
    ConnectionOptions options;
    options.journal_mode = journal;
    auto conn = Connection::open(folder / "zarvo.db", options);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE((*conn)->execute_script("CREATE TABLE t (b BLOB)"));
    disk.fill_leaving(256 << 10);

    // Rows of 64 KiB until the disk refuses one; a few hundred at most.
    Status written = ok();
    for (int i = 0; i < 400 && written; ++i) {
      written = (*conn)->execute_script("INSERT INTO t VALUES (zeroblob(65536))");
    }
    ASSERT_FALSE(written) << "the disk never filled";
    const std::string& message = written.error().message();
    EXPECT_TRUE(message.starts_with("No space left on device: the disk holding the database folder " +
                                    folder.string() + " is full ("))
        << message;
    EXPECT_NE(message.find("sqlite code "), std::string::npos) << message;
  }
}

// A disk that fills while the library itself is made: the opening fails,
// naming the full disk, and leaves none of the files it made there, in
// particular no write-ahead log or its index, which the last connection
// could not fold into a database that had no room to grow.
TEST(FullDisk, ALibraryThatCannotBeMadeLeavesNothingOnTheDisk) {
  testing::TempDir dir("full-disk-library");
  testing::SmallDisk disk(dir / "disk", 200 << 10);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path folder = disk.path() / "library";
  fs::create_directories(folder);
  auto runtime = init_db_runtime_from_path(folder / "zarvo.db");
  ASSERT_FALSE(runtime) << "the library's schema fitted on the small disk";
  EXPECT_NE(runtime.error().message().find("No space left on device: the disk holding the database folder " +
                                            folder.string() + " is full"),
            std::string::npos)
      << runtime.error().message();
  for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << "left on the disk: " << entry.path();
}

}  // namespace
}  // namespace zarvo::db::sqlite
