// FAISS IVF indexes of the store: training on a table's vectors, crash-safe
// writing to the store's index folder, and loading through a small
// process-wide cache (index files never change once written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "vector/store/index_params.h"

namespace faiss {
struct Index;
}

namespace zarvo::vector::store {

// Trains an index of `params` on `vectors` (rows of `dim` floats) and adds
// them under `ids`. FAISS failures come back as errors.
Result<std::shared_ptr<const faiss::Index>> train_index(const IndexParams& params, int dim,
                                                        std::uint32_t num_partitions,
                                                        std::span<const float> vectors,
                                                        std::span<const std::int64_t> ids);

// Writes `index` to a temporary sibling of `target`, syncs and renames it.
Status write_index_file(const faiss::Index& index, const std::filesystem::path& target);

// The index stored at `path`, loaded once per process while it stays cached.
Result<std::shared_ptr<const faiss::Index>> load_index_file(const std::filesystem::path& path);

// Puts a freshly built index in the cache under the path it was written to.
void remember_index_file(const std::filesystem::path& path,
                         std::shared_ptr<const faiss::Index> index);

// Nearest `k` neighbours of `query` among the ids `allowed` admits (all when
// null), probing `nprobe` partitions. Distances as FAISS reports them.
struct IndexHit {
  float raw_distance;
  std::int64_t id;
};
Result<std::vector<IndexHit>> search_index(const faiss::Index& index, std::span<const float> query,
                                           std::size_t k, std::uint32_t nprobe,
                                           const std::vector<std::int64_t>* allowed);

std::uint32_t index_partition_count(const faiss::Index& index);

}  // namespace zarvo::vector::store
