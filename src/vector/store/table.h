// One table of a vector store: typed rows in SQLite with vectors in mapped
// files beside it (see vector_file.h), appends and deletes,
// filtered scans, and nearest-neighbour queries served by the table's FAISS
// index (when one is built) merged with an exact scan of newer rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "vector/store/batch_stream.h"
#include "vector/store/index_params.h"
#include "vector/store/record_batch.h"
#include "vector/store/schema.h"

namespace zarvo::concurrency {
class ThreadPool;
}

namespace zarvo::vector::store {

struct StoreState;

inline constexpr std::uint32_t kDefaultNprobes = 20;
inline constexpr std::string_view kDistanceColumn = "_distance";

struct VectorQuery {
  std::vector<float> vector;
  // The list column searched; empty means the table's only list column.
  std::string column;
  std::size_t limit = 10;
  // Partitions probed (default kDefaultNprobes, at most all of them).
  std::optional<std::uint32_t> nprobes;
  // Re-rank limit * refine_factor index candidates by exact distance.
  std::optional<std::uint32_t> refine_factor;
  DistanceType distance = DistanceType::kL2;
  std::optional<std::string> filter;
  // Exact scans (no index, filtered rows, rows newer than the index) score
  // on this pool's workers as well as the calling thread; without one, the
  // calling thread scores alone.
  concurrency::ThreadPool* pool = nullptr;
};

class Table {
 public:
  Table(std::shared_ptr<StoreState> state, std::int64_t id, std::string name, SchemaRef schema);

  const std::string& name() const { return name_; }
  const SchemaRef& schema() const { return schema_; }

  Result<std::uint64_t> count_rows(const std::optional<std::string>& filter = std::nullopt) const;

  // Appends every row of `batch`, whose schema must equal the table's.
  Status add(const RecordBatch& batch);
  // Deletes the rows matching `filter`; the number deleted.
  Result<std::uint64_t> delete_rows(std::string_view filter);

  // Every row (matching `filter`), in insertion order.
  Result<std::unique_ptr<BatchStream>> query(const std::optional<std::string>& filter) const;
  // The nearest rows, all columns plus `_distance` (float32), ascending.
  Result<std::unique_ptr<BatchStream>> vector_search(const VectorQuery& query) const;

  // Trains an index on the rows present and replaces any earlier index on
  // `column`. Rows added later are found by exact scan until the next build.
  Status create_index(std::string_view column, const IndexParams& params);
  Result<std::optional<IndexInfo>> index_info(std::string_view column) const;

  // Indexes the scalar column `column` (as a database index kept in step with
  // every write), so filters on it read only the matching rows instead of
  // the whole table. Does nothing when the index exists already.
  Status create_scalar_index(std::string_view column);

 private:
  Result<std::size_t> vector_column(std::string_view name) const;
  Result<std::unique_ptr<BatchStream>> search_snapshot(const VectorQuery& query) const;

  std::shared_ptr<StoreState> state_;
  std::int64_t id_;
  std::string name_;
  SchemaRef schema_;
};

}  // namespace zarvo::vector::store
