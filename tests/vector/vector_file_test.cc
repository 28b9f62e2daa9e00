// The vector files beside the row tables: exact scans on a pool answer as on
// the calling thread, deleted rows stay hidden before and after compaction,
// null vectors have no record, a reader sees only committed records, stores
// of inline vectors move them into files at open, the 8-bit IVF_SQ scan
// answers as FAISS does, video tables get their video_id index, and stores
// share a mapping of a file only while it is the same file.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <faiss/IndexIVF.h>
#include <gtest/gtest.h>

#include "ai/tensor/kernels.h"
#include "concurrency/thread_pool.h"
#include "db/sqlite/connection.h"
#include "vector/lancedb_paths.h"
#include "vector/store/index_file.h"
#include "vector/store/row_codec.h"
#include "vector/store/vector_file.h"
#include "vector_test_support.h"

namespace zarvo::vector::store {
namespace {

using vector::testing::collect;
using vector::testing::expect_ok;
using vector::testing::id_vector_schema;
using vector::testing::id_vector_batch;
using vector::testing::ip;
using vector::testing::random_vectors;
using vector::testing::ScratchDir;
using vector::testing::strings_of;
using vector::testing::vq;

constexpr int kDim = 16;

std::vector<std::string> ids_from(int first, int count) {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; ++i) ids.push_back(fmt::format("r{:05}", i));
  return ids;
}

std::vector<float> row(const std::vector<float>& values, int i) {
  return {values.begin() + i * kDim, values.begin() + (i + 1) * kDim};
}

// (id, distance) pairs of a result.
std::vector<std::pair<std::string, float>> hits_of(const std::vector<RecordBatch>& batches) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& b : batches) {
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      out.emplace_back(*(*b.utf8("id"))[r], *(*b.float32("_distance"))[r]);
    }
  }
  return out;
}

// The nearest `k` of the rows `live` admits, by brute force.
std::vector<std::string> nearest(const std::vector<float>& values, const std::vector<float>& q,
                                 std::size_t k, const std::function<bool(int)>& live) {
  std::vector<std::pair<float, int>> scored;
  for (int i = 0; i < static_cast<int>(values.size() / kDim); ++i) {
    if (!live(i)) continue;
    float d = 0;
    for (int j = 0; j < kDim; ++j) d += (values[i * kDim + j] - q[j]) * (values[i * kDim + j] - q[j]);
    scored.emplace_back(d, i);
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) out.push_back(ids_from(scored[i].second, 1)[0]);
  return out;
}

std::vector<std::string> ids_only(const std::vector<std::pair<std::string, float>>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.first);
  return out;
}

class VectorFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = expect_ok(Store::open(dir_.path()));
    table_.emplace(expect_ok(store_->create_table("t", *id_vector_schema(kDim))));
  }

  // Appends rows [first, first + count) of values_ in batches of `per_batch`.
  void append(int first, int count, int per_batch = 1000) {
    for (int at = first; at < first + count; at += per_batch) {
      const int n = std::min(per_batch, first + count - at);
      std::vector<float> v(values_.begin() + at * kDim, values_.begin() + (at + n) * kDim);
      expect_ok(table_->add(id_vector_batch(table_->schema(), ids_from(at, n), v)));
    }
  }

  std::set<std::string> vector_files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "vectors")) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  ScratchDir dir_;
  std::unique_ptr<Store> store_;
  std::optional<Table> table_;
  std::vector<float> values_ = random_vectors(20000, kDim, 11);
};

