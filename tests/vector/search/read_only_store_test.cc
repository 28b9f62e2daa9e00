// Searching opens the store for reading only: it waits for no writer, works
// on a store it cannot write, and a store whose catalogue is gone reads as
// one without tables instead of being rebuilt (which removed its vector
// files, since no catalogue row named them any more).
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite/connection.h"
#include "platform/process/command.h"
#include "vector/embedding_writes.h"
#include "vector/search/query_tables.h"
#include "vector/search/search_test_support.h"
#include "vector/search/vector_search.h"
#include "vector/vector_index.h"

namespace zarvo::vector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::expect_ok;
using testing::ScratchDir;

constexpr int kDim = 8;
constexpr int kRows = 40;
constexpr const char* kTable = "video_embeddings";

// Every file under `dir` with its size, modification time and a hash of its
// bytes, but SQLite's "-wal" and "-shm" files: any reader of a WAL database
// creates them beside it, and they hold no rows.
using Snapshot = std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, std::size_t>>;
Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    if (entry.is_directory()) {
      out[name + "/"] = {};
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out[name] = {entry.file_size(), entry.last_write_time().time_since_epoch().count(),
                 std::hash<std::string>{}(bytes.str())};
  }
  return out;
}

std::unique_ptr<db::sqlite::Connection> raw_connection(const fs::path& store_dir) {
  db::sqlite::ConnectionOptions options;
  options.create_if_missing = false;
  return expect_ok(db::sqlite::Connection::open(store_dir / store::kStoreFileName, options));
}

class ReadOnlyStoreTest : public ::testing::Test {
 protected:
  // One video's rows in the text table, with its index.
  void write_store() {
    std::vector<VectorData> rows;
    for (int i = 0; i < kRows; ++i) {
      rows.push_back(testing::row("row " + std::to_string(i), i, testing::axis(kDim, i % kDim, 1.0f + i)));
    }
    expect_ok(save_embeddings_partitioned(store_dir(), "v1", kTable, std::move(rows)));
    expect_ok(ensure_lancedb_vector_index(store_dir(), kTable, "vector", SearchVectorKind::L2Linear,
                                          EmbeddingIndexType::ScalarQuantization));
  }
  VectorSearchRequest request() const {
    VectorSearchRequest r;
    r.lancedb_path = store_dir();
    r.tables = {kTable};
    r.query_vector.assign(kDim, 1.0f);
    r.limit = 1000;
    return r;
  }
  fs::path store_dir() const { return dir_ / "lancedb"; }
  ScratchDir dir_;
};

