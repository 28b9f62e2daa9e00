/*
 * Takes one table through building, querying, rebuilding and dropping an approximate vector index,
 * and checks each answer against rows the test generated itself. The fixture shares the store,
 * schema, table handle and raw vectors: fill has to run before the other helpers, because it opens
 * the table and leaves the floats from which row_vector cuts queries. Searches that only care
 * about ids go through nearest, which flattens the result batches in the order they arrive. The
 * dot product test skips fill and sets up a two-dimensional table by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector/store/store.h"
#include "vector_test_support.h"

namespace zarvo::vector::store {
namespace {

using ::testing::ElementsAre;
using vector::testing::collect;
using vector::testing::expect_ok;
using vector::testing::id_vector_batch;
using vector::testing::id_vector_schema;
using vector::testing::ip;
using vector::testing::vq;
using vector::testing::random_vectors;
using vector::testing::ScratchDir;
using vector::testing::strings_of;

constexpr int kDim = 16;

class IndexedTableTest : public ::testing::Test {
 protected:
  // Row i gets the id "r" plus i and the i-th run of kDim floats in vectors_. The table name is
  // fixed, so a test that fills twice drops the old table in between.
  void fill(std::size_t rows, std::uint32_t seed = 1) {
    store_ = expect_ok(Store::open(dir_.path()));
    schema_ = id_vector_schema(kDim);
    table_.emplace(expect_ok(store_->create_table("t", *schema_)));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rows; ++i) ids.push_back("r" + std::to_string(i));
    vectors_ = random_vectors(rows, kDim, seed);
    expect_ok(table_->add(id_vector_batch(schema_, ids, vectors_)));
  }

  // Row 5 is the floats from 80 up to, not including, 96. The index must be below the row count
  // last given to fill.
  std::vector<float> row_vector(std::size_t i) const {
    return {vectors_.begin() + static_cast<long>(i * kDim), vectors_.begin() + static_cast<long>((i + 1) * kDim)};
  }

  // The 1000 is the number of partitions to probe. No index here has more than 16, so a row
  // missing from the result cannot be blamed on a partition left unvisited.
  std::vector<std::string> nearest(const std::vector<float>& q, std::size_t limit,
                                   std::optional<std::string> filter = std::nullopt) {
    return strings_of(collect(table_->vector_search(vq(q, limit, 1000, std::nullopt, std::move(filter)))),
                      "id");
  }

  static IndexParams pq(std::uint32_t partitions) {
    return ip(IndexKind::kIvfPq, 4, partitions);
  }

  // Members are destroyed in reverse order, so the table handle goes before the store and the
  // store before the folder that holds its files.
  ScratchDir dir_;
  std::unique_ptr<Store> store_;
  SchemaRef schema_;
  std::optional<Table> table_;
  std::vector<float> vectors_;
};

TEST_F(IndexedTableTest, ProductQuantizationNeeds256RowsToTrainItsCodebooks) {
  fill(255);
  // With 255 rows the build is one short and is refused, and index_info must then report no index
  // at all.
  EXPECT_FALSE(table_->create_index("vector", pq(15)));
  EXPECT_FALSE(expect_ok(table_->index_info("vector")).has_value());

  std::vector<float> one = random_vectors(1, kDim, 99);
  // This row makes 256, the smallest count that trains. Its vector comes from another seed than
  // fill's, so the last query can single it out.
  expect_ok(table_->add(id_vector_batch(schema_, {"extra"}, one)));
  expect_ok(table_->create_index("vector", pq(16)));
  auto info = expect_ok(table_->index_info("vector"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, IndexKind::kIvfPq);
  EXPECT_EQ(info->num_partitions, 16u);
  EXPECT_EQ(info->num_sub_vectors, 4u);
  EXPECT_EQ(info->indexed_rows, 256u);
  EXPECT_THAT(nearest(one, 1), ElementsAre("extra"));
}

TEST_F(IndexedTableTest, RowsAddedAfterTheBuildAreFoundAndDeletedRowsNeverReturn) {
  for (IndexKind kind : {IndexKind::kIvfSq, IndexKind::kIvfPq}) {
    SCOPED_TRACE(index_kind_name(kind));
    fill(400, static_cast<std::uint32_t>(kind) + 7);
    expect_ok(table_->create_index("vector", ip(kind, 4)));
    const std::vector<float> q = row_vector(5);
    ASSERT_THAT(nearest(q, 1), ElementsAre("r5"));

    // A newer row equal to the query wins though the index never saw it.
    expect_ok(table_->add(id_vector_batch(schema_, {"late"}, q)));
    EXPECT_THAT(nearest(q, 2), ElementsAre("late", "r5"));

    // Of 401 rows 399 remain. The limit of 400 is above that, so the result size counts every live
    // row: 399 unfiltered, 398 once the filter also takes out r6.
    EXPECT_EQ(expect_ok(table_->delete_rows("id = 'r5' OR id = 'late'")), 2u);
    for (const auto& filter : {std::optional<std::string>(), std::optional<std::string>("id != 'r6'")}) {
      auto ids = nearest(q, 400, filter);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "r5"), 0);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "late"), 0);
      EXPECT_EQ(ids.size(), filter ? 398u : 399u);
    }
    // A rebuild covers the rows present now and still leaves r5 out.
    expect_ok(table_->create_index("vector", ip(kind, 4)));
    EXPECT_EQ(expect_ok(table_->index_info("vector"))->indexed_rows, 399u);
    EXPECT_THAT(nearest(q, 1), ::testing::Not(ElementsAre("r5")));
    // The handle is given up before its table is dropped, and the name "t" is then free for the
    // next index kind's fill.
    table_.reset();
    expect_ok(store_->drop_table("t"));
  }
}

TEST_F(IndexedTableTest, VectorQueryReturnsEveryColumnWithAscendingDistances) {
  fill(10);
  // The query is a copy of row 3, so r3 must come first at distance zero.
  const std::vector<float> q = row_vector(3);
  auto batches = collect(table_->vector_search(vq(q, 4)));
  ASSERT_EQ(batches.size(), 1u);
  const auto& batch = batches[0];
  EXPECT_EQ(batch.schema()->field(batch.num_columns() - 1).name, "_distance");
  EXPECT_EQ(batch.schema()->field(batch.num_columns() - 1).type, DataType::kFloat32);
  const auto* distances = batch.float32("_distance");
  ASSERT_EQ(distances->size(), 4u);
  EXPECT_FLOAT_EQ(*(*distances)[0], 0.0f);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(*(*distances)[i - 1], *(*distances)[i]);
  EXPECT_EQ((*batch.utf8("id"))[0], "r3");
  EXPECT_EQ(batch.float32_list("vector")->at(0)[0], q[0]);
}

TEST_F(IndexedTableTest, DotDistanceIsOneMinusTheDotProduct) {
  store_ = expect_ok(Store::open(dir_.path()));
  schema_ = id_vector_schema(2);
  table_.emplace(expect_ok(store_->create_table("t", *schema_)));
  expect_ok(table_->add(id_vector_batch(schema_, {"x", "y", "z"}, {1, 0, 0, 1, 0.6f, 0.8f})));
  auto batches = collect(table_->vector_search(
      vq({0.6f, 0.8f}, 3, std::nullopt, std::nullopt, std::nullopt, DistanceType::kDot)));
  EXPECT_EQ(strings_of(batches, "id"), (std::vector<std::string>{"z", "y", "x"}));
  // The query is z itself: 0.36 + 0.64 = 1, distance 0. Against y the product is 0.8 and against x
  // it is 0.6, giving 0.2 and 0.4.
  const auto& d = *batches[0].float32("_distance");
  EXPECT_NEAR(*d[0], 0.0f, 1e-6);
  EXPECT_NEAR(*d[1], 1.0f - 0.8f, 1e-6);
  EXPECT_NEAR(*d[2], 1.0f - 0.6f, 1e-6);
}

TEST_F(IndexedTableTest, VectorQueryRefusesAVectorOfTheWrongLength) {
  fill(3);
  auto r = table_->vector_search(vq({1, 2}, 1));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("query vector has 2 values"));
}

TEST_F(IndexedTableTest, DroppingATableRemovesItsIndexFile) {
  fill(300);
  expect_ok(table_->create_index("vector", pq(8)));
  // Adds one for each regular file, so a subfolder would not count.
  auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "indexes")) n += e.is_regular_file();
    return n;
  };
  expect_ok(table_->create_index("vector", pq(8)));  // the replaced file goes
  EXPECT_EQ(files(), 1u);
  expect_ok(store_->drop_table("t"));
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace zarvo::vector::store
