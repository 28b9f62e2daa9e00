/*
 * Covers face embeddings from naming and filters to storing, reading and deleting them in a real
 * store. A save picks its table from the embedding index version, a setting shared by the whole
 * process, pads short vectors to 512 values and skips lengths it can't use. Reads and deletes go
 * over every face table found in the store, whichever version it carries. Log messages are part of
 * what is checked, so a capture has to be in place before the call that logs.
 */
#include "vector/faces/face_embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/log.h"
#include "db/embedding_index_version.h"
#include "db/runtime.h"
#include "vector/partitioning.h"
#include "vector/vector_test_support.h"

namespace zarvo::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::expect_ok;
using testing::ScratchDir;

// Every position gets the same fill value, so a test can tell stored values from zero padding by
// looking at one index.
FaceEmbeddingRecord record(std::string id, std::string video, double t, std::size_t dim,
                           float fill = 0.5f, std::optional<std::string> face = std::nullopt) {
  FaceEmbeddingRecord r;
  r.face_appearance_id = std::move(id);
  r.video_id = std::move(video);
  r.face_id = std::move(face);
  r.timestamp = t;
  r.embedding.assign(dim, fill);
  return r;
}

// The order is that of the map, so tests expecting several keys compare them in any order.
std::vector<std::string> keys(const FaceEmbeddingMap& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}


class FaceEmbeddingsTest : public ::testing::Test {
 protected:
  // The version outlives a test; without this reset, the next one would read and write tables with
  // a version suffix.
  void TearDown() override { db::set_embedding_index_version(1); }
  std::filesystem::path store_dir() const { return dir_ / "lancedb"; }
  ScratchDir dir_;
};

TEST_F(FaceEmbeddingsTest, NamesShapesAndFilters) {
  // Version 1 has no suffix, while version 3 gives "_v3".
  EXPECT_EQ(active_face_embedding_table(), "face_embeddings");
  db::set_embedding_index_version(3);
  EXPECT_EQ(active_face_embedding_table(), "face_embeddings_v3");
  db::set_embedding_index_version(1);
  // Each quote is doubled on its own, so the two at the end become four.
  EXPECT_EQ(escape_lance_literal("o'k''"), "o''k''''");
  EXPECT_THAT(build_appearance_id_filters({"a", "o'k"}),
              ElementsAre("face_appearance_id IN ('a', 'o''k')"));
  std::vector<std::string> ids;
  // Ids are split into filters of at most 256: 600 gives 256, 256 and 88.
  for (int i = 0; i < 600; ++i) ids.push_back("id" + std::to_string(i));
  auto filters = build_appearance_id_filters(ids);
  ASSERT_EQ(filters.size(), 3u);
  std::vector<std::size_t> counts;
  // These ids hold no quotes themselves, so each contributes exactly two, and half the number of
  // quotes is the number of ids.
  for (const auto& f : filters) counts.push_back(std::count(f.begin(), f.end(), '\'') / 2);
  EXPECT_THAT(counts, ElementsAre(256u, 256u, 88u));

  auto padded = normalize_embedding_for_storage(std::vector<float>(128, 1.0f));
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->size(), 512u);
  EXPECT_EQ((*padded)[127], 1.0f);
  // The zeros are the padding: 512 - 128 = 384.
  EXPECT_EQ(std::count(padded->begin(), padded->end(), 0.0f), 384);
  EXPECT_TRUE(normalize_embedding_for_storage(std::vector<float>(512, 2.0f)));
  // Padding is not a general rule: 300 values are refused even though they would fit in 512, and
  // so is an empty vector.
  EXPECT_FALSE(normalize_embedding_for_storage(std::vector<float>(300, 2.0f)));
  EXPECT_FALSE(normalize_embedding_for_storage({}));

  // These bytes are not valid UTF-8, so the path can't become part of a text key and the call
  // fails.
  auto bad_key = face_embeddings_table_cache_key(std::filesystem::path("/tmp/\xff\xfe"), "t");
  EXPECT_FALSE(bad_key);
  EXPECT_EQ(expect_ok(face_embeddings_table_cache_key("/a/b", "face_embeddings")),
            "/a/b::face_embeddings");
}

