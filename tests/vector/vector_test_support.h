// Shared helpers of the vector tests: a scratch folder per test, small
// schemas and batches, seeded vectors, and reading query results back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/files.h"
#include "vector/store/batch_stream.h"
#include "vector/store/record_batch.h"
#include "vector/store/store.h"
#include "vector/store/table.h"

namespace zarvo::vector::testing {

using ::zarvo::testing::eventually;

using ScratchDir = ::zarvo::testing::TempDir;

// Unwraps a result or ends the run. The message is streamed only when the check fails, so error()
// is not called on a success.
template <typename T>
T expect_ok(Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  // There is no value to return at this point, and ASSERT macros need a void function. Aborting
  // stops the whole test program, not just the current test.
  if (!result) std::abort();
  // Moves the value out, so move-only types such as the stream pointer in collect work too.
  return std::move(*result);
}

// A failure is fatal only within this helper: it returns, and the calling test carries on unless
// it checks for itself.
inline void expect_ok(const Status& status) {
  ASSERT_TRUE(status.has_value()) << status.error().message();
}

// (id text, vector) rows: the simplest table the engine tests use.
inline store::SchemaRef id_vector_schema(int dim) {
  return std::make_shared<const store::Schema>(std::vector<store::Field>{
      store::Field::utf8("id", false), store::Field::float32_list("vector", dim, false)});
}

// Expects the vectors flattened row after row, so 3 ids at dimension 4 need 12 floats.
inline store::RecordBatch id_vector_batch(const store::SchemaRef& schema,
                                          const std::vector<std::string>& ids,
                                          const std::vector<float>& values) {
  store::Utf8Column id_column(ids.begin(), ids.end());
  // The width comes from the schema's second field, which keeps the column and the schema in
  // agreement. The columns are then passed in schema order, id first.
  store::Float32ListColumn vectors{.list_size = schema->field(1).list_size, .values = values, .validity = {}};
  return expect_ok(store::RecordBatch::make(schema, {std::move(id_column), std::move(vectors)}));
}

// Returns one flat array, as id_vector_batch expects: 256 rows of dimension 32 make 8192 floats.
// The same seed repeats the same values with a given standard library.
inline std::vector<float> random_vectors(std::size_t n, int dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * static_cast<std::size_t>(dim));
  for (float& v : out) v = normal(rng);
  return out;
}

// Queries and index parameters spelled out (designated initializers that skip
// members warn under -Wextra).
inline store::VectorQuery vq(std::vector<float> v, std::size_t limit,
                             std::optional<std::uint32_t> nprobes = std::nullopt,
                             std::optional<std::uint32_t> refine = std::nullopt,
                             std::optional<std::string> filter = std::nullopt,
                             store::DistanceType distance = store::DistanceType::kL2) {
  store::VectorQuery q;
  q.vector = std::move(v);
  q.limit = limit;
  q.nprobes = nprobes;
  q.refine_factor = refine;
  q.filter = std::move(filter);
  q.distance = distance;
  return q;
}

inline store::IndexParams ip(store::IndexKind kind, std::uint32_t sub_vectors = 32,
                             std::optional<std::uint32_t> partitions = std::nullopt) {
  store::IndexParams p;
  p.kind = kind;
  p.num_sub_vectors = sub_vectors;
  p.num_partitions = partitions;
  return p;
}

// The stream lives only inside this call and is drained into the returned batches. An error while
// opening or reading it aborts through expect_ok.
inline std::vector<store::RecordBatch> collect(Result<std::unique_ptr<store::BatchStream>> stream) {
  auto s = expect_ok(std::move(stream));
  return expect_ok(store::collect_batches(*s));
}

// The values of a text column over all batches.
inline std::vector<std::string> strings_of(const std::vector<store::RecordBatch>& batches,
                                           const std::string& column) {
  std::vector<std::string> out;
  for (const auto& batch : batches) {
    const auto* c = batch.utf8(column);
    EXPECT_NE(c, nullptr) << column;
    // A missing column is recorded as a failure and its batch skipped, so the remaining batches
    // are still read.
    if (!c) continue;
    // A null becomes the text "<null>" instead of being dropped, so the output keeps one entry per
    // row.
    for (const auto& v : *c) out.push_back(v.value_or("<null>"));
  }
  return out;
}

}  // namespace zarvo::vector::testing
