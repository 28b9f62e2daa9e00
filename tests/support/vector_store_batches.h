// Reading back what the vector store holds, for tests that check stored rows.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vector/store/batch_stream.h"
#include "vector/store/store.h"

namespace zarvo::testing {

// Every batch of `table` in the store at `lancedb`, in stored order. A
// missing store or table holds none; a failing read fails the calling test.
inline std::vector<vector::store::RecordBatch> stored_batches(const std::filesystem::path& lancedb,
                                                              std::string_view table) {
  auto store = vector::store::Store::open(lancedb);
  if (!store) return {};
  auto opened = (*store)->open_table(table);
  if (!opened) return {};
  auto stream = opened->query(std::nullopt);
  EXPECT_TRUE(stream) << stream.error().message();
  if (!stream) return {};
  auto batches = vector::store::collect_batches(**stream);
  EXPECT_TRUE(batches) << batches.error().message();
  if (!batches) return {};
  return std::move(*batches);
}

}  // namespace zarvo::testing