TEST_F(VectorFileTest, ScansOnAPoolAnswerAsTheCallingThreadAndAsBruteForce) {
  append(0, 12000);
  expect_ok(table_->delete_rows("id >= 'r00100' AND id < 'r00400'"));  // listed, not compacted
  int appended = 12000;
  auto live = [&](int i) { return i < appended && (i < 100 || i >= 400); };
  auto pool = expect_ok(concurrency::ThreadPool::create(
      {.name = "scan-test", .threads = 4, .stack_size = 0, .on_thread_start = {}}));
  auto both = [&](VectorQuery q) {
    auto alone = hits_of(collect(table_->vector_search(q)));
    q.pool = pool.get();
    auto pooled = hits_of(collect(table_->vector_search(q)));
    EXPECT_EQ(alone, pooled);
    // From one of the pool's own workers, which must not wait on itself.
    auto from_worker = pool->submit([&] { return hits_of(collect(table_->vector_search(q))); });
    EXPECT_EQ(expect_ok(from_worker.wait()), pooled);
    return ids_only(pooled);
  };
  for (int probe : {5, 250, 7777, 11999}) {
    SCOPED_TRACE(probe);
    const auto q = row(values_, probe);
    EXPECT_EQ(both(vq(q, 10)), nearest(values_, q, 10, live));
    // A filter matching many rows, and one matching a few.
    EXPECT_EQ(both(vq(q, 10, std::nullopt, std::nullopt, "id >= 'r05000'")),
              nearest(values_, q, 10, [&](int i) { return live(i) && i >= 5000; }));
    EXPECT_EQ(both(vq(q, 3, std::nullopt, std::nullopt, "id < 'r00120'")),
              nearest(values_, q, 3, [&](int i) { return live(i) && i < 120; }));
  }
  // Rows newer than an index are scanned from the file, on the pool too.
  expect_ok(table_->create_index("vector", ip(IndexKind::kIvfSq, 0, 8)));
  append(12000, 6000);
  appended = 18000;
  const auto q = row(values_, 16000);
  EXPECT_EQ(both(vq(q, 1, 8)), nearest(values_, q, 1, live));
}

TEST_F(VectorFileTest, DeletedRowsStayHiddenBeforeAndAfterCompaction) {
  append(0, 20000, 2500);
  expect_ok(table_->create_index("vector", ip(IndexKind::kIvfSq, 0, 8)));
  const auto files_before = vector_files();
  ASSERT_EQ(files_before.size(), 1u);

  // Few deletes are only listed; many are compacted out of the file.
  struct Step {
    std::string filter;
    bool compacts;
  };
  std::set<int> gone;
  for (const Step& step : {Step{"id < 'r00500'", false}, Step{"id >= 'r15000'", true}}) {
    SCOPED_TRACE(step.filter);
    const auto count = expect_ok(table_->count_rows(step.filter));
    EXPECT_EQ(expect_ok(table_->delete_rows(step.filter)), count);
    for (int i = 0; i < 20000; ++i) {
      if ((step.compacts && i >= 15000) || (!step.compacts && i < 500)) gone.insert(i);
    }
    EXPECT_EQ(vector_files() != files_before, step.compacts);
    EXPECT_EQ(vector_files().size(), 1u);
    auto live = [&](int i) { return !gone.contains(i); };
    for (int probe : {3, 700, 15010, 19999}) {
      const auto q = row(values_, probe);
      EXPECT_EQ(ids_only(hits_of(collect(table_->vector_search(vq(q, 5, std::nullopt, std::nullopt,
                                                                   "id >= 'r00000'"))))),
                nearest(values_, q, 5, live));
      auto indexed = ids_only(hits_of(collect(table_->vector_search(vq(q, 5, 8, 20)))));
      for (const auto& id : indexed) EXPECT_FALSE(gone.contains(std::stoi(id.substr(1)))) << id;
    }
    // Plain reads give every live row with its own vector.
    std::size_t rows = 0;
    for (const auto& batch : collect(table_->query(std::nullopt))) {
      const auto& ids = *batch.utf8("id");
      for (std::size_t r = 0; r < batch.num_rows(); ++r, ++rows) {
        const int i = std::stoi(ids[r]->substr(1));
        const auto v = batch.float32_list("vector")->at(r);
        ASSERT_TRUE(std::equal(v.begin(), v.end(), row(values_, i).begin())) << *ids[r];
      }
    }
    EXPECT_EQ(rows, 20000 - gone.size());
  }
  // After compaction, new rows still land in id order after the old ones.
  expect_ok(table_->add(id_vector_batch(table_->schema(), {"new"}, row(values_, 16000))));
  auto hit = hits_of(collect(table_->vector_search(vq(row(values_, 16000), 1))));
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0], std::make_pair(std::string("new"), 0.0f));
}

