// Reads of files named from outside: only regular files, never blocking,
// never more than the cap.
#include "storage/file_io.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BoundedRead, OnlyRegularFilesUpToTheCap) {
  TempDir dir;
  const fs::path file = dir.path() / "f.txt";
  std::ofstream(file) << "12345";
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::string expected;  // the content, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {file.string(), 5, "12345", true},
      {file.string(), 4, "file is larger than 4 bytes", false},
      {"/dev/zero", 1 << 20, "not a regular file", false},
      {fifo.string(), 1 << 20, "not a regular file", false},  // no writer: must not block
      {dir.path().string(), 1 << 20, "Is a directory (os error 21)", false},
      {file.string() + std::string(1, '\0') + "x", 5, "path contains a NUL byte", false},
      {(dir.path() / "none").string(), 5, "No such file or directory (os error 2)", false},
  };
  for (const Case& c : cases) {
    Result<std::string> read = read_regular_file_bounded(c.path, c.cap);
    ASSERT_EQ(read.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *read : read.error().message(), c.expected) << c.path;
  }
}

// A cap no machine can hold: a sparse file of four terabytes is refused as an
// error value instead of aborting the process with bad_alloc.
TEST(BoundedRead, RunningOutOfMemoryIsAnError) {
  TempDir dir;
  const fs::path sparse = dir.path() / "sparse.json";
  std::ofstream(sparse) << "";
  constexpr std::uint64_t kSize = std::uint64_t{4} << 40;
  fs::resize_file(sparse, kSize);
  Result<std::string> read = read_regular_file_bounded(sparse.string(), UINT64_MAX);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), fmt::format("out of memory reading {} bytes", kSize));
}

TEST(BoundedRead, SyncDirectory) {
  TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path()));
  EXPECT_EQ(sync_directory(dir.path() / "none").error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zarvo::storage
