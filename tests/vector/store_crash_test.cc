// A writer killed with SIGKILL in the middle of appending (with or without
// index builds in between) or deleting (which compacts the vector files now
// and then) loses no committed batch and leaves no part of an uncommitted
// one: every batch is found whole (with its vectors intact and found by the
// exact scan and the index) or not at all, and the next append goes on from
// there.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "crash_batches.h"
#include "platform/process/command.h"
#include "vector_test_support.h"

namespace zarvo::vector::store {
namespace {

using platform::process::Command;
using platform::process::Stdio;
using vector::testing::collect;
using vector::testing::expect_ok;
using vector::testing::id_vector_schema;
using vector::testing::ScratchDir;
using vector::testing::vq;
namespace crash = vector::testing::crash;

// Rows per batch number, each row's vector checked against its id.
std::map<int, int> surviving_batches(Table& table) {
  std::map<int, int> rows;
  for (const auto& batch : collect(table.query(std::nullopt))) {
    const auto& ids = *batch.utf8("id");
    const auto* vectors = batch.float32_list("vector");
    for (std::size_t r = 0; r < batch.num_rows(); ++r) {
      const std::string& id = *ids[r];
      const int k = std::stoi(id.substr(1, id.find('_') - 1));
      const int i = std::stoi(id.substr(id.find('_') + 1));
      const auto stored = vectors->at(r);
      const auto expected = crash::row_vector(k, i);
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), expected.begin(), expected.end())) << id;
      ++rows[k];
    }
  }
  return rows;
}

TEST(StoreCrashTest, KilledAppendsIndexBuildsAndDeletesKeepEveryCommittedBatchAndNoPartialOne) {
  struct Case {
    std::string mode;
    // Commits seen before the kill: deletes run past a compaction first.
    int kill_after;
  };
  for (const Case& c : {Case{"append", 20}, Case{"append_index", 14}, Case{"delete", 45}}) {
    SCOPED_TRACE(c.mode);
    const bool append = c.mode != "delete";
    ScratchDir dir;
    const auto store_dir = dir / "store";
    // The deleting child starts from a table holding its first batches.
    constexpr int kPrefilled = 300;
    {
      auto store = expect_ok(Store::open(store_dir));
      auto table = expect_ok(store->create_table("t", *id_vector_schema(crash::kDim)));
      for (int k = 0; !append && k < kPrefilled; ++k) {
        expect_ok(table.add(expect_ok(crash::batch(table.schema(), k))));
      }
    }

    const auto vector_files = [&] {
      std::set<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(store_dir / "vectors")) {
        names.insert(entry.path().filename().string());
      }
      return names;
    };
    const auto files_before = vector_files();

    Command command(ZARVO_VECTOR_INDEX_BUILD_CHILD);
    command.args({store_dir.string(), "t", c.mode});
    command.set_stdout(Stdio::piped());
    auto child = expect_ok(command.spawn());
    // Kill it a few commits in, while it is busy with the next batch.
    int last_committed = -1;
    while (last_committed < c.kill_after) {
      auto line = expect_ok(child.read_stdout_line());
      ASSERT_TRUE(line.is_line()) << "the child stopped before it was killed";
      last_committed = std::stoi(line.line.substr(line.line.find(' ') + 1));
    }
    expect_ok(child.kill());
    expect_ok(child.wait());

    auto store = expect_ok(Store::open(store_dir));
    auto table = expect_ok(store->open_table("t"));
    // One vector file, renamed once deletes compacted it.
    EXPECT_EQ(vector_files().size(), 1u);
    if (!append) {
      EXPECT_NE(vector_files(), files_before);
    }
    const auto rows = surviving_batches(table);
    for (const auto& [k, count] : rows) EXPECT_EQ(count, crash::kBatchRows) << "batch " << k;
    for (int k = 0; k <= last_committed; ++k) {
      EXPECT_EQ(rows.contains(k), append) << "committed batch " << k;
    }
    if (!append) {
      for (int k = last_committed + 2; k < kPrefilled; ++k) EXPECT_TRUE(rows.contains(k)) << k;
    }
    // The exact scan (and the index, where one was built) finds a surviving
    // row at distance zero.
    ASSERT_FALSE(rows.empty());
    const int k = rows.rbegin()->first;
    auto hits = collect(table.vector_search(vq(crash::row_vector(k, 7), 1)));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(*(*hits[0].utf8("id"))[0], crash::row_id(k, 7));
    EXPECT_EQ((*hits[0].float32("_distance"))[0], 0.0f);
    auto first = collect(table.vector_search(vq(crash::row_vector(rows.begin()->first, 3), 1, 4, 50)));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(*(*first[0].utf8("id"))[0], crash::row_id(rows.begin()->first, 3));

    // Appends go on over whatever the killed writer left past the committed
    // records, and what was there before stays as it was.
    expect_ok(table.add(expect_ok(crash::batch(table.schema(), crash::kBatches))));
    auto after = surviving_batches(table);
    EXPECT_EQ(after.size(), rows.size() + 1);
    EXPECT_EQ(after[crash::kBatches], crash::kBatchRows);
  }
}

}  // namespace
}  // namespace zarvo::vector::store
