/*
 * Measures how fast the storage under a path reads by writing a scratch file there, reading it
 * back in blocks and timing small reads spread across it. run_benchmark does the work for both
 * public entry points and depends on its order: write, flush and uncache, rewind, read, probe. One
 * entry point runs it on the caller's thread; the other uses a detached thread and waits on a
 * future. Both sides of the timed run share an abandoned flag, polled between blocks and probes.
 */
#include "storage/storage_benchmark.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <new>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "storage/file_io.h"

namespace zarvo::storage {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLogTarget = "app_lib::storage::proxy_policy";

// The benchmark's scratch file: removed when this object goes, whatever the
// outcome, so an abandoned run leaves nothing behind.
class BenchmarkFile {
 public:
  static Result<std::unique_ptr<BenchmarkFile>> create_in(const fs::path& dir) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 rng(seed());
    // The array holds 62 characters plus a terminating NUL, so sizeof is 63 and the largest valid
    // index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    // Starting at EEXIST lets the loop begin; after that a name collision earns another try, up to
    // 64, and a different error ends the loop at once.
    int last_errno = EEXIST;
    for (int attempt = 0; attempt < 64 && last_errno == EEXIST; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
      fs::path path = dir / name;
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return std::unique_ptr<BenchmarkFile>(new BenchmarkFile(fd, std::move(path)));
      last_errno = errno;
    }
    return std::unexpected(os_error(last_errno));
  }
  ~BenchmarkFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  BenchmarkFile(const BenchmarkFile&) = delete;
  BenchmarkFile& operator=(const BenchmarkFile&) = delete;
  int fd() const { return fd_; }

