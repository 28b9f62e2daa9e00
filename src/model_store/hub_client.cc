/*
 * Downloads hub files into a local cache and computes their SHA-256 while the bytes arrive. A
 * fetch maps the file to its cache path and returns at once if it is there; otherwise it downloads
 * to a partial file beside it and renames that at the end, so the final name stands for a finished
 * download. The progress bridge passes each chunk to both the caller's progress and a digest
 * thread, linked by a bounded queue. Asking for the digest closes the queue and joins that thread.
 */
#include "model_store/hub_client.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "concurrency/thread.h"

#include "model_store/relative_path.h"
#include "platform/net/http_client.h"
#include "storage/file_io.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;

// SHA-256 of a byte stream on a thread of its own, so digesting runs
// alongside the network transfer instead of after it. Blocks of 1 MiB are
// handed over through a bounded queue.
class StreamDigest {
 public:
  StreamDigest() {
    // Started in the constructor body, when the members that run() uses already exist.
    auto started = concurrency::start_thread({"zarvo-model-digest", 0}, [this] { run(); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      failed_ = true;
    }
  }
  // Joins the thread even when nobody asked for the digest, for instance after a failed fetch; it
  // must not outlive the queue and mutex it uses.
  ~StreamDigest() { (void)finish(); }
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void update(std::string_view data) {
    while (!data.empty()) {
      // Fills the block to exactly 1 MiB: with 1,048,000 bytes held, a chunk of 1,000 gives 576 to
      // this block and 424 to the next.
      const std::size_t n = std::min(data.size(), kBlockBytes - block_.size());
      block_.append(data.data(), n);
      data.remove_prefix(n);
      if (block_.size() == kBlockBytes) hand_over();
    }
  }

  // The digest of everything given; none when the digest thread never ran.
  std::optional<std::string> finish() {
    // Makes a second call harmless, since the destructor calls this again after digest() did.
    if (finished_) return result_;
    finished_ = true;
    // The last, shorter block must be queued before closing, or the digest would miss the file's
    // tail.
    if (!block_.empty()) hand_over();
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so the digest thread cannot miss it between testing its condition and
      // going to sleep.
      closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The join above ended the other thread's use of the hasher, so reading it here needs no lock.
    if (!failed_) result_ = hasher_.finish_hex();
    return result_;
  }

 private:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  static constexpr std::size_t kMaxQueued = 32;

  void hand_over() {
    std::unique_lock lock(mu_);
    // With 32 blocks waiting, the fetching thread pauses here, which bounds the queue to 32 MiB
    // when hashing is slower than the network.
    changed_.wait(lock, [this] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(block_));
    // A moved-from string has no specified content, so a fresh one takes its place.
    block_ = std::string();
    block_.reserve(kBlockBytes);
    changed_.notify_all();
  }

  void run() {
    for (;;) {
      std::string block;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        // Empty after the wait implies closed. A closed queue that still holds blocks is drained
        // first.
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
      }
      changed_.notify_all();
      // Hashes without the lock, so the fetching thread can queue further blocks meanwhile.
      hasher_.update(block);
    }
  }

  base::Hasher hasher_{base::HashAlgorithm::kSha256};  // used by the digest thread only
  std::string block_;  // filled by the fetching thread
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool failed_ = false;
  bool finished_ = false;
  std::optional<std::string> result_;
  concurrency::Thread thread_;
};

// Forwards progress and digests the content on its way to disk, so the
// file needs no second read to be verified. Bytes kept from a cut fetch are
// read back once when the answer starts.
class ProgressBridge final : public platform::net::FetchProgress {
 public:
  ProgressBridge(HubProgress& progress, fs::path partial)
      : progress_(progress), partial_(std::move(partial)) {}