TEST_F(FaceEmbeddingsTest, StoresPaddedRowsSkipsOddLengthsAndReadsThemBack) {
  base::ScopedLogCapture capture;
  // "a2" with 300 values is skipped and logged, but the call succeeds and stores the other two.
  // One row has a face id and one doesn't, to check both on reading.
  testing::expect_ok(store_face_embeddings(
      store_dir(), {record("a1", "v1", 1.0, 128, 0.25f, "face-1"), record("a2", "v1", 2.0, 300),
                    record("o'k", "v1", 3.0, 512, 0.75f)}));
  EXPECT_TRUE(capture.sink().contains("[FaceEmbeddings] Skipping 1 embedding(s) with unsupported dimension"));
  EXPECT_TRUE(capture.sink().contains(
      "[FaceEmbeddings] Stored 2 face embedding(s) in the vector store (1 skipped as invalid)"));

  // The skipped id and one never stored are simply absent from the result; asking for them is no
  // error.
  auto map = expect_ok(get_embeddings_for_appearance_ids(store_dir(), {"a1", "a2", "o'k", "zz"}));
  EXPECT_THAT(keys(map), UnorderedElementsAre("a1", "o'k"));
  EXPECT_EQ(map["a1"].face_id, std::optional<std::string>("face-1"));
  ASSERT_EQ(map["a1"].embedding.size(), 512u);
  EXPECT_EQ(map["a1"].embedding[0], 0.25f);
  // The last position of the 128-value row is padding, while the row of 512 still has its own
  // value there.
  EXPECT_EQ(map["a1"].embedding[511], 0.0f);
  EXPECT_EQ(map["o'k"].face_id, std::nullopt);  // a null face id reads as none
  EXPECT_EQ(map["o'k"].embedding[511], 0.75f);
}

TEST_F(FaceEmbeddingsTest, OnlyUnsupportedLengthsCreateNothing) {
  // With no usable row left, a save must not even create the directory. The read, discovery, open
  // and delete below must cope with that missing store.
  testing::expect_ok(store_face_embeddings(store_dir(), {record("a", "v", 0, 300)}));
  testing::expect_ok(store_face_embeddings(store_dir(), {}));
  EXPECT_FALSE(std::filesystem::exists(store_dir()));
  EXPECT_TRUE(expect_ok(get_embeddings_for_appearance_ids(store_dir(), {"a"})).empty());
  EXPECT_TRUE(expect_ok(discover_face_embedding_tables(store_dir())).empty());
  // A missing table is reported as success with a null handle, so callers must test the pointer as
  // well as the result.
  EXPECT_EQ(expect_ok(open_face_embeddings_table(store_dir(), "face_embeddings", true)), nullptr);
  testing::expect_ok(delete_face_embeddings_for_video(store_dir(), "v"));
}

TEST_F(FaceEmbeddingsTest, ATableOfAnotherDimensionIsRecreatedEmpty) {
  {
    // Builds a table with 128 values per row and two columns by hand. The block ends the test's
    // own hold on the store before the save opens it.
    auto store = expect_ok(store::Store::open(store_dir()));
    store::Schema old({store::Field::utf8("face_appearance_id", false),
                       store::Field::float32_list("embedding", 128, false)});
    auto table = expect_ok(store->create_table("face_embeddings", old));
    auto schema = std::make_shared<const store::Schema>(old);
    store::Float32ListColumn e{128, std::vector<float>(128, 1.0f), {}};
    testing::expect_ok(table.add(expect_ok(store::RecordBatch::make(schema, {store::Utf8Column{"old"}, e}))));
  }
  base::ScopedLogCapture capture;
  // The mismatch is settled by dropping the old table, not by converting it, so "old" is gone and
  // just "new" is found afterwards.
  testing::expect_ok(store_face_embeddings(store_dir(), {record("new", "v", 1, 512)}));
  EXPECT_TRUE(capture.sink().contains(
      "[FaceEmbeddings] Recreating face_embeddings table due to schema mismatch: expected embedding dim 512"));
  auto handle = expect_ok(open_face_embeddings_table(store_dir(), "face_embeddings", false));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*handle->table.schema(), *face_embeddings_schema());
  EXPECT_THAT(keys(expect_ok(get_embeddings_for_appearance_ids(store_dir(), {"old", "new"}))),
              ElementsAre("new"));
}

