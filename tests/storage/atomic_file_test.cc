#include "storage/atomic_file.h"

#include <gtest/gtest.h>

#include "storage/file_io.h"
#include "storage/temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::entries;
using testing::read_text;

TEST(AtomicFileTest, ReplacesWholeAndLeavesNoSibling) {
  TempDir dir;
  const fs::path target = dir.path() / "state.bin";
  ASSERT_TRUE(write_file_atomically(target, std::string(10000, 'a')));
  ASSERT_TRUE(write_file_atomically(target, "short"));
  EXPECT_EQ(read_text(target), "short");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.bin"});
}

TEST(AtomicFileTest, FailuresKeepTheOldFile) {
  TempDir dir;
  const fs::path target = dir.path() / "state.bin";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  {
    testing::ScopedFileSizeLimit limit(8);
    auto status = write_file_atomically(target, "new content past the limit");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.bin"});

  // A folder in the way of the rename: the temporary file goes, the folder stays.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(write_file_atomically(blocked, "x"));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocked", "state.bin"}));
}

TEST(AtomicFileTest, NewFileIsExclusive) {
  TempDir dir;
  const fs::path path = dir.path() / "once";
  ASSERT_TRUE(write_new_file_synced(path, "1"));
  auto again = write_new_file_synced(path, "2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_text(path), "1");
}

}  // namespace
}  // namespace zarvo::storage
