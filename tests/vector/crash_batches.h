// The batches the crash tests' child appends or deletes, shared with the
// tests that check what survived: batch k holds kBatchRows rows with ids
// "b<k>_<i>" and vectors derived from k and i, so any row read back can be
// checked value by value.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "vector/store/record_batch.h"

namespace zarvo::vector::testing::crash {

inline constexpr int kBatches = 4000;
inline constexpr int kBatchRows = 200;
inline constexpr int kDim = 8;

inline std::string row_id(int batch, int row) {
  return "b" + std::to_string(batch) + "_" + std::to_string(row);
}

inline std::vector<float> row_vector(int batch, int row) {
  std::vector<float> v(kDim);
  for (int j = 0; j < kDim; ++j) v[j] = static_cast<float>(batch) + 0.001f * static_cast<float>(row) + 0.1f * static_cast<float>(j);
  return v;
}

// Rows of (id, vector) tables of kDim floats.
inline Result<store::RecordBatch> batch(const store::SchemaRef& schema, int k) {
  store::Utf8Column ids;
  store::Float32ListColumn vectors{.list_size = kDim, .values = {}, .validity = {}};
  for (int i = 0; i < kBatchRows; ++i) {
    ids.push_back(row_id(k, i));
    const auto v = row_vector(k, i);
    vectors.values.insert(vectors.values.end(), v.begin(), v.end());
  }
  return store::RecordBatch::make(schema, {std::move(ids), std::move(vectors)});
}

// Matches the rows of batch k and no other.
inline std::string batch_filter(int k) {
  return "id >= 'b" + std::to_string(k) + "_' AND id < 'b" + std::to_string(k) + "_~'";
}

}  // namespace zarvo::vector::testing::crash
