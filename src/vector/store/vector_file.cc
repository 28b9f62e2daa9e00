#include "vector/store/vector_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process/unique_fd.h"

namespace zarvo::vector::store {
namespace {

static_assert(std::endian::native == std::endian::little,
              "vector records are stored little-endian and read in place");

// Mappings are made at least this large and twice what is asked for, so a
// table that keeps growing is remapped only now and then.
constexpr std::size_t kMinMapBytes = std::size_t{64} << 20;

// Mappings VectorFileMap::shared keeps for later stores.
constexpr std::size_t kSharedMaps = 16;

struct SharedMap {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<const VectorFileMap> map;
  std::uint64_t used = 0;
};

struct SharedMaps {
  std::mutex mu;
  std::vector<SharedMap> maps;  // guarded by mu
  std::uint64_t uses = 0;       // guarded by mu
};

SharedMaps& shared_maps() {
  // Never destroyed: a store still open at exit keeps its own references.
  static SharedMaps* maps = new SharedMaps();
  return *maps;
}

// True while `entry`'s file is still the one at its path.
bool still_there(const SharedMap& entry) {
  struct stat st {};
  return ::stat(entry.path.c_str(), &st) == 0 && st.st_dev == entry.device && st.st_ino == entry.inode;
}

Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return make_errorf(ErrorKind::kIo, "cannot {} vector file {}: {}", what, path.string(),
                     std::generic_category().message(err))
      .error();
}

}  // namespace

Result<std::shared_ptr<const VectorFileMap>> VectorFileMap::open(const std::filesystem::path& path,
                                                                 std::size_t min_bytes) {
  platform::process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return make_errorf(ErrorKind::kNotFound, "vector file {} is gone", path.string());
  }
  if (!fd) return std::unexpected(io_error("open", path, errno));
  // Reading a mapped page past the end of the file kills the process: a file
  // cut short (by hand, or a disk gone bad) is refused instead.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("inspect", path, errno));
  if (static_cast<std::size_t>(st.st_size) < min_bytes) {
    return make_errorf(ErrorKind::kDatabase,
                       "vector file {} holds {} bytes, fewer than its {} committed bytes",
                       path.string(), st.st_size, min_bytes);
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = std::max(kMinMapBytes, min_bytes * 2);
  bytes = (bytes + page - 1) / page * page;
  void* data = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(io_error("map", path, errno));
  return std::shared_ptr<const VectorFileMap>(
      new VectorFileMap(static_cast<const std::uint8_t*>(data), bytes));
}

Result<std::shared_ptr<const VectorFileMap>> VectorFileMap::shared(const std::filesystem::path& path,
                                                                   std::size_t min_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return make_errorf(ErrorKind::kNotFound, "vector file {} is gone", path.string());
    return std::unexpected(io_error("inspect", path, errno));
  }
  SharedMaps& shared = shared_maps();
  const std::string key = path.string();
  if (static_cast<std::size_t>(st.st_size) >= min_bytes) {
    std::lock_guard lock(shared.mu);
    for (SharedMap& entry : shared.maps) {
      if (entry.path == key && entry.device == st.st_dev && entry.inode == st.st_ino &&
          entry.map->mapped_bytes() >= min_bytes) {
        entry.used = ++shared.uses;
        return entry.map;
      }
    }
  }
  // open() checks the file's length against min_bytes again.
  ZARVO_ASSIGN_OR_RETURN(auto map, open(path, min_bytes));
  std::vector<std::shared_ptr<const VectorFileMap>> dropped;  // unmapped outside the lock
  std::lock_guard lock(shared.mu);
  std::erase_if(shared.maps, [&](SharedMap& entry) {
    if (entry.path != key && still_there(entry)) return false;
    dropped.push_back(std::move(entry.map));
    return true;
  });
  if (shared.maps.size() >= kSharedMaps) {
    auto oldest = std::min_element(shared.maps.begin(), shared.maps.end(),
                                   [](const SharedMap& a, const SharedMap& b) { return a.used < b.used; });
    dropped.push_back(std::move(oldest->map));
    shared.maps.erase(oldest);
  }
  shared.maps.push_back(SharedMap{key, st.st_dev, st.st_ino, map, ++shared.uses});
  return map;
}