// A NaN slipped into the face table before: every later similarity with it
// is NaN, so the face matched or missed at random.
TEST_F(FaceEmbeddingsTest, NonFiniteEmbeddingsAreRefusedBeforeAnythingIsWritten) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Numbers the store directories: 3 bad values times 2 widths make 6 separate stores.
  int n = 0;
  for (float bad : {nan, inf, -inf}) {
    for (std::size_t dim : {std::size_t{512}, std::size_t{128}}) {
      SCOPED_TRACE(::testing::Message() << bad << " in " << dim);
      // A store of its own per case: open tables stay cached by path.
      const std::filesystem::path store = dir_ / ("lancedb-" + std::to_string(n++));
      FaceEmbeddingRecord poisoned = record("bad", "v", 2, dim);
      // The middle index, 64 or 256, lies within the caller's own values and not in the padding,
      // so both widths are really tested.
      poisoned.embedding[dim / 2] = bad;
      // Into a store that does not exist yet, and into the existing table.
      for (bool existing : {false, true}) {
        // The round without a store has to come first, since this save creates it.
        if (existing) testing::expect_ok(store_face_embeddings(store, {record("keep", "v", 0, 512)}));
        // The valid row goes first, so a save that wrote row by row would leave "good" behind.
        auto stored = store_face_embeddings(store, {record("good", "v", 1, 512), poisoned});
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(),
                  "Refusing to store a face embedding with non-finite values for video v in table "
                  "'face_embeddings' (appearance bad)");
        if (!existing) {
          EXPECT_FALSE(std::filesystem::exists(store));
        }
      }
      // Read after both rounds: neither the poisoned row nor its valid companion was stored, and
      // the earlier row is untouched.
      EXPECT_THAT(keys(expect_ok(get_embeddings_for_appearance_ids(store, {"keep", "good", "bad"}))),
                  ElementsAre("keep"));
    }
  }
}

// The version a library stores is the one its table names carry once it is
// open, whatever an earlier library of the process said.
TEST_F(FaceEmbeddingsTest, OpeningALibraryThatStoresVersionTwoNamesTheV2FaceTable) {
  const auto db_path = dir_ / "library" / "zarvo.db";
  {
    // A new library starts at version 1, hence the name without a suffix. The block ends this
    // runtime before the file is opened again.
    auto runtime = expect_ok(db::init_db_runtime_from_path(db_path));
    EXPECT_EQ(active_face_embedding_table(), "face_embeddings");
    // Changes the stored setting alone; the version held by the process follows when the library
    // is opened below.
    expect_ok(runtime.write_pool.execute(
        "UPDATE app_settings SET value = '2' WHERE key = 'embedding_index_version'"));
  }
  auto reopened = expect_ok(db::init_db_runtime_from_path(db_path));
  EXPECT_EQ(active_face_embedding_table(), "face_embeddings_v2");
  // Other embedding tables take their suffix from the same version, so they move together with the
  // face table.
  EXPECT_EQ(resolve_embedding_write_table_name("visual_embeddings",
                                               SearchPartitionStrategy::LegacySingleTable,
                                               std::nullopt, std::nullopt),
            "visual_embeddings_v2");
  testing::expect_ok(store_face_embeddings(store_dir(), {record("a", "v", 1, 512)}));
  // Just the v2 table exists, which shows that the save really used the version loaded from the
  // library.
  EXPECT_THAT(expect_ok(discover_face_embedding_tables(store_dir())), ElementsAre("face_embeddings_v2"));
}

TEST_F(FaceEmbeddingsTest, VersionedTablesAreAllReadAndTheUnversionedOneWins) {
  testing::expect_ok(store_face_embeddings(store_dir(), {record("both", "v", 1, 512, 0.1f),
                                                         record("old", "v", 2, 512, 0.2f)}));
  db::set_embedding_index_version(2);
  // Raising the version sends this save to a second table and leaves the first in place, so "both"
  // now has two rows: 0.1 without a suffix and 0.9 in v2.
  testing::expect_ok(store_face_embeddings(store_dir(), {record("both", "v", 1, 512, 0.9f),
                                                         record("new", "v", 3, 512, 0.3f)}));
  EXPECT_THAT(expect_ok(discover_face_embedding_tables(store_dir())),
              ElementsAre("face_embeddings", "face_embeddings_v2"));
  auto map = expect_ok(get_embeddings_for_appearance_ids(store_dir(), {"both", "old", "new"}));
  EXPECT_THAT(keys(map), UnorderedElementsAre("both", "old", "new"));
  // For an id found in both tables, the row of the unversioned table is kept, although the v2 row
  // was written later.
  EXPECT_EQ(map["both"].embedding[0], 0.1f);

  // Deleting a video visits the whole family.
  testing::expect_ok(delete_face_embeddings_for_video(store_dir(), "v"));
  EXPECT_TRUE(expect_ok(get_embeddings_for_appearance_ids(store_dir(), {"both", "old", "new"})).empty());
}