  void on_start(std::uint64_t resumed_bytes, std::uint64_t total) override {
    // Replaces any digest begun before, as each answer is digested from the file's first byte.
    digest_.emplace();
    // SHA-256 depends on order, so the kept bytes must go in before the first new chunk.
    if (resumed_bytes > 0) digest_prefix(resumed_bytes);
    progress_.init(total);
    if (resumed_bytes > 0) progress_.update(resumed_bytes);
  }
  void on_data(std::string_view chunk) override {
    if (digest_) digest_->update(chunk);
    progress_.update(chunk.size());
  }

  std::optional<std::string> digest() {
    // Without a start, or with a prefix not fully read back, the hash would not cover the whole
    // file, so none is given.
    if (!digest_ || !prefix_ok_) return std::nullopt;
    return digest_->finish();
  }

 private:
  void digest_prefix(std::uint64_t bytes) {
    std::ifstream in(partial_, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (bytes > 0 && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(bytes, buffer.size())));
      const auto got = static_cast<std::uint64_t>(in.gcount());
      if (got == 0) break;
      digest_->update(std::string_view(buffer.data(), got));
      bytes -= got;
    }
    // A file shorter than the resumed count leaves bytes over and marks the digest unusable.
    prefix_ok_ = bytes == 0;
  }

  HubProgress& progress_;
  fs::path partial_;
  std::optional<StreamDigest> digest_;
  bool prefix_ok_ = true;
};

bool is_complete_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<HubClient> HubClient::create(Options options) {
  if (auto made = storage::create_dir_all(options.cache_dir); !made) {
    return std::unexpected(made.error().with_context(
        fmt::format("cannot create hub cache {}", options.cache_dir.string())));
  }
  return HubClient(std::move(options));
}

std::string HubClient::url_of(const HubFile& file) const {
  return fmt::format("{}/{}/resolve/{}/{}", options_.endpoint, file.repo_id, file.revision,
                     file.path);
}

Result<fs::path> HubClient::cached_path(const HubFile& file) const {
  // One folder per repository and revision, like the hub's own layout.
  std::string repo_folder = "models--" + file.repo_id;
  for (char& c : repo_folder) {
    // Keeps the repository to one folder level: "org/name" becomes "models--org-name".
    if (c == '/') c = '-';
  }
  if (!is_safe_relative_path(file.repo_id) || !is_safe_relative_path(file.revision)) {
    return make_errorf(ErrorKind::kInvalidInput, "Unsafe repository '{}' at revision '{}'",
                       file.repo_id, file.revision);
  }
  return join_relative(options_.cache_dir / repo_folder / file.revision, file.path);
}

fs::path HubClient::partial_path_of(const fs::path& cached) {
  fs::path partial = cached;
  partial += ".incomplete";
  return partial;
}

Result<HubFetch> HubClient::fetch(const HubFile& file, HubProgress& progress,
                                  const concurrency::CancelToken& cancel) const {
  ZARVO_ASSIGN_OR_RETURN(fs::path cached, cached_path(file));
  // A cache hit reports no progress and has no digest; a caller who wants one must hash the file.
  if (is_complete_file(cached)) return HubFetch{cached, std::nullopt};
  ZARVO_TRY(storage::create_dir_all(cached.parent_path()));
  const fs::path partial = partial_path_of(cached);
  ProgressBridge bridge(progress, partial);
  platform::net::FileFetchRequest request;
  request.url = url_of(file);
  request.partial_path = partial;
  request.progress = &bridge;
  request.cancel = cancel;
  request.connect_limit = options_.connect_limit;
  // An error returns before the rename, so a cut download does not appear under the cached name.
  ZARVO_TRY(platform::net::fetch_to_file(request));
  std::error_code ec;
  fs::rename(partial, cached, ec);
  if (ec) return std::unexpected(storage::fs_error(ec));
  progress.finish();
  // Waits for the blocks still queued. A missing digest does not fail the fetch.
  return HubFetch{cached, bridge.digest()};
}

}  // namespace zarvo::model_store
