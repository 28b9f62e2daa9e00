// Recall of the approximate indexes against exact search on clustered data:
// 2,000 Gaussian components of 10 points each in 768 dimensions.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "vector/store/store.h"
#include "vector_test_support.h"

namespace zarvo::vector::store {
namespace {

using vector::testing::collect;
using vector::testing::expect_ok;
using vector::testing::id_vector_schema;
using vector::testing::ip;
using vector::testing::vq;
using vector::testing::ScratchDir;

constexpr int kDim = 768;
constexpr std::size_t kComponents = 2000;
constexpr std::size_t kPerComponent = 10;
constexpr std::size_t kRows = kComponents * kPerComponent;
constexpr std::size_t kQueries = 50;
// Equal to kPerComponent, so the true neighbours of a query are, in practice, the ten rows of its
// own component.
constexpr std::size_t kK = 10;

struct Data {
  std::vector<float> rows;
  std::vector<float> queries;
};

// Points of one component differ by an expected squared distance of 2 * 0.0625 * 768 = 96, points
// of different components by about 2.125 * 768 = 1632, so clusters are well apart. All draws come
// from one generator, so changing their order or number changes all data after that point.
Data mixture(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.25f);
  std::vector<float> centers(kComponents * kDim);
  for (float& v : centers) v = unit(rng);
  Data d;
  d.rows.resize(kRows * kDim);
  for (std::size_t i = 0; i < kRows; ++i) {
    // Rows of a component are adjacent: row 37 belongs to component 3.
    const std::size_t c = i / kPerComponent;
    for (int j = 0; j < kDim; ++j) d.rows[i * kDim + j] = centers[c * kDim + j] + spread(rng);
  }
  std::uniform_int_distribution<std::size_t> pick(0, kComponents - 1);
  d.queries.resize(kQueries * kDim);
  for (std::size_t q = 0; q < kQueries; ++q) {
    const std::size_t c = pick(rng);
    // Queries are fresh points around a centre, not copies of stored rows, so no exact match is to
    // be expected.
    for (int j = 0; j < kDim; ++j) d.queries[q * kDim + j] = centers[c * kDim + j] + spread(rng);
  }
  return d;
}

class RecallTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because filling 20,000 rows and scoring them exactly is slow. The
  // data must exist before the truth is computed from it. Ids are bare row numbers, the same
  // strings exact_neighbours produces, so the two sets can be compared directly.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    data_ = new Data(mixture(42));
    store_ = expect_ok(Store::open(dir_->path())).release();
    auto schema = id_vector_schema(kDim);
    auto table = expect_ok(store_->create_table("t", *schema));
    Utf8Column ids;
    for (std::size_t i = 0; i < kRows; ++i) ids.push_back(std::to_string(i));
    expect_ok(table.add(expect_ok(RecordBatch::make(
        schema, {ids, Float32ListColumn{.list_size = kDim, .values = data_->rows, .validity = {}}}))));
    truth_ = new std::vector<std::set<std::string>>();
    for (std::size_t q = 0; q < kQueries; ++q) truth_->push_back(exact_neighbours(q));
  }
  // The suite owns these raw pointers, including the store released from its unique_ptr. The store
  // is deleted before the folder it lives in.
  static void TearDownTestSuite() {
    delete store_;
    delete truth_;
    delete data_;
    delete dir_;
  }

  // Compares the query with all rows. The square root is left out because it does not change the
  // order, and only the first kK entries get sorted; equal distances fall back to the lower row
  // number.
  static std::set<std::string> exact_neighbours(std::size_t q) {
    std::vector<std::pair<float, std::size_t>> scored;
    const float* query = data_->queries.data() + q * kDim;
    for (std::size_t i = 0; i < kRows; ++i) {
      const float* row = data_->rows.data() + i * kDim;
      float d = 0;
      for (int j = 0; j < kDim; ++j) d += (row[j] - query[j]) * (row[j] - query[j]);
      scored.emplace_back(d, i);
    }
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
    std::set<std::string> out;
    for (std::size_t i = 0; i < kK; ++i) out.insert(std::to_string(scored[i].second));
    return out;
  }

  // The query is taken by value, so the caller's settings can be reused. Its vector and limit are
  // overwritten here, which is why callers pass an empty vector.
  static std::set<std::string> search(const Table& table, std::size_t q, VectorQuery query) {
    query.vector.assign(data_->queries.begin() + static_cast<long>(q * kDim),
                        data_->queries.begin() + static_cast<long>((q + 1) * kDim));
    query.limit = kK;
    auto ids = vector::testing::strings_of(collect(table.vector_search(query)), "id");
    return {ids.begin(), ids.end()};
  }

  // The share of the 50 * 10 = 500 true neighbours that were found, so 0.99 needs at least 495 of
  // them and 0.95 at least 475.
  static double recall(const Table& table, const VectorQuery& query) {
    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      for (const auto& id : search(table, q, query)) found += (*truth_)[q].count(id);
    }
    return static_cast<double>(found) / static_cast<double>(kQueries * kK);
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline Data* data_ = nullptr;
  static inline Store* store_ = nullptr;
  static inline std::vector<std::set<std::string>>* truth_ = nullptr;
};

TEST_F(RecallTest, ScalarQuantizationKeepsRecallAbove99Percent) {
  auto table = expect_ok(store_->open_table("t"));
  // Both tests index the same column of the shared table, so each builds the index it measures and
  // does not rely on the order in which they run.
  expect_ok(table.create_index("vector", ip(IndexKind::kIvfSq)));
  // The build chose the partition count, so it is read back. Probing all of them leaves
  // quantization as the only source of loss; the default probe count is reported but has no
  // threshold.
  const auto partitions = expect_ok(table.index_info("vector"))->num_partitions;
  const double full = recall(table, vq({}, kK, partitions));
  const double fallback = recall(table, vq({}, kK));
  RecordProperty("ivf_sq_recall_all_partitions", std::to_string(full));
  RecordProperty("ivf_sq_recall_default_nprobes", std::to_string(fallback));
  std::printf("IVF_SQ recall@10: %.4f probing all %u partitions, %.4f with default nprobes\n", full,
              partitions, fallback);
  EXPECT_GE(full, 0.99);
}

TEST_F(RecallTest, ProductQuantizationWithRefineKeepsRecallAbove95Percent) {
  auto table = expect_ok(store_->open_table("t"));
  expect_ok(table.create_index("vector", ip(IndexKind::kIvfPq, 32)));
  const auto partitions = expect_ok(table.index_info("vector"))->num_partitions;
  // The final 10 turns on refining. Only this figure, with all partitions probed, is held to a
  // limit; the other two are printed to show what fewer probes or no refining cost.
  const double full = recall(table, vq({}, kK, partitions, 10));
  const double fallback = recall(table, vq({}, kK, std::nullopt, 10));
  const double unrefined = recall(table, vq({}, kK, partitions));
  std::printf("IVF_PQ recall@10 (refine 10): %.4f probing all %u partitions, %.4f with default "
              "nprobes; %.4f all partitions without refine\n",
              full, partitions, fallback, unrefined);
  EXPECT_GE(full, 0.95);
}

}  // namespace
}  // namespace zarvo::vector::store
