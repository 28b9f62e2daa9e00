// One catalog file from the model hub into the models directory: up to three
// attempts, each raced against cancellation and a stall watchdog, then a
// copy to a uniquely named part file that is swapped into place.
#include <fmt/format.h>

#include "base/log.h"
#include "base/uuid.h"
#include "concurrency/deadline.h"
#include "concurrency/notifier.h"
#include "concurrency/thread.h"
#include "model_store/hub_url.h"
#include "model_store/model_manager.h"
#include "model_store/model_manager_state.h"
#include "model_store/provisioning_events.h"
#include "model_store/relative_path.h"
#include "platform/net/url.h"
#include "runtime/metrics.h"
#include "storage/file_io.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = kManagerLogTarget;
constexpr std::string_view kCancelledText = "Download cancelled";

Error transfer_error(std::string text) { return Error(std::move(text), ErrorKind::kIo); }

// What the fetch thread hands back to the attempt that raced it.
struct FetchSlot {
  std::mutex mu;
  bool done = false;                                          // guarded by mu
  Result<HubFetch> result = std::unexpected(Error("unset"));  // guarded by mu
};

}  // namespace

Result<ModelManager::CachedFile> ModelManager::download_with_hf_hub(
    std::string_view url, std::string_view file_name, const fs::path& dir,
    const concurrency::CancelToken& token) const {
  if (token.is_cancelled()) return std::unexpected(transfer_error(std::string(kCancelledText)));
  ZARVO_ASSIGN_OR_RETURN(HubFile file, parse_hf_url(url, catalog_->source().endpoint));
  auto client = HubClient::create(
      {dir / kHubCacheFolder, catalog_->source().endpoint, hub_connect_limit_});
  if (!client) {
    return std::unexpected(transfer_error(
        fmt::format("Failed to initialise the model hub client: {}", client.error().message())));
  }
  auto emitter = std::make_shared<HfHubProgressEmitter>(app_, std::string(file_name), clock_);

  // The fetch stops through its own child token, so the stall watchdog can
  // end it without cancelling the caller's token.
  const concurrency::CancelToken fetch_cancel = token.child();
  auto slot = std::make_shared<FetchSlot>();
  auto notifier = std::make_shared<concurrency::Notifier>();
  auto on_cancel = notifier->notify_on_cancel(token);
  auto fetcher = concurrency::start_thread(
      {"zarvo-model-download", 0},
      [client = std::move(*client), file, emitter, fetch_cancel, slot, notifier]() {
        auto result = client.fetch(file, *emitter, fetch_cancel);
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::move(result);
          slot->done = true;
        }
        notifier->notify();
      });
  if (!fetcher) {
    return std::unexpected(transfer_error(fmt::format("Download failed for {}: {}", file_name,
                                                      fetcher.error().message())));
  }

  std::optional<Error> lost;
  auto next_check = clock_->now() + timings_.stall_check;
  for (;;) {
    const auto ticket = notifier->ticket();
    {
      std::lock_guard lock(slot->mu);
      if (slot->done) break;
    }
    if (token.is_cancelled()) {
      lost = transfer_error(std::string(kCancelledText));
      break;
    }
    if (clock_->now() >= next_check) {
      if (clock_->now() - emitter->last_progress() >= timings_.stall_limit) {
        lost = transfer_error(
            fmt::format("Download stalled for {} after {}s without progress", file_name,
                        std::chrono::duration_cast<std::chrono::seconds>(timings_.stall_limit)
                            .count()));
        break;
      }
      next_check += timings_.stall_check;
    }
    notifier->wait_until(ticket, concurrency::Deadline::at(*clock_, next_check));
  }
  if (lost) fetch_cancel.cancel();
  fetcher->join();
  if (lost) return std::unexpected(*lost);

  std::lock_guard lock(slot->mu);
  if (!slot->result) {
    return std::unexpected(transfer_error(
        fmt::format("Download failed for {}: {}", file_name, slot->result.error().message())));
  }
  auto meta = fs_->metadata(slot->result->path);
  return CachedFile{slot->result->path, meta ? meta->size : 0, slot->result->sha256};
}

