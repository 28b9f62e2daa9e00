/*
 * Supplies a stream that hands out batches already in memory, front to back, and the loop that
 * drains a stream into a vector.
 */
#include "vector/store/batch_stream.h"

#include <deque>

namespace zarvo::vector::store {
namespace {

class MemoryStream final : public BatchStream {
 public:
  explicit MemoryStream(std::vector<RecordBatch> batches)
      : batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())) {}

  Result<std::optional<RecordBatch>> next() override {
    // Calls after the end keep answering nothing.
    if (batches_.empty()) return std::optional<RecordBatch>();
    RecordBatch batch = std::move(batches_.front());
    // Each batch leaves the stream as it is handed out, so its memory belongs to the reader alone.
    batches_.pop_front();
    return std::optional<RecordBatch>(std::move(batch));
  }

 private:
  std::deque<RecordBatch> batches_;
};

}  // namespace

std::unique_ptr<BatchStream> stream_of(std::vector<RecordBatch> batches) {
  return std::make_unique<MemoryStream>(std::move(batches));
}

Result<std::vector<RecordBatch>> collect_batches(BatchStream& stream) {
  std::vector<RecordBatch> out;
  while (true) {
    // An error drops the batches collected so far.
    ZARVO_ASSIGN_OR_RETURN(auto batch, stream.next());
    if (!batch) return out;
    out.push_back(std::move(*batch));
  }
}

}  // namespace zarvo::vector::store
