/*
 * Downloads model files from a hub into a local cache and returns their cached paths. A fetch maps
 * the file to its cache path, returns early if a regular file is already there, and otherwise
 * downloads to a sibling partial file that is renamed into place after the transfer succeeds.
 * Because of that order, the mere presence of the final name stands for a complete download, so
 * nothing should write to that name directly.
 */
#include "models/hub_client.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "models/relative_path.h"
#include "platform/net/http_client.h"
#include "storage/file_io.h"

namespace zarvo::models {
namespace {

namespace fs = std::filesystem;

class ProgressBridge final : public platform::net::FetchProgress {
 public:
  explicit ProgressBridge(HubProgress& progress) : progress_(progress) {}
  void on_start(std::uint64_t resumed_bytes, std::uint64_t total) override {
    progress_.init(total);
    // Bytes kept from an earlier partial download count as progress at once, so a resumed bar does
    // not restart at zero. This must follow init.
    if (resumed_bytes > 0) progress_.update(resumed_bytes);
  }
  void on_data(std::uint64_t bytes) override { progress_.update(bytes); }

 private:
  HubProgress& progress_;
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
  // Flattens the repository into one folder name: "org/name" becomes "models--org-name".
  for (char& c : repo_folder) {
    if (c == '/') c = '-';
  }
  // Both values are joined with plain path operators below, while join_relative checks only the
  // file name, so they need their own check here.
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

Result<fs::path> HubClient::fetch(const HubFile& file, HubProgress& progress,
                                  const concurrency::CancelToken& cancel) const {
  ZARVO_ASSIGN_OR_RETURN(fs::path cached, cached_path(file));
  if (is_complete_file(cached)) return cached;
  ZARVO_TRY(storage::create_dir_all(cached.parent_path()));
  const fs::path partial = partial_path_of(cached);
  ProgressBridge bridge(progress);
  platform::net::FileFetchRequest request;
  request.url = url_of(file);
  request.partial_path = partial;
  request.progress = &bridge;
  request.cancel = cancel;
  request.connect_limit = options_.connect_limit;
  ZARVO_TRY(platform::net::fetch_to_file(request));
  std::error_code ec;
  // Source and target share a folder, so this is a rename within one directory. If it fails, the
  // partial file stays.
  fs::rename(partial, cached, ec);
  if (ec) return std::unexpected(storage::fs_error(ec));
  progress.finish();
  return cached;
}

}  // namespace zarvo::models
