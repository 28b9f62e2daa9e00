// The model-hub download client: fetches one file of a repository at a
// revision into its own cache folder, resuming a cut fetch with Range, and
// reports progress to a receiver. The address is always built from the
// configured endpoint, never taken from elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "concurrency/cancel_token.h"

namespace zarvo::model_store {

// One file of the hub: "owner/name", the pinned revision and the path inside
// the repository.
struct HubFile {
  std::string repo_id;
  std::string revision;
  std::string path;
};

// Receives the progress of one fetch; may be called from the fetching thread.
class HubProgress {
 public:
  virtual ~HubProgress() = default;
  virtual void init(std::uint64_t total) = 0;  // 0 when the size is unknown
  virtual void update(std::uint64_t bytes) = 0;
  virtual void finish() = 0;
};

// A complete file in the cache, with the SHA-256 of its content when this
// fetch saw all of it go by (none when the file was already cached).
struct HubFetch {
  std::filesystem::path path;
  std::optional<std::string> sha256;
};

class HubClient {
 public:
  struct Options {
    std::filesystem::path cache_dir;
    std::string endpoint;  // "scheme://host[:port]", no trailing "/"
    std::chrono::milliseconds connect_limit{10000};
  };

  // Fails when the cache folder cannot be created.
  static Result<HubClient> create(Options options);

  // The complete file in the cache: at once when it is there already,
  // otherwise after fetching the rest of what an earlier fetch left.
  Result<HubFetch> fetch(const HubFile& file, HubProgress& progress,
                         const concurrency::CancelToken& cancel) const;

  std::string url_of(const HubFile& file) const;
  Result<std::filesystem::path> cached_path(const HubFile& file) const;
  // Where a fetch in progress keeps its bytes.
  static std::filesystem::path partial_path_of(const std::filesystem::path& cached);

 private:
  explicit HubClient(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace zarvo::model_store
