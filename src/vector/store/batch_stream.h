// A stream of result batches of at most kMaxBatchRows rows each, read one at
// a time so a whole-table query need not sit in memory at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "vector/store/record_batch.h"

namespace zarvo::vector::store {

inline constexpr std::size_t kMaxBatchRows = 1024;

class BatchStream {
 public:
  virtual ~BatchStream() = default;
  // The next batch, or nothing at the end. An error ends the stream.
  virtual Result<std::optional<RecordBatch>> next() = 0;
};

// A stream over batches already in memory.
std::unique_ptr<BatchStream> stream_of(std::vector<RecordBatch> batches);

// Reads the stream to its end.
Result<std::vector<RecordBatch>> collect_batches(BatchStream& stream);

}  // namespace zarvo::vector::store
