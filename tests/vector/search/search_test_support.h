// Helpers of the search tests: tables of any layout written straight into a
// scratch store, and embedding rows with simple unit vectors.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vector/embedding_rows.h"
#include "vector/store/store.h"
#include "vector/vector_test_support.h"

namespace zarvo::vector::testing {

// Creates `name` with `schema` in the store at `dir` and appends `columns`.
inline void write_table(const std::filesystem::path& dir, const std::string& name,
                        std::vector<store::Field> fields, std::vector<store::Column> columns) {
  auto store = expect_ok(store::Store::open(dir));
  auto schema = std::make_shared<const store::Schema>(std::move(fields));
  auto table = expect_ok(store->create_table(name, *schema));
  expect_ok(table.add(expect_ok(store::RecordBatch::make(schema, std::move(columns)))));
}

// The unit vector along `axis` of a `dim`-long space.
inline std::vector<float> axis(int dim, int axis_index, float scale = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
  v[static_cast<std::size_t>(axis_index)] = scale;
  return v;
}

inline VectorData row(std::string text, double start, std::vector<float> vector) {
  VectorData r;
  r.text = std::move(text);
  r.start_time = start;
  r.vector = std::move(vector);
  return r;
}

}  // namespace zarvo::vector::testing