// (An odd length, too: record ids then sit off 8-byte boundaries.)
TEST(VectorFileNullsTest, NullVectorsReadBackAsNullAndAreNeverHits) {
  ScratchDir dir;
  auto store = expect_ok(Store::open(dir.path()));
  auto schema = std::make_shared<const Schema>(std::vector<Field>{
      Field::utf8("id", false), Field::float32_list("vector", 3, true)});
  auto table = expect_ok(store->create_table("t", *schema));
  Float32ListColumn vectors{.list_size = 3, .values = {1, 1, 1, 0, 0, 0, 3, 3, 3}, .validity = {true, false, true}};
  expect_ok(table.add(expect_ok(RecordBatch::make(schema, {Utf8Column{"a", "b", "c"}, std::move(vectors)}))));
  auto rows = collect(table.query(std::nullopt));
  ASSERT_EQ(rows.size(), 1u);
  const auto* read = rows[0].float32_list("vector");
  EXPECT_FALSE(read->is_null(0));
  EXPECT_TRUE(read->is_null(1));
  EXPECT_EQ(std::vector<float>(read->at(2).begin(), read->at(2).end()), (std::vector<float>{3, 3, 3}));
  EXPECT_EQ(strings_of(collect(table.vector_search(vq({0, 0, 0}, 5))), "id"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(strings_of(collect(table.vector_search(vq({3, 3, 3}, 1, std::nullopt, std::nullopt, "id != 'a'"))), "id"),
            std::vector<std::string>{"c"});
  EXPECT_EQ(expect_ok(table.count_rows("vector IS NULL")), 1u);
}

TEST_F(VectorFileTest, AnotherConnectionSeesOnlyCommittedRecords) {
  append(0, 100);
  auto reader = expect_ok(Store::open(dir_.path()));
  auto seen = expect_ok(reader->open_table("t"));
  const auto q = row(values_, 150);
  auto reader_top = [&] { return ids_only(hits_of(collect(seen.vector_search(vq(q, 1))))); };
  EXPECT_EQ(reader_top(), nearest(values_, q, 1, [](int i) { return i < 100; }));

  // Records written inside a transaction that then fails stay invisible,
  // and the next append writes over them.
  Status failed = store_->write_transaction([&]() -> Status {
    append(100, 100);
    EXPECT_EQ(reader_top(), nearest(values_, q, 1, [](int i) { return i < 100; }));
    EXPECT_EQ(expect_ok(seen.count_rows()), 100u);
    return make_error("changed my mind", ErrorKind::kInvalidInput);
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(expect_ok(seen.count_rows()), 100u);
  const auto rolled_back = row(values_, 150);
  values_ = random_vectors(20000, kDim, 99);  // other vectors for the same ids
  append(100, 100);
  auto top = hits_of(collect(seen.vector_search(vq(row(values_, 150), 1))));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], std::make_pair(ids_from(150, 1)[0], 0.0f));
  top = hits_of(collect(seen.vector_search(vq(rolled_back, 1))));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_GT(top[0].second, 0.0f);  // the rolled-back vector is gone
}

TEST(VectorFileMigrationTest, InlineVectorsMoveIntoFilesAtOpen) {
  ScratchDir dir;
  const auto values = random_vectors(50, kDim, 5);
  {
    auto store = expect_ok(Store::open(dir.path()));
    auto table = expect_ok(store->create_table("t", *id_vector_schema(kDim)));
    expect_ok(table.add(id_vector_batch(table.schema(), ids_from(0, 50), values)));
    expect_ok(table.delete_rows("id = 'r00007'"));
  }
  {
    // Rewrite the store as the layout before vector files kept it.
    auto c = expect_ok(db::sqlite::Connection::open(dir.path() / kStoreFileName, {}));
    auto rows = expect_ok(c->fetch_all("SELECT rid, c0 FROM t1"));
    for (const auto& r : rows) {
      const auto rid = expect_ok(r.template get<std::int64_t>("rid"));
      const int i = std::stoi(expect_ok(r.template get<std::string>("c0")).substr(1));
      expect_ok(c->execute("UPDATE t1 SET c1 = ? WHERE rid = ?", encode_vector(row(values, i)), rid));
    }
    expect_ok(c->execute_script("DROP TABLE t1_deleted; DELETE FROM vector_files"));
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "vectors")) {
      std::filesystem::remove(e.path());
    }
  }
  // A reader cannot move them: a read-only open says so, and a search's
  // connection leaves the upgrade to one writable open.
  auto refused = Store::open(dir.path(), Access::kReadOnly);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kUnavailable)) << refused.error().message();
  auto store = expect_ok(connect_lancedb_for_search(dir.path()));
  auto read_only = expect_ok(Store::open(dir.path(), Access::kReadOnly));
  EXPECT_EQ(expect_ok(expect_ok(read_only->open_table("t")).count_rows()), 49u);
  auto table = expect_ok(store->open_table("t"));
  EXPECT_EQ(expect_ok(table.count_rows()), 49u);
  for (int probe : {0, 7, 49}) {
    const auto q = row(values, probe);
    EXPECT_EQ(ids_only(hits_of(collect(table.vector_search(vq(q, 2))))),
              nearest(values, q, 2, [](int i) { return i != 7 && i < 50; }));
  }
  for (const auto& batch : collect(table.query("id = 'r00049'"))) {
    const auto v = batch.float32_list("vector")->at(0);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), row(values, 49).begin()));
  }
}