TEST_F(FaceEmbeddingsTest, ReadsOfManyIdsSpanSeveralQueries) {
  std::vector<FaceEmbeddingRecord> records;
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {
    ids.push_back("a" + std::to_string(i));
    // The fill value is the row number, so each row can be recognised by its embedding.
    records.push_back(record(ids.back(), "v", i, 128, static_cast<float>(i)));
  }
  testing::expect_ok(store_face_embeddings(store_dir(), records));
  auto map = expect_ok(get_embeddings_for_appearance_ids(store_dir(), ids));
  ASSERT_EQ(map.size(), 600u);
  // With 256 ids to a query, the last id falls in the third one, so its value shows that results
  // of all the queries are merged.
  EXPECT_EQ(map["a599"].embedding[0], 599.0f);
}

TEST_F(FaceEmbeddingsTest, DeletesAVideoOrPartOfIt) {
  // The quote in the video id runs through each delete below, and "x" shares its time of 5.0 with
  // "b" to show that deletes stay within one video.
  testing::expect_ok(store_face_embeddings(
      store_dir(), {record("a", "v'1", 1.0, 512), record("b", "v'1", 5.0, 512),
                    record("c", "v'1", 9.0, 512), record("d", "v'1", 12.0, 512),
                    record("x", "other", 5.0, 512)}));
  const std::vector<std::string> all = {"a", "b", "c", "d", "x"};
  testing::expect_ok(delete_face_embeddings_for_video_in_scope(
      store_dir(), "v'1", std::vector<std::string>{"a", "x"}));  // x is another video's
  EXPECT_THAT(keys(expect_ok(get_embeddings_for_appearance_ids(store_dir(), all))),
              UnorderedElementsAre("b", "c", "d", "x"));
  // Both ends count: "b" at 5.0 and "c" at 9.0 go, "d" at 12.0 stays.
  testing::expect_ok(delete_face_embeddings_for_video_in_scope(
      store_dir(), "v'1", FaceEmbeddingTimeWindow{4.5, 9.0}));
  EXPECT_THAT(keys(expect_ok(get_embeddings_for_appearance_ids(store_dir(), all))),
              UnorderedElementsAre("d", "x"));
  // Without an end the window runs on from 10, which takes "d".
  testing::expect_ok(delete_face_embeddings_for_video_in_scope(
      store_dir(), "v'1", FaceEmbeddingTimeWindow{10, std::nullopt}));
  EXPECT_THAT(keys(expect_ok(get_embeddings_for_appearance_ids(store_dir(), all))),
              UnorderedElementsAre("x"));
  base::ScopedLogCapture capture;
  testing::expect_ok(delete_face_embeddings_for_video(store_dir(), "other"));
  EXPECT_TRUE(capture.sink().contains("[FaceEmbeddings] Deleted face embeddings for video other"));
  EXPECT_TRUE(expect_ok(get_embeddings_for_appearance_ids(store_dir(), all)).empty());
}

TEST_F(FaceEmbeddingsTest, DeletingInAStoreWithoutFaceTablesSucceedsAndLogs) {
  { auto store = expect_ok(store::Store::open(store_dir())); }
  base::ScopedLogCapture capture;
  // The store exists but has no face table; the delete has nothing to do, yet it succeeds and logs
  // the same message as a real one.
  testing::expect_ok(delete_face_embeddings_for_video(store_dir(), "v"));
  EXPECT_TRUE(capture.sink().contains("[FaceEmbeddings] Deleted face embeddings for video v"));
}

TEST_F(FaceEmbeddingsTest, ConcurrentWritersShareTheCachedTableSafely) {
  // Creates the table before the threads start, so they meet on an existing table and don't race
  // to create it.
  testing::expect_ok(store_face_embeddings(store_dir(), {record("seed", "v", 0, 512)}));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([this, w] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = "w" + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_TRUE(store_face_embeddings(store_dir(), {record(id, "v" + std::to_string(w), i, 128)}));
        // Each writer reads back its own row while the others are still writing, which mixes reads
        // and writes on the shared table.
        EXPECT_TRUE(get_embeddings_for_appearance_ids(store_dir(), {id}));
      }
    });
  }
  // All threads must end before the final count, and destroying a thread that wasn't joined would
  // end the program.
  for (auto& t : writers) t.join();
  std::vector<std::string> ids;
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 10; ++i) ids.push_back("w" + std::to_string(w) + "_" + std::to_string(i));
  }
  // 4 writers with 10 rows each give 40; the seed row is not among the ids asked for. A lost write
  // would lower the count.
  EXPECT_EQ(expect_ok(get_embeddings_for_appearance_ids(store_dir(), ids)).size(), 40u);
}

}  // namespace
}  // namespace zarvo::vector
