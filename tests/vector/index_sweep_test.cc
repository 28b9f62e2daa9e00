// Index files that a build left when it died between writing its file and
// committing the catalogue row are removed when the store is next opened;
// named files, and the file of a build still in progress, are kept.
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite/connection.h"
#include "db/sqlite/transaction.h"
#include "platform/process/command.h"
#include "vector/store/store_state.h"
#include "vector_test_support.h"

namespace zarvo::vector::store {
namespace {

using platform::process::Command;
using platform::process::Stdio;
using vector::testing::collect;
using vector::testing::expect_ok;
using vector::testing::id_vector_batch;
using vector::testing::id_vector_schema;
using vector::testing::ip;
using vector::testing::random_vectors;
using vector::testing::ScratchDir;
using vector::testing::vq;

std::set<std::string> index_files(const std::filesystem::path& store_dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(store_dir / "indexes")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void touch(const std::filesystem::path& path) { std::ofstream(path) << "partial"; }

// A store with table "a" (indexed) and table "b" (not yet), 96 rows each.
std::string make_store(const std::filesystem::path& store_dir) {
  auto store = expect_ok(Store::open(store_dir));
  const auto schema = id_vector_schema(4);
  std::vector<std::string> ids;
  for (int i = 0; i < 96; ++i) ids.push_back("r" + std::to_string(i));
  for (const char* name : {"a", "b"}) {
    auto table = expect_ok(store->create_table(name, *schema));
    expect_ok(table.add(id_vector_batch(schema, ids, random_vectors(96, 4, 7))));
  }
  auto a = expect_ok(store->open_table("a"));
  expect_ok(a.create_index("", ip(IndexKind::kIvfSq, 0, 2)));
  const auto files = index_files(store_dir);
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? "" : *files.begin();
}

TEST(IndexSweepTest, FilesOfABuildKilledBeforeItsRowCommittedAreRemovedAtOpen) {
  ScratchDir dir;
  const auto store_dir = dir / "store";
  const std::string named = make_store(store_dir);

  Command command(ZARVO_VECTOR_INDEX_BUILD_CHILD);
  command.args({store_dir.string(), "b"});
  command.set_stdin(Stdio::piped());
  command.set_stdout(Stdio::piped());
  auto child = expect_ok(command.spawn());
  auto ready = expect_ok(child.read_stdout_line());
  ASSERT_TRUE(ready.is_line() && ready.line == "ready");

  // Holding the write lock stops the child after its index file is written
  // and before its catalogue row can commit; it dies there.
  auto blocker = expect_ok(db::sqlite::Connection::open(store_dir / kStoreFileName, {}));
  auto write_lock =
      expect_ok(db::sqlite::Transaction::begin(*blocker, db::sqlite::TransactionMode::kImmediate));
  expect_ok(child.write_stdin("go\n"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::set<std::string> files = index_files(store_dir);
  while (files.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(expect_ok(child.try_wait())) << "the build ended before it was killed";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    files = index_files(store_dir);
  }
  expect_ok(child.kill());
  expect_ok(child.wait());
  expect_ok(write_lock.rollback());
  blocker.reset();

  ASSERT_EQ(files.size(), 2u) << "the child never wrote its index file";
  // A build killed while writing leaves its temporary file as well.
  touch(store_dir / "indexes" / ".t2_c1_0123.faiss.tmp.4567");
  EXPECT_EQ(index_files(store_dir).size(), 3u);

  auto store = expect_ok(Store::open(store_dir));
  EXPECT_EQ(index_files(store_dir), std::set<std::string>{named});
  auto a = expect_ok(store->open_table("a"));
  auto b = expect_ok(store->open_table("b"));
  EXPECT_TRUE(expect_ok(a.index_info("")).has_value());
  EXPECT_FALSE(expect_ok(b.index_info("")).has_value());
  auto hits = collect(a.vector_search(vq(random_vectors(1, 4, 7), 5)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].num_rows(), 5u);
  // The table builds again afterwards.
  expect_ok(b.create_index("", ip(IndexKind::kIvfSq, 0, 2)));
  EXPECT_EQ(index_files(store_dir).size(), 2u);
}

TEST(IndexSweepTest, OpenSparesNamedFilesFoldersAndTheFilesOfABuildInProgress) {
  ScratchDir dir;
  const auto store_dir = dir / "store";
  const std::string named = make_store(store_dir);
  touch(store_dir / "indexes" / "t2_c1_pending.faiss");
  std::filesystem::create_directory(store_dir / "indexes" / "folder");
  {
    // A writer between its file and its row, in this process or another.
    StoreState writer;
    writer.dir = store_dir;
    const IndexFolderLock lock = IndexFolderLock::shared(writer);
    expect_ok(Store::open(store_dir));
    EXPECT_EQ(index_files(store_dir),
              (std::set<std::string>{named, "t2_c1_pending.faiss", "folder"}));
  }
  expect_ok(Store::open(store_dir));
  EXPECT_EQ(index_files(store_dir), (std::set<std::string>{named, "folder"}));
}

}  // namespace
}  // namespace zarvo::vector::store
