// Where a table's vectors live: one file per table and vector column, in the
// store's "vectors" folder, of fixed-width records (the row id as a little-endian
// int64, then the vector's floats) in row-id order, so a scan maps the file
// and scores the records in place instead of decoding rows out of SQLite.
//
// SQLite stays the record of everything else and of how much of each file
// counts: the catalogue holds each file's name and committed record count,
// a row's vector cell holds an empty blob (NULL when the vector is null), and
// deleted rows are listed until their records are compacted away. Records are
// written, and synced, before the transaction that counts them commits; bytes
// past the committed count (a killed or rolled-back append) are never read and
// are overwritten by the next append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zarvo::vector::store {

inline constexpr std::string_view kVectorFileExtension = ".vec";

inline std::size_t vector_record_bytes(std::int32_t dim) {
  return sizeof(std::int64_t) + static_cast<std::size_t>(dim) * sizeof(float);
}

// A read-only shared mapping of a vector file. The mapping may reach past the
// file's end (room for later appends, which it then shows without a remap);
// only records a snapshot counts are ever read, and those lie inside the file.
class VectorFileMap {
 public:
  // Maps at least `min_bytes` of `path`. kNotFound when the file is gone
  // (replaced by a compaction that committed after the caller's snapshot).
  static Result<std::shared_ptr<const VectorFileMap>> open(const std::filesystem::path& path,
                                                           std::size_t min_bytes);
  // The same, sharing one mapping among every store of the process that
  // reads the file. A fresh mapping costs its first scan a page fault per few
  // pages (milliseconds for a large table), and each search opens a store of
  // its own. A few recent mappings are kept; one whose file is gone or was
  // replaced at the same path is dropped, so it pins neither stale data nor
  // the disk space of a deleted file for long.
  static Result<std::shared_ptr<const VectorFileMap>> shared(const std::filesystem::path& path,
                                                             std::size_t min_bytes);
  ~VectorFileMap();
  VectorFileMap(const VectorFileMap&) = delete;
  VectorFileMap& operator=(const VectorFileMap&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t mapped_bytes() const { return bytes_; }

 private:
  VectorFileMap(const std::uint8_t* data, std::size_t bytes) : data_(data), bytes_(bytes) {}
  const std::uint8_t* data_;
  std::size_t bytes_;
};

// The first `count` records of a mapped vector file.
class VectorRecords {
 public:
  VectorRecords() = default;
  VectorRecords(std::shared_ptr<const VectorFileMap> map, std::int32_t dim, std::size_t count);

  std::size_t size() const { return count_; }
  std::int32_t dim() const { return dim_; }
  std::int64_t rid(std::size_t i) const {
    // Records are 8 + 4*dim bytes: the id is 8-aligned only for even dims.
    std::int64_t out;
    std::memcpy(&out, base_ + i * stride_, sizeof out);
    return out;
  }
  const float* vector(std::size_t i) const {
    return reinterpret_cast<const float*>(base_ + i * stride_ + sizeof(std::int64_t));
  }
  // The first record at or after `from` whose rid is >= `rid`.
  std::size_t lower_bound(std::int64_t rid, std::size_t from = 0) const;
  // The vector of `rid`, or null when no record holds it.
  const float* find(std::int64_t rid) const;

 private:
  std::shared_ptr<const VectorFileMap> map_;
  const std::uint8_t* base_ = nullptr;
  std::size_t stride_ = 0;
  std::int32_t dim_ = 0;
  std::size_t count_ = 0;
};

// Writes records for `rids` (vectors laid end to end, `dim` floats each)
// starting at record `first`, and syncs them to disk, so that a commit
// counting them never outlives its vectors. Creates the file when missing.
Status write_vector_records(const std::filesystem::path& path, std::int32_t dim,
                            std::size_t first, std::span<const std::int64_t> rids,
                            std::span<const float> vectors);

}  // namespace zarvo::vector::store