// Both builds of the byte-code kernels agree with the plain sums, at lengths
// around their blocks of 16.
TEST(Sq8ScanTest, KernelsMatchThePlainSums) {
  std::vector<const ai::tensor::QuantizedKernels*> builds{&ai::tensor::generic_quantized_kernels()};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    builds.push_back(&ai::tensor::avx2_quantized_kernels());
  }
  const auto a = random_vectors(1, 100, 1), scale = random_vectors(1, 100, 2);
  std::vector<std::uint8_t> codes(100);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>((i * 97 + 13) % 256);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
    double l2 = 0, dot = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = a[i] - scale[i] * codes[i];
      l2 += d * d;
      dot += a[i] * codes[i];
    }
    for (const auto* k : builds) {
      EXPECT_NEAR(k->sq8_squared_l2(a.data(), scale.data(), codes.data(), n), l2, 1e-4 * (1 + l2)) << n;
      EXPECT_NEAR(k->sq8_inner_product(a.data(), codes.data(), n), dot, 1e-4 * (1 + std::abs(dot))) << n;
    }
  }
}

// The store's own scan of 8-bit IVF_SQ lists finds what FAISS's scan finds,
// at the distances FAISS reports, for both metrics and with an id filter.
TEST(Sq8ScanTest, AnswersAsFaissDoes) {
  constexpr int kRows = 3000;
  const auto values = random_vectors(kRows, 32, 3);
  std::vector<std::int64_t> ids(kRows);
  for (int i = 0; i < kRows; ++i) ids[i] = 10 + 2 * i;
  std::vector<std::int64_t> allowed;
  for (int i = 0; i < kRows; i += 3) allowed.push_back(ids[i]);
  for (const DistanceType metric : {DistanceType::kL2, DistanceType::kDot}) {
    SCOPED_TRACE(distance_type_name(metric));
    IndexParams params = ip(IndexKind::kIvfSq, 0, 16);
    params.distance = metric;
    auto index = expect_ok(train_index(params, 32, 16, values, ids));
    for (int probe : {1, 500, 2999}) {
      const std::vector<float> q(values.begin() + probe * 32, values.begin() + (probe + 1) * 32);
      for (const std::vector<std::int64_t>* filter : {static_cast<const std::vector<std::int64_t>*>(nullptr), static_cast<const std::vector<std::int64_t>*>(&allowed)}) {
        auto ours = expect_ok(search_index(*index, q, 10, 4, filter));
        faiss::SearchParametersIVF faiss_params;
        faiss_params.nprobe = 4;
        std::vector<std::uint8_t> bitmap((ids.back() >> 3) + 1, 0);
        for (auto id : allowed) bitmap[id >> 3] |= static_cast<std::uint8_t>(1u << (id & 7));
        faiss::IDSelectorBitmap selector(bitmap.size(), bitmap.data());
        faiss_params.sel = filter ? &selector : nullptr;
        std::vector<float> distances(10);
        std::vector<faiss::Index::idx_t> labels(10);
        index->search(1, q.data(), 10, distances.data(), labels.data(), &faiss_params);
        ASSERT_EQ(ours.size(), 10u);
        for (std::size_t i = 0; i < 10; ++i) {
          EXPECT_EQ(ours[i].id, labels[i]) << i;
          EXPECT_NEAR(ours[i].raw_distance, distances[i], 1e-3f * (1.0f + std::abs(distances[i]))) << i;
        }
      }
    }
  }
}