 private:
  BenchmarkFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

uint64_t limit_ms(std::chrono::nanoseconds limit) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// A write may take part of the block, so the loop resumes at the first unwritten byte: after 4096
// bytes of a 1 MiB block, the next call starts at offset 4096.
Status write_block(int fd, const std::vector<char>& block) {
  size_t done = 0;
  while (done < block.size()) {
    ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

// May return fewer bytes than asked; 0 means end of file, and a negative result leaves errno set
// for the caller.
ssize_t read_some(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

Status seek_to_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  return ok();
}

// Pushes the written data to the device and drops it from the page cache so
// the reads below measure the device, not memory.
Status flush_and_uncache(int fd) {
  // The sync has to come first, because the advice to drop cached pages does not discard pages
  // still waiting to be written.
  if (::fdatasync(fd) != 0) return std::unexpected(os_error(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return ok();
}

Result<StorageBenchmark> run_benchmark(const fs::path& path, const BenchmarkLimits& limits,
                                       const std::atomic<bool>& abandoned) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return make_errorf(ErrorKind::kNotFound, "Path does not exist: {}", path.string());
  }
  const Clock::time_point start = Clock::now();
  fs::path dir = fs::is_regular_file(path, ec) ? path.parent_path() : path;
  // A bare file name such as "clip.mp4" has an empty parent path, which stands for the current
  // directory.
  if (dir.empty()) dir = ".";

  auto file = BenchmarkFile::create_in(dir);
  if (!file) {
    ZARVO_WARN(kLogTarget, "Failed to create temp file in {}: {}", dir.string(),
               file.error().message());
    return incomplete_benchmark(0, 0);
  }
  const int fd = (*file)->fd();

  std::vector<char> block(kBenchmarkBlockBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 256);
  for (int i = 0; i < kBenchmarkBlocks; ++i) {
    if (abandoned) return incomplete_benchmark(0, 0);
    if (auto written = write_block(fd, block); !written) {
      ZARVO_WARN(kLogTarget, "Failed to write test data: {}", written.error().message());
      return incomplete_benchmark(0, 0);
    }
  }
  ZARVO_TRY(flush_and_uncache(fd));
  ZARVO_TRY(seek_to_start(fd));

  uint64_t bytes_read = 0;
  const Clock::time_point read_start = Clock::now();
  for (;;) {
    if (abandoned) return incomplete_benchmark(bytes_read, 0);
    ssize_t n = read_some(fd, block.data(), block.size());
    if (n < 0) {
      ZARVO_WARN(kLogTarget, "Read error during benchmark: {}", os_error(errno).message());
      // A read error ends this phase but not the benchmark: the speed and the probes use the bytes
      // read so far.
      break;
    }
    if (n == 0) break;
    bytes_read += static_cast<uint64_t>(n);
    // The limit is checked after a read returns, so one slow read can overrun it; end of file
    // leaves the loop before this check.
    if (Clock::now() - read_start > limits.sequential_read) {
      ZARVO_WARN(kLogTarget, "Storage benchmark timed out");
      return incomplete_benchmark(bytes_read, limit_ms(limits.sequential_read));
    }
  }
  const double read_seconds = std::chrono::duration<double>(Clock::now() - read_start).count();
  // Example: 20971520 bytes in 0.5 seconds is 20 MiB / 0.5 = 40. The guard avoids dividing by a
  // zero interval.
  const double read_speed =
      read_seconds > 0.0 ? static_cast<double>(bytes_read) / 1048576.0 / read_seconds : 0.0;

  ZARVO_TRY(seek_to_start(fd));
  std::vector<uint64_t> offsets;
  if (bytes_read > 0) {
    // Offsets are evenly spaced: with 20971520 bytes read and 10 probes they are 0, 2097152 and so
    // on to 18874368. Multiplying before dividing keeps the rounding loss below one byte per
    // offset.
    for (uint64_t i = 0; i < kLatencyProbes; ++i) offsets.push_back(bytes_read * i / kLatencyProbes);
  } else {
    // One probe at offset 0 keeps the list non-empty, so the mean below has a non-zero divisor.
    offsets.push_back(0);
  }
  double probe_ms = 0.0;
  for (uint64_t offset : offsets) {
    if (abandoned) return incomplete_benchmark(bytes_read, 0);
    const Clock::time_point probe_start = Clock::now();
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      ZARVO_WARN(kLogTarget, "Seek error during benchmark: {}", os_error(errno).message());
      continue;
    }
    std::vector<char> probe(kLatencyProbeBytes, 0);
    // Only the time of the read is measured; a short or failed read still
    // took that long.
    (void)read_some(fd, probe.data(), probe.size());
    probe_ms += std::chrono::duration<double, std::milli>(Clock::now() - probe_start).count();
  }

  StorageBenchmark result;
  result.read_speed_mbps = read_speed;
  result.avg_latency_ms = probe_ms / static_cast<double>(offsets.size());
  result.bytes_read = bytes_read;
  result.duration_ms = elapsed_ms(start);
  result.incomplete = false;
  return result;
}

}  // namespace

StorageBenchmark incomplete_benchmark(uint64_t bytes_read, uint64_t duration_ms) {
  StorageBenchmark b;
  b.read_speed_mbps = 0.0;
  b.avg_latency_ms = std::numeric_limits<double>::max();
  b.bytes_read = bytes_read;
  b.duration_ms = duration_ms;
  b.incomplete = true;
  return b;
}

Result<StorageBenchmark> benchmark_storage(const fs::path& path, const BenchmarkLimits& limits) {
  std::atomic<bool> never_abandoned{false};
  return run_benchmark(path, limits, never_abandoned);
}

Result<StorageBenchmark> benchmark_storage_with_timeout(const fs::path& path,
                                                        const BenchmarkLimits& limits) {
  // The run owns its state so that it can outlive an abandoning caller; it
  // notices the flag between blocks and removes its file on the way out.
  struct Run {
    std::atomic<bool> abandoned{false};
    std::promise<Result<StorageBenchmark>> done;
  };
  auto run = std::make_shared<Run>();
  std::future<Result<StorageBenchmark>> outcome = run->done.get_future();
  // The path and limits are captured by copy, since the caller's references may be gone while a
  // detached run is still working.
  std::thread([run, path, limits] {
    // An allocation that fails here (under an address-space limit) reaches
    // the caller as its own failure, not the process's end.
    try {
      // The scratch file is destroyed when run_benchmark returns, so it is already closed and
      // unlinked when the caller sees a result.
      run->done.set_value(run_benchmark(path, limits, run->abandoned));
    } catch (const std::bad_alloc&) {
      // outcome.get() rethrows this in the waiting caller.
      run->done.set_exception(std::current_exception());
    }
  }).detach();

  if (outcome.wait_for(limits.whole) == std::future_status::ready) return outcome.get();
  // Setting the flag does not interrupt a system call in progress; the run stops at its next
  // check, and its late result goes to a promise nobody reads.
  run->abandoned = true;
  ZARVO_WARN(kLogTarget, "Storage benchmark timed out after {} seconds for path: {}",
             std::chrono::duration_cast<std::chrono::seconds>(limits.whole).count(),
             path.string());
  return incomplete_benchmark(0, limit_ms(limits.whole));
}

}  // namespace zarvo::storage
