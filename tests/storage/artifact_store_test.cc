/*
 * Stores images in temporary folders and checks where they land, under a name made from the
 * SHA-256 digest of their bytes. put_jpeg picks a root from the app handle, splits the digest into
 * two shard folders, writes the file and returns its path. Because the name follows from the
 * content, storing the same bytes again leads to the same file, which the repeat and concurrency
 * tests rely on. The helpers for the root and the sharded path are also tested directly.
 */
#include "storage/artifact_store.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/log.h"
#include "platform/shell/app_handle.h"
#include "storage/temp_dir.h"

namespace zarvo::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::entries;
using testing::read_text;

// Makes a view without copying, so the text must live until the call that uses the span has
// returned.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every regular file under `dir`, relative, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are skipped, so shard folders without files in them do not show up in the result.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArtifactStoreTest, StoresOnceUnderTheDigest) {
  TempDir dir;
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path() / "data"});
  // The bytes start and end like a JPEG but cannot be decoded as one, so this passes only if the
  // store takes them as they are.
  const std::string jpeg = "\xFF\xD8 not really a jpeg \xFF\xD9";
  const std::string digest = base::sha256_hex(jpeg);
  const fs::path thumbs = dir.path() / "data" / "storage" / "thumbnails";
  const fs::path expected = thumbs / digest.substr(0, 2) / digest.substr(2, 2) / (digest + ".jpg");

  auto first = put_jpeg(&app, bytes_of(jpeg));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, expected.string());
  EXPECT_EQ(read_text(expected), jpeg);
  // The time is compared after the second store to show that an existing file is left alone, not
  // rewritten with equal bytes.
  const auto stamp = fs::last_write_time(expected);

  auto second = put_jpeg(&app, bytes_of(jpeg));
  EXPECT_EQ(second, first);
  EXPECT_EQ(fs::last_write_time(expected), stamp);
  EXPECT_EQ(entries(expected.parent_path()), std::vector<std::string>{digest + ".jpg"});
}

// SHA-256 of no bytes starts with e3b0, which gives the shard folders e3 and b0. Empty input is
// thus stored like any other image.
TEST(ArtifactStoreTest, EmptyImageIsAnEmptyFileNamedByTheEmptyDigest) {
  TempDir dir;
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path()});
  auto stored = put_jpeg(&app, {});
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, ::testing::EndsWith(
                           "/e3/b0/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.jpg"));
  EXPECT_EQ(fs::file_size(*stored), 0u);
}

TEST(ArtifactStoreTest, RootPreference) {
  using Opt = std::optional<fs::path>;
  // The first root present wins, in the order app data, local data, cache.
  EXPECT_EQ(*resolve_owned_thumbnail_storage_dir_from_roots(Opt("/d"), Opt("/l"), Opt("/c")),
            fs::path("/d/storage/thumbnails"));
  EXPECT_EQ(*resolve_owned_thumbnail_storage_dir_from_roots(std::nullopt, Opt("/l"), Opt("/c")),
            fs::path("/l/storage/thumbnails"));
  EXPECT_EQ(*resolve_owned_thumbnail_storage_dir_from_roots(std::nullopt, std::nullopt, Opt("/c")),
            fs::path("/c/storage/thumbnails"));

  TempDir dir;
  // Checks the same fallback through put_jpeg: with only the local data folder set, the image goes
  // there.
  auto local_only = platform::shell::AppHandle::for_test({.app_local_data = dir.path() / "local"});
  auto stored = put_jpeg(&local_only, bytes_of("x"));
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, ::testing::StartsWith((dir.path() / "local/storage/thumbnails/").string()));
}

TEST(ArtifactStoreTest, FailuresTouchNothing) {
  auto no_handle = put_jpeg(nullptr, bytes_of("x"));
  ASSERT_FALSE(no_handle);
  EXPECT_EQ(no_handle.error().message(),
            "artifact_store::put_jpeg requires an AppHandle in release builds");

  // The handle exists but names no folder, so the call fails while choosing a root.
  auto rootless = platform::shell::AppHandle::for_test({});
  auto no_root = put_jpeg(&rootless, bytes_of("x"));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(),
            "get_thumbnails_dir_sync: app_data_dir, app_local_data_dir, or app_cache_dir is "
            "required for thumbnail storage");

  TempDir dir;
  // A regular file stands where the root folder should be, so creating folders beneath it fails
  // with "Not a directory".
  testing::write_text(dir.path() / "file", "x");
  auto blocked = platform::shell::AppHandle::for_test({.app_data = dir.path() / "file"});
  auto cannot = put_jpeg(&blocked, bytes_of("x"));
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error().message(),
            "get_thumbnails_dir_sync: failed to create thumbnail storage directory '" +
                (dir.path() / "file/storage/thumbnails").string() + "': Not a directory (os error 20)");
}