TEST(VideoTableTest, VideoTablesGetTheirVideoIdIndexWhenCreated) {
  ScratchDir dir;
  auto store = expect_ok(Store::open(dir.path()));
  const Schema with_video({Field::utf8("video_id", false), Field::float32_list("vector", 2, false)});
  const Schema without({Field::utf8("id", false), Field::float32_list("vector", 2, false)});
  expect_ok(create_video_table(*store, "with", with_video));
  expect_ok(create_video_table(*store, "without", without));
  EXPECT_FALSE(create_video_table(*store, "with", with_video));
  auto c = expect_ok(db::sqlite::Connection::open(dir.path() / kStoreFileName, {}));
  auto indexes = expect_ok(c->fetch_all("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"));
  std::vector<std::string> tables;
  for (const auto& r : indexes) tables.push_back(expect_ok(r.get<std::string>("tbl_name")));
  EXPECT_EQ(tables, std::vector<std::string>{"t1"});
}

// Stores share one mapping of a file; a file replaced at the same path (a
// store folder restored from a copy, say) is mapped afresh, and a deleted
// one is reported gone rather than served from an old mapping.
TEST(SharedVectorMapTest, StoresShareAMappingUntilTheFileChanges) {
  ScratchDir dir;
  const auto path = dir.path() / "t1_c0_x.vec";
  const std::vector<std::int64_t> rids{1, 2};
  const std::vector<float> first(2 * kDim, 1.0f), second(2 * kDim, 2.0f);
  expect_ok(write_vector_records(path, kDim, 0, rids, first));
  const std::size_t bytes = 2 * vector_record_bytes(kDim);
  auto a = expect_ok(VectorFileMap::shared(path, bytes));
  auto b = expect_ok(VectorFileMap::shared(path, bytes));
  EXPECT_EQ(a, b);
  EXPECT_EQ(VectorRecords(b, kDim, 2).vector(1)[0], 1.0f);

  const auto replacement = dir.path() / "copy.vec";
  expect_ok(write_vector_records(replacement, kDim, 0, rids, second));
  std::filesystem::rename(replacement, path);
  auto c = expect_ok(VectorFileMap::shared(path, bytes));
  EXPECT_NE(c, a);
  EXPECT_EQ(VectorRecords(c, kDim, 2).vector(1)[0], 2.0f);

  std::filesystem::remove(path);
  auto gone = VectorFileMap::shared(path, bytes);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace zarvo::vector::store