VectorFileMap::~VectorFileMap() { ::munmap(const_cast<std::uint8_t*>(data_), bytes_); }

VectorRecords::VectorRecords(std::shared_ptr<const VectorFileMap> map, std::int32_t dim,
                             std::size_t count)
    : map_(std::move(map)),
      base_(map_ ? map_->data() : nullptr),
      stride_(vector_record_bytes(dim)),
      dim_(dim),
      count_(count) {}

std::size_t VectorRecords::lower_bound(std::int64_t rid, std::size_t from) const {
  std::size_t lo = std::min(from, count_), hi = count_;
  if (lo == hi) return lo;
  const std::int64_t first = this->rid(lo);
  if (first >= rid) return lo;
  // Ids are unique, ascending and dense apart from deletions, so the record
  // sits at most (rid - first) records further on: look there first. Each
  // probe of a binary search lands on another page.
  const auto gap = static_cast<std::uint64_t>(rid - first);
  if (gap < hi - lo) {
    const std::size_t guess = lo + static_cast<std::size_t>(gap);
    const std::int64_t at = this->rid(guess);
    if (at == rid) return guess;
    if (at > rid) hi = guess;
    if (at < rid) lo = guess + 1;  // cannot happen with unique ascending ids
  }
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (this->rid(mid) < rid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const float* VectorRecords::find(std::int64_t rid) const {
  const std::size_t i = lower_bound(rid);
  return i < count_ && this->rid(i) == rid ? vector(i) : nullptr;
}

Status write_vector_records(const std::filesystem::path& path, std::int32_t dim,
                            std::size_t first, std::span<const std::int64_t> rids,
                            std::span<const float> vectors) {
  const std::size_t stride = vector_record_bytes(dim);
  const std::size_t vector_bytes = stride - sizeof(std::int64_t);
  if (vectors.size() != rids.size() * static_cast<std::size_t>(dim)) {
    return make_error("vector records and ids differ in number", ErrorKind::kInternal);
  }
  platform::process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error("open", path, errno));
  // Written straight from the caller's arrays (id, vector, id, ...), about a
  // MiB per call: the kernel's copy into the page cache is the only one.
  const std::size_t per_chunk = std::clamp<std::size_t>((std::size_t{1} << 20) / stride, 1, IOV_MAX / 2);
  std::vector<iovec> pieces;
  pieces.reserve(2 * std::min(per_chunk, rids.size()));
  for (std::size_t at = 0; at < rids.size(); at += per_chunk) {
    const std::size_t n = std::min(per_chunk, rids.size() - at);
    pieces.clear();
    for (std::size_t i = 0; i < n; ++i) {
      pieces.push_back({const_cast<std::int64_t*>(&rids[at + i]), sizeof(std::int64_t)});
      pieces.push_back({const_cast<float*>(vectors.data() + (at + i) * static_cast<std::size_t>(dim)),
                        vector_bytes});
    }
    const off_t start = static_cast<off_t>((first + at) * stride);
    off_t offset = start;
    for (std::size_t next = 0; next < pieces.size();) {
      const ssize_t wrote = ::pwritev(fd.get(), pieces.data() + next,
                                      static_cast<int>(pieces.size() - next), offset);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error("write", path, errno));
      }
      offset += wrote;
      // Step over what a short write took, splitting a piece written in part.
      for (auto left = static_cast<std::size_t>(wrote); left > 0;) {
        iovec& piece = pieces[next];
        const std::size_t took = std::min(left, piece.iov_len);
        piece.iov_base = static_cast<char*>(piece.iov_base) + took;
        piece.iov_len -= took;
        left -= took;
        if (piece.iov_len == 0) ++next;
      }
      while (next < pieces.size() && pieces[next].iov_len == 0) ++next;
    }
    // Start writing this piece to disk while the next is copied, so the
    // sync below waits for less. Only a hint: the sync is what counts.
    ::sync_file_range(fd.get(), start, offset - start, SYNC_FILE_RANGE_WRITE);
  }
  if (::fdatasync(fd.get()) != 0) return std::unexpected(io_error("sync", path, errno));
  return ok();
}

}  // namespace zarvo::vector::store
