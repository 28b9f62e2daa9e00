/*
 * Checks how a filesystem path leads to a store: escaping it into a file URI, normalizing it for
 * search, and opening or creating the folder behind it. The connection tests create a table
 * through one connection and list names through another, so a path that was altered on the way
 * would show up as a missing table. Nothing is shared between tests but the process's working
 * directory, which one of them changes for a moment.
 */
#include "vector/lancedb_paths.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector_test_support.h"

namespace zarvo::vector {
namespace {

using testing::expect_ok;
using testing::ScratchDir;

// Escaping goes byte by byte, whether or not the bytes form valid UTF-8: the two bytes of an
// accented e give %C3%A9, and a lone 0xff gives %FF. A percent sign already in the path is escaped
// too, so "/%2F" becomes "/%252F" and decodes to the name it started as.
TEST(LancedbUriTest, EscapesEveryByteButUnreservedSlashAndColon) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/Volumes/Media Drive/lib/lancedb", "file:///Volumes/Media%20Drive/lib/lancedb"},
      {"/a#b?c%d/x:y", "file:///a%23b%3Fc%25d/x:y"},
      {"/caf\xc3\xa9/db", "file:///caf%C3%A9/db"},
      {"/bad\xff/db", "file:///bad%FF/db"},
      {"/bad\xc3/db", "file:///bad%C3/db"},
      {"/A-z_0.9~", "file:///A-z_0.9~"},
      {"/%2F", "file:///%252F"},
  };
  for (const auto& c : cases) EXPECT_EQ(lancedb_uri(c.path), c.uri) << c.path;
}

// Folder names that are not valid UTF-8 differ only in bytes a lossy reading
// would merge into U+FFFD; each must open its own store.
TEST(LancedbPathTest, FolderNamesThatAreNotUtf8OpenTheirOwnStores) {
  ScratchDir dir;
  const std::filesystem::path first = dir / "lib\xff" / "lancedb";
  const std::filesystem::path second = dir / "lib\xfe" / "lancedb";
  expect_ok(expect_ok(connect_lancedb_path(first))->create_table("first", *testing::id_vector_schema(2)));
  expect_ok(expect_ok(connect_lancedb_path(second))->create_table("second", *testing::id_vector_schema(2)));
  EXPECT_TRUE(std::filesystem::is_directory(first));
  EXPECT_TRUE(std::filesystem::is_directory(second));
  // These three bytes are U+FFFD in UTF-8; a folder of that name would mean a path had been
  // converted with loss.
  EXPECT_FALSE(std::filesystem::exists(dir / "lib\xef\xbf\xbd"));
  EXPECT_THAT(expect_ok(expect_ok(connect_lancedb_for_search(first))->table_names()), ::testing::ElementsAre("first"));
  EXPECT_THAT(expect_ok(expect_ok(connect_lancedb_for_search(second))->table_names()), ::testing::ElementsAre("second"));
  // Where a URI is wanted, it reads back to the same folder.
  EXPECT_THAT(expect_ok(expect_ok(store::Store::open_uri(lancedb_uri(first)))->table_names()),
              ::testing::ElementsAre("first"));
}

TEST(LancedbPathTest, NormalizeRefusesRelativeAndCanonicalizesExisting) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "real/lancedb");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // Comparing with the canonical form matters because the scratch folder may itself be reached
  // through a symlink. A path that does not exist comes back as it was given.
  const auto canonical = std::filesystem::canonical(dir / "real/lancedb");
  EXPECT_EQ(expect_ok(normalize_lancedb_search_path(dir / "link/lancedb")), canonical);
  EXPECT_EQ(expect_ok(normalize_lancedb_search_path(dir / "real/./lancedb/../lancedb")), canonical);
  EXPECT_EQ(expect_ok(normalize_lancedb_search_path(dir / "missing/lancedb")), dir / "missing/lancedb");

  const auto cwd = std::filesystem::current_path();
  // From here the relative name does exist, so only its being relative can cause the refusal. The
  // old directory is restored before the assertion, since a failed ASSERT returns at once and
  // would leave later tests running in the scratch folder.
  std::filesystem::current_path(dir / "real");
  auto relative = normalize_lancedb_search_path("lancedb");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "LanceDB path must be absolute (refusing to infer from cwd): lancedb");
}

TEST(LancedbPathTest, ConnectCreatesAMissingStoreAndSeesEarlierTables) {
  ScratchDir dir;
  const auto path = dir / "odd name #1/lancedb";
  {
    // The inner scope closes this store, so the table seen afterwards was read back from disk.
    auto store = expect_ok(connect_lancedb_path(path));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(expect_ok(store->table_names()).empty());
    expect_ok(store->create_table("t", *testing::id_vector_schema(2)));
  }
  auto again = expect_ok(connect_lancedb_for_search(path));
  EXPECT_THAT(expect_ok(again->table_names()), ::testing::ElementsAre("t"));
}

TEST(LancedbPathTest, SearchConnectionNamesTheSearchStoreOnFailure) {
  ScratchDir dir;
  // A regular file stands where the parent folder should be, so the store folder below it cannot
  // be created.
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  std::fclose(f);
  auto r = connect_lancedb_for_search(dir / "file/lancedb");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Failed to connect to LanceDB search store: "));
}

TEST(LancedbPathTest, TwoOperationsOpenTheirOwnConnections) {
  ScratchDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> ok_count{0};
  for (int i = 0; i < 2; ++i) {
    // Both threads may find the folder missing and create it at once. They only count successes,
    // and the assertion waits until both have joined.
    threads.emplace_back([&, i] {
      auto store = connect_lancedb_path(dir / "lancedb");
      if (store && (*store)->create_table("t" + std::to_string(i), *testing::id_vector_schema(2))) ++ok_count;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok_count.load(), 2);
}

}  // namespace
}  // namespace zarvo::vector
