/*
 * Checks file writes that either take effect whole or leave the old file as it was. New content
 * goes to a temporary file, which is then renamed over the target; a failure at any step must keep
 * the target and remove the temporary file. replace_file_atomically lets the caller choose the
 * temporary path and also reports which step failed. write_new_file_synced instead refuses a path
 * that already exists.
 */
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
  // The long content comes first, so that writing in place without truncating would leave a tail
  // of "a" behind "short".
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
    // The new content has 26 bytes against a limit of 8, so the write itself fails, before any
    // rename.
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

// Callers word their errors by step; each step is reported as itself and
// only the temporary file this call made is ever removed.
TEST(AtomicFileTest, ReplacementReportsTheFailingStep) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));

  const fs::path foreign = dir.path() / "state.json.tmp.taken";
  // The temporary path is already taken. Creating it is exclusive, so the call fails at its first
  // step and must neither overwrite nor delete a file it did not make.
  ASSERT_TRUE(write_new_file_synced(foreign, "someone else's"));
  auto taken = replace_file_atomically(target, foreign, "new");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, AtomicWriteStep::kCreateTemp);
  EXPECT_EQ(taken.error().error.message(), "File exists (os error 17)");
  EXPECT_EQ(read_text(foreign), "someone else's");
  fs::remove(foreign);

  // The streamed write at the end uses this path again and can create it only if the refused call
  // has removed its file.
  const fs::path temp = dir.path() / "state.json.tmp.mine";
  auto refused = replace_file_atomically(target, temp, [](int fd) -> Status {
    // Writes something before failing, so there is a partly filled temporary file to clean up.
    EXPECT_TRUE(write_all(fd, "half"));
    return make_error("encoder gave up", ErrorKind::kIo);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, AtomicWriteStep::kWrite);
  EXPECT_EQ(refused.error().error.message(), "encoder gave up");

  // A file cannot be renamed over a folder, so creating and writing succeed and only the last step
  // fails.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto renamed = replace_file_atomically(blocked, dir.path() / "blocked.tmp", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, AtomicWriteStep::kRename);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocked", "state.json"}));

  // Streamed content lands whole.
  ASSERT_TRUE(replace_file_atomically(target, temp, [](int fd) -> Status {
    // Both writes go to the same descriptor, so the second continues where the first stopped.
    ZARVO_TRY(write_all(fd, "new "));
    return write_all(fd, "content");
  }));
  EXPECT_EQ(read_text(target), "new content");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocked", "state.json"}));
}

TEST(AtomicFileTest, NewFileIsExclusive) {
  TempDir dir;
  const fs::path path = dir.path() / "once";
  ASSERT_TRUE(write_new_file_synced(path, "1"));
  auto again = write_new_file_synced(path, "2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");
  // The refused call must not have truncated the file on its way to the error.
  EXPECT_EQ(read_text(path), "1");
}

}  // namespace
}  // namespace zarvo::storage
