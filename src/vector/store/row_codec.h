// How table values sit in SQLite: text as TEXT, both float types as REAL and
// a float list as a little-endian f32 BLOB; and the builder that turns rows
// read back into record batches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "db/sqlite/statement.h"
#include "db/sqlite/value.h"
#include "vector/store/record_batch.h"

namespace zarvo::vector::store {

db::sqlite::Blob encode_vector(std::span<const float> values);
// Fails unless the blob holds exactly `size` floats.
Result<std::vector<float>> decode_vector(const db::sqlite::Blob& blob, std::int32_t size);

// Binds row `row` of `batch`, column i to parameter first_param + i; a
// vector cell gets the empty marker (or NULL), its floats live elsewhere.
Status bind_batch_row(db::sqlite::Statement& stmt, const RecordBatch& batch, std::size_t row,
                      int first_param);

// Collects rows whose values come in schema order.
class BatchBuilder {
 public:
  explicit BatchBuilder(SchemaRef schema);

  std::size_t num_rows() const { return rows_; }
  // values[i] is field i of `schema`.
  Status append(std::span<const db::sqlite::Value> values);
  // The rows so far as one batch; the builder starts empty again.
  Result<RecordBatch> finish();

 private:
  void reset();

  SchemaRef schema_;
  std::vector<Column> columns_;
  std::size_t rows_ = 0;
};

}  // namespace zarvo::vector::store