Status ModelManager::download_file(std::string_view url, std::string_view file_name,
                                   const fs::path& dir,
                                   const concurrency::CancelToken& token) const {
  const auto start = clock_->now();
  ZARVO_ASSIGN_OR_RETURN(fs::path target, join_relative(dir, file_name));
  ZARVO_TRY(storage::create_dir_all(target.parent_path()));
  if (target.filename().empty()) return make_error("Invalid filename", ErrorKind::kInvalidInput);
  const fs::path part = target.parent_path() /
                        fmt::format("{}.{}.part", target.filename().string(), base::uuid_v4());
  ZARVO_INFO(kLogTarget, "Downloading: {} from {}", file_name, url);
  emit_provisioning_status(app_, file_name, "downloading");

  std::optional<CachedFile> cached;
  for (std::uint32_t failures = 0; !cached;) {
    auto attempt = download_with_hf_hub(url, file_name, dir, token);
    if (attempt) {
      cached = std::move(*attempt);
      break;
    }
    const std::string& text = attempt.error().message();
    // A cancel can surface as the transport's own abort text; either way the
    // attempt ended because it was cancelled, not because it failed.
    if (text == kCancelledText || token.is_cancelled()) {
      return make_error(std::string(kCancelledText), ErrorKind::kCancelled);
    }
    if (is_hub_url_error(text)) {
      emit_provisioning_status(app_, file_name, "error", text);
      return std::unexpected(attempt.error());
    }
    ++failures;
    if (failures >= static_cast<std::uint32_t>(timings_.attempts)) {
      emit_provisioning_status(app_, file_name, "error", text, failures);
      return std::unexpected(attempt.error());
    }
    ZARVO_WARN(kLogTarget, "[ModelManager] Download attempt {} failed for {}: {}", failures,
               file_name, text);
    emit_provisioning_status(app_, file_name, "retrying", text, failures, failures);
    // The back-off ends early on cancellation: a cancel that lands while an
    // attempt is failing must not wait out the back-off (or, on a test clock,
    // wait for ever).
    if (token.wait_until(concurrency::Deadline::after(*clock_, std::chrono::seconds(failures)))) {
      return make_error(std::string(kCancelledText), ErrorKind::kCancelled);
    }
  }
  if (token.is_cancelled()) return make_error(std::string(kCancelledText), ErrorKind::kCancelled);

  ZARVO_TRY(swap_into_place(*cached, file_name, target, part));

  std::uint64_t final_size = cached->size;
  if (final_size == 0) {
    auto meta = fs_->metadata(target);
    if (meta) {
      final_size = meta->size;
    } else if (auto part_meta = fs_->metadata(part)) {
      final_size = part_meta->size;
    }
  }
  if (app_) emit_download_progress(app_, file_name, final_size, final_size);
  const std::string label(file_name.substr(0, file_name.find('/')));
  runtime::record_model_download_duration(
      label, std::chrono::duration_cast<runtime::MetricDuration>(clock_->now() - start));
  runtime::record_model_download_size(label, static_cast<double>(final_size) / 1048576.0);
  return ok();
}

// Move (or copy) to the part file, size check, removal of the old file and
// rename, each retried while access is denied. A part file left by a failure
// is removed so nothing accumulates; a copied cache file goes once the swap
// succeeded.
Status ModelManager::swap_into_place(const CachedFile& cached, std::string_view file_name,
                                     const fs::path& target, const fs::path& part) const {
  auto drop_part = [&] { (void)fs_->remove(part); };
  auto retry_denied = [&](auto op, auto warn) -> FsResult<void> {
    FsResult<void> result;
    for (int attempt = 1; attempt <= timings_.swap_tries; ++attempt) {
      result = op();
      if (result || !is_permission_denied(result.error())) return result;
      warn();
      clock_->sleep_for(timings_.swap_retry);
    }
    return result;
  };

  // The hub cache lives inside the models directory, so the fetched file is
  // moved, not copied: no second full copy is ever written. A cache on
  // another file system falls back to a copy.
  bool moved = false;
  auto placed = retry_denied(
      [&]() -> FsResult<void> {
        auto renamed = fs_->rename(cached.path, part);
        if (renamed || renamed.error() != std::errc::cross_device_link) {
          moved = static_cast<bool>(renamed);
          return renamed;
        }
        return fs_->copy(cached.path, part);
      },
      [&] {
        ZARVO_WARN(kLogTarget, "[ModelManager] Access Denied copying \"{}\" to \"{}\", retrying...",
                   cached.path.string(), part.string());
      });
  if (!placed && !is_permission_denied(placed.error())) {
    drop_part();
    return std::unexpected(transfer_error(io_text(placed.error())));
  }
  auto part_meta = fs_->metadata(part);
  if (!part_meta) {
    drop_part();
    return std::unexpected(transfer_error(io_text(part_meta.error())));
  }
  if (cached.size != 0 && cached.size != part_meta->size) {
    drop_part();
    return std::unexpected(transfer_error(
        fmt::format("Download incomplete for {} (expected {} bytes, got {} bytes)", file_name,
                    cached.size, part_meta->size)));
  }
  if (fs_->metadata(target)) {
    ZARVO_DEBUG(kLogTarget, "[ModelManager] Removing existing file before swap: \"{}\"",
                target.string());
    auto removed = retry_denied([&] { return fs_->remove(target); },
                                [&] {
                                  ZARVO_WARN(kLogTarget,
                                             "[ModelManager] Access Denied removing \"{}\", "
                                             "retrying...",
                                             target.string());
                                });
    if (!removed && !is_permission_denied(removed.error())) {
      drop_part();
      return std::unexpected(transfer_error(io_text(removed.error())));
    }
  }
  ZARVO_INFO(kLogTarget, "[ModelManager] Renaming {} to {}", part.string(), target.string());
  auto renamed = retry_denied([&] { return fs_->rename(part, target); },
                              [&] {
                                ZARVO_WARN(kLogTarget,
                                           "[ModelManager] Access Denied renaming \"{}\", "
                                           "retrying...",
                                           part.string());
                              });
  if (!renamed) {
    drop_part();
    // Still denied after every try: the caller's check of the target decides.
    if (is_permission_denied(renamed.error())) return ok();
    return std::unexpected(transfer_error(io_text(renamed.error())));
  }
  {
    std::lock_guard lock(shared_->downloaded_mu);
    shared_->downloaded_files.insert(target.string());
    if (moved && cached.sha256) {
      shared_->arrival_digests[target.string()] = *cached.sha256;
    } else {
      shared_->arrival_digests.erase(target.string());
    }
  }
  if (!moved) (void)fs_->remove(cached.path);
  return ok();
}

}  // namespace zarvo::model_store