TEST(ArtifactStoreTest, ShardingRules) {
  const fs::path d = "/t";
  // The first shard is the first two bytes of the name, the second shard the next two.
  EXPECT_EQ(get_sharded_thumbnail_path(d, "abcdef", "jpg"), fs::path("/t/ab/cd/abcdef.jpg"));
  // With no full second pair the second shard repeats the first, so "ab" and "abc" both go under
  // ab/ab.
  EXPECT_EQ(get_sharded_thumbnail_path(d, "ab", "jpg"), fs::path("/t/ab/ab/ab.jpg"));
  EXPECT_EQ(get_sharded_thumbnail_path(d, "abc", "jpg"), fs::path("/t/ab/ab/abc.jpg"));
  // Too short even for the first shard, so the whole name serves as both.
  EXPECT_EQ(get_sharded_thumbnail_path(d, "a", "jpg"), fs::path("/t/a/a/a.jpg"));
  // Leading dots of the extension are dropped; otherwise the name would end in "...png".
  EXPECT_EQ(get_sharded_thumbnail_path(d, "abcd", "..png"), fs::path("/t/ab/cd/abcd.png"));
  // "é" is two bytes: a first shard ending inside it falls back to the whole text.
  EXPECT_EQ(get_sharded_thumbnail_path(d, "\xC3\xA9xy", "jpg"),
            fs::path("/t/\xC3\xA9/xy/\xC3\xA9xy.jpg"));
  // The name's bytes are 78 C3 A9 79. A cut after two bytes splits the "é", so the first shard is
  // the whole name; the next pair starts inside the same character, so the second shard is too.
  EXPECT_EQ(get_sharded_thumbnail_path(d, "x\xC3\xA9y", "jpg"),
            fs::path("/t/x\xC3\xA9y/x\xC3\xA9y/x\xC3\xA9y.jpg"));
}

TEST(ArtifactStoreTest, ConcurrentStoresOfOneImageLeaveOneFile) {
  TempDir dir;
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path()});
  const std::string jpeg(256 * 1024, '\x5A');
  constexpr int kWriters = 16;
  // The vector has its full size before the threads start. Each thread writes only its own
  // element, so no lock is needed and nothing is reallocated under them.
  std::vector<Result<std::string>> results(kWriters, make_error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] { results[i] = put_jpeg(&app, bytes_of(jpeg)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *results[0]);
  }
  const fs::path thumbs = dir.path() / "storage" / "thumbnails";
  const std::string digest = base::sha256_hex(jpeg);
  // Exactly one file may remain: no second copy and no temporary file from a writer that came
  // late.
  EXPECT_EQ(files_under(thumbs),
            std::vector<std::string>{digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" + digest +
                                     ".jpg"});
  EXPECT_EQ(read_text(*results[0]), jpeg);
}

TEST(ArtifactStoreTest, FailedWriteLeavesOnlyATemporaryFile) {
  TempDir dir;
  auto app = platform::shell::AppHandle::for_test({.app_data = dir.path()});
  const std::string jpeg(4096, 'j');
  // Declared outside the block so that the result can be checked after the limit has ended.
  Result<std::string> stored = make_error("not run");
  {
    // The image has 4096 bytes, so a limit of 1024 stops the write partway.
    testing::ScopedFileSizeLimit limit(1024);
    stored = put_jpeg(&app, bytes_of(jpeg));
  }
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "File too large (os error 27)");
  // A partial file must not carry the digest name, since a later store would take it for the
  // finished image. The loop also accepts no files at all.
  for (const std::string& f : files_under(dir.path() / "storage" / "thumbnails")) {
    EXPECT_THAT(fs::path(f).filename().string(), ::testing::StartsWith(".tmp-")) << f;
  }
  // The next store of the same image succeeds and is complete.
  auto retry = put_jpeg(&app, bytes_of(jpeg));
  ASSERT_TRUE(retry);
  // Comparing all the bytes shows that the retry did not settle for the truncated piece.
  EXPECT_EQ(read_text(*retry), jpeg);
}

}  // namespace
}  // namespace zarvo::storage