// Opening for a search began a write transaction: a writer in the middle of
// a long commit held every search for the busy timeout, then failed it.
TEST_F(ReadOnlyStoreTest, ASearchDoesNotWaitForAWriter) {
  write_store();
  auto writer = raw_connection(store_dir());
  expect_ok(writer->execute_script("BEGIN IMMEDIATE"));
  const Snapshot before = snapshot(store_dir());
  EXPECT_THAT(expect_ok(discover_embedding_tables_from_normalized_path(store_dir(), kTable)), ElementsAre(kTable));
  EXPECT_EQ(expect_ok(query_search_tables(request())).size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(snapshot(store_dir()), before);
  expect_ok(writer->execute_script("ROLLBACK"));
}

// demo_summary and every search opened a store whose catalogue was gone by
// creating an empty catalogue and then removing every vector file as
// unnamed.
TEST_F(ReadOnlyStoreTest, AStoreWithoutItsCatalogueReadsAsEmptyAndIsLeftAsItIs) {
  const std::function<void(const fs::path&)> losses[] = {
      [](const fs::path& dir) { fs::resize_file(dir / store::kStoreFileName, 0); },
      [](const fs::path& dir) {
        expect_ok(raw_connection(dir)->execute_script(
            "DROP TABLE vector_indexes; DROP TABLE vector_files; DROP TABLE vector_tables"));
      },
      [](const fs::path& dir) { fs::remove(dir / store::kStoreFileName); },
  };
  for (std::size_t i = 0; i < std::size(losses); ++i) {
    SCOPED_TRACE(i);
    write_store();
    losses[i](store_dir());
    const Snapshot before = snapshot(store_dir());
    ASSERT_FALSE(fs::is_empty(store_dir() / "vectors"));

    auto store = expect_ok(store::Store::open(store_dir(), store::Access::kReadOnly));
    EXPECT_TRUE(expect_ok(store->table_names()).empty());
    EXPECT_TRUE(expect_ok(discover_embedding_tables_from_normalized_path(store_dir(), kTable)).empty());
    auto hits = query_search_tables(request());
    ASSERT_FALSE(hits);
    EXPECT_THAT(hits.error().message(), HasSubstr("Table 'video_embeddings' was not found"));
    store.reset();
    EXPECT_EQ(snapshot(store_dir()), before);
    fs::remove_all(store_dir());
  }
  // No folder at all: nothing is created.
  auto store = expect_ok(store::Store::open(store_dir(), store::Access::kReadOnly));
  EXPECT_TRUE(expect_ok(store->table_names()).empty());
  EXPECT_FALSE(fs::exists(store_dir()));
}

TEST_F(ReadOnlyStoreTest, EveryWriteOfAReadOnlyStoreIsRefusedBeforeItStarts) {
  write_store();
  const Snapshot before = snapshot(store_dir());
  auto store = expect_ok(store::Store::open(store_dir(), store::Access::kReadOnly));
  auto table = expect_ok(store->open_table(kTable));
  EXPECT_EQ(expect_ok(table.count_rows(std::nullopt)), static_cast<std::uint64_t>(kRows));
  const std::string refused = "the vector store in " + store_dir().string() + " is open for reading only";
  const auto schema = testing::id_vector_schema(kDim);
  auto status_of = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  std::vector<Status> writes;
  writes.push_back(status_of(store->create_table("other", *schema)));
  writes.push_back(store->drop_table(kTable));
  writes.push_back(status_of(table.delete_rows("video_id = 'v1'")));
  store::IndexParams params;
  params.kind = store::IndexKind::kIvfSq;
  params.num_partitions = 2;
  writes.push_back(table.create_index("vector", params));
  writes.push_back(store->write_transaction([] { return ok(); }));
  for (const Status& write : writes) {
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), refused);
  }
  store.reset();
  EXPECT_EQ(snapshot(store_dir()), before);
}

// Read-only media: neither the catalogue's write transaction nor SQLite's
// WAL files beside the database can be had there.
TEST_F(ReadOnlyStoreTest, AStoreOnReadOnlyMediaCanBeSearched) {
  write_store();
  ASSERT_FALSE(fs::exists(store_dir() / (std::string(store::kStoreFileName) + "-wal")));
  const bool root = ::geteuid() == 0;
  // Whom file modes stop has them taken away; root gets a read-only mount.
  const auto all_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if (!root) {
    for (const auto& entry : fs::recursive_directory_iterator(store_dir())) {
      fs::permissions(entry.path(), all_write, fs::perm_options::remove);
    }
    fs::permissions(store_dir(), all_write, fs::perm_options::remove);
  }
  platform::process::Command command(ZARVO_VECTOR_READ_ONLY_SEARCH_CHILD);
  command.args({store_dir().string(), kTable, std::to_string(kDim)});
  auto output = expect_ok(command.run());
  if (!root) {
    fs::permissions(store_dir(), all_write, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(store_dir())) {
      fs::permissions(entry.path(), all_write, fs::perm_options::add);
    }
  }
  ASSERT_NE(output.status.code(), std::optional<int>(3)) << output.stderr_data;
  EXPECT_EQ(output.status.code(), std::optional<int>(0)) << output.stderr_data;
  EXPECT_EQ(output.stdout_data, "hits " + std::to_string(kRows) + "\n");
}

}  // namespace
}  // namespace zarvo::vector
