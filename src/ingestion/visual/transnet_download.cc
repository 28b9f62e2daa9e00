/*
 * Turns catalog settings into a loaded shot-boundary engine, touching the disk and the hub only as
 * far as needed. load_transnet_shot_model calls download_transnet_v2, which hashes a model file
 * already in place and contacts the hub only when there is none or the hash differs. Fetched bytes
 * go from the hub cache to a ".partial" copy, are hashed and synced there, and are then renamed to
 * the final name. That order matters because the next run looks under the final name first.
 */
#include "ingestion/visual/transnet_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/console.h"
#include "base/hash.h"
#include "base/log.h"
#include "ingestion/visual/engine_adapters.h"
#include "model_store/hub_client.h"
#include "model_store/model_manager.h"
#include "storage/file_io.h"

namespace zarvo::ingestion::visual {
namespace {

constexpr const char* kLogTarget = "app_lib::ingestion::runtime::optimized_pipeline";

// The hub client's fetch takes a progress sink; this one discards the calls, leaving the console
// line printed before the fetch as the sign of a download.
class QuietProgress final : public model_store::HubProgress {
 public:
  void init(std::uint64_t) override {}
  void update(std::uint64_t) override {}
  void finish() override {}
};

// Hashes in 64 KiB steps to keep memory use flat. A file of 150,000 bytes is added as 65,536,
// 65,536 and 18,928 bytes: the short last read puts the stream in a failed state and ends the
// loop, but gcount still reports the bytes to add.
Result<std::string> file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_errorf(ErrorKind::kIo, "Failed to read {}", path.string());
  base::Hasher hasher(base::HashAlgorithm::kSha256);
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // A normal end of file sets the eof and fail bits, not bad, so this singles out a real read
  // error. Without it a partly read file would yield a digest.
  if (in.bad()) return make_errorf(ErrorKind::kIo, "Failed to read {}", path.string());
  return hasher.finish_hex();
}

Status sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage::os_error(errno));
  const int rc = ::fsync(fd);
  // errno is saved first because close may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(storage::os_error(err));
  return ok();
}

// Uses the overload that reports through an error code, so cleanup cannot throw a filesystem error
// in place of the failure being returned.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

Result<std::filesystem::path> download_transnet_v2(const std::filesystem::path& app_data_dir,
                                                   const TransnetDownloadSettings& settings,
                                                   const concurrency::CancelToken& cancel) {
  const std::filesystem::path models_dir = app_data_dir / "models";
  if (auto made = storage::create_dir_all(models_dir); !made) return std::unexpected(made.error());
  const std::filesystem::path model_path = models_dir / kTransnetFileName;

  // A file left by anything other than this function (or damaged since) is
  // not trusted just for being there.
  std::error_code ec;
  if (std::filesystem::exists(model_path, ec)) {
    auto present = file_sha256(model_path);
    // A file that cannot be read is handled like one with the wrong digest: both go on to the
    // download.
    if (present && *present == settings.sha256) return model_path;
    ZARVO_WARN(kLogTarget, "TransNet V2 model file does not match its digest; downloading it again");
  }

  base::print_console_line("[Ingestion] Downloading TransNet V2 from HF...");
  const std::filesystem::path cache_dir =
      settings.hub_cache_dir.empty() ? models_dir / model_store::kHubCacheFolder : settings.hub_cache_dir;
  auto client = model_store::HubClient::create(model_store::HubClient::Options{.cache_dir = cache_dir, .endpoint = settings.endpoint});
  if (!client) return std::unexpected(client.error());
  const model_store::HubFile file{.repo_id = settings.repo_id, .revision = settings.revision, .path = kTransnetFileName};
  QuietProgress progress;
  auto fetched = client->fetch(file, progress, cancel);
  if (!fetched) return std::unexpected(fetched.error());

  const std::filesystem::path temp = models_dir / (std::string(kTransnetFileName) + ".partial");
  // A run that stopped midway may have left its partial copy behind.
  remove_quietly(temp);
  if (auto copied = storage::copy_file_contents(fetched->path, temp); !copied) {
    remove_quietly(temp);
    return std::unexpected(copied.error());
  }
  // The copy is hashed, not the cache file, so damage done while copying is caught too.
  auto digest = file_sha256(temp);
  if (!digest) {
    remove_quietly(temp);
    return std::unexpected(digest.error());
  }
  if (*digest != settings.sha256) {
    remove_quietly(temp);
    // The hub cache holds the same bad bytes; drop them so a retry fetches anew.
    remove_quietly(fetched->path);
    return make_errorf(ErrorKind::kInvalidInput, "TransNet V2 download failed its digest check: expected {}, got {}",
                       settings.sha256, *digest);
  }
  // The bytes reach the disk before the name does, so a crash never leaves
  // a short file under the model's name.
  if (auto synced = sync_file(temp); !synced) {
    remove_quietly(temp);
    return std::unexpected(synced.error());
  }
  // Both names are in one folder, so the rename is a single step that also replaces a stale model
  // file.
  std::filesystem::rename(temp, model_path, ec);
  if (ec) {
    remove_quietly(temp);
    return std::unexpected(storage::fs_error(ec));
  }
  // Makes the new name itself durable. On failure the caller gets an error although the file is in
  // place; the next call finds it there and accepts it by its digest.
  if (auto synced = storage::sync_directory(models_dir); !synced) return std::unexpected(synced.error());
  return model_path;
}

// Without a catalog entry repo_id stays empty, which load_transnet_shot_model takes to mean that
// nothing may be downloaded.
TransnetDownloadSettings transnet_download_settings(const zarvo::ai::ModelCatalog& catalog) {
  TransnetDownloadSettings settings;
  settings.endpoint = catalog.source().endpoint;
  if (const auto& file = catalog.shot_boundary_model()) {
    settings.repo_id = file->repository;
    settings.revision = file->revision;
    settings.sha256 = file->sha256;
  }
  return settings;
}

Result<std::shared_ptr<ShotBoundaryModel>> load_transnet_shot_model(
    const std::shared_ptr<perception::TransNetEngine>& engine, const TransnetDownloadSettings& settings,
    const std::filesystem::path& app_data_dir, const concurrency::CancelToken& cancel) {
  if (!engine) return make_error("No shot-boundary engine");
  // An engine that is already loaded skips all file and hub work and is just wrapped again.
  if (!engine->is_loaded()) {
    std::filesystem::path path = app_data_dir / "models" / kTransnetFileName;
    if (!settings.repo_id.empty()) {
      auto downloaded = download_transnet_v2(app_data_dir, settings, cancel);
      if (downloaded) {
        path = std::move(*downloaded);
      } else {
        base::print_console_line(
            fmt::format("[Ingestion] Failed to download TransNet V2: {}. Falling back.", downloaded.error().message()));
        path.clear();
      }
    } else if (std::error_code ec; !std::filesystem::is_regular_file(path, ec)) {
      return make_error("No shot-boundary model source configured");
    }
    ZARVO_TRY(engine->load_model(path.string()));
  }
  return std::make_shared<TransNetShotModel>(engine);
}

}  // namespace zarvo::ingestion::visual
