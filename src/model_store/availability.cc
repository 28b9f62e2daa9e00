// Making a model's files present and sound: the two entry points, the
// single-flight secure download and the repair of a partial bundle.
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "model_store/checksum.h"
#include "model_store/digest_overrides.h"
#include "model_store/model_manager.h"
#include "model_store/model_manager_state.h"
#include "model_store/provisioning_events.h"
#include "model_store/relative_path.h"
#include "runtime/metrics.h"
#include "storage/file_io.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = kManagerLogTarget;

runtime::MetricDuration since(const concurrency::Clock& clock,
                              concurrency::Clock::TimePoint start) {
  return std::chrono::duration_cast<runtime::MetricDuration>(clock.now() - start);
}

}  // namespace

// Creates the folder as well as naming it, so the callers can join file names to a directory that
// exists.
Result<fs::path> ModelManager::prepare_models_dir() const {
  ZARVO_ASSIGN_OR_RETURN(fs::path dir, get_models_dir());
  ZARVO_TRY(storage::create_dir_all(dir));
  return dir;
}

// Concerns only kFFmpeg records; a file of any other model type passes without a digest. Callers
// run it for each file they are about to fetch, auxiliary files included.
Status ModelManager::check_program_digest(const ai::ModelConfig& record,
                                          std::string_view relative,
                                          const std::optional<std::string>& digest) const {
  // Executables are run as they are: never fetch one that cannot be checked.
  if (record.model_type != ai::ModelType::kFFmpeg || digest) return ok();
  return make_errorf(ErrorKind::kInvalidInput,
                     "Refusing to download {} for {}: programs are only downloaded with a "
                     "published SHA-256 digest",
                     relative, record.name);
}

// Picks the record by type and uses the type's debug name as the metrics label, where the by-id
// entry uses the caller's id. The clock is read before the folder is prepared, so that time counts
// in the recorded duration.
Result<fs::path> ModelManager::ensure_model_available(ai::ModelType type) const {
  refresh_models_workspace_scope_setting();
  const auto start = clock_->now();
  const std::string_view label = ai::debug_name(type);
  ZARVO_INFO(kLogTarget, "[ModelManager] ensure_model_available called for: {}", label);
  ZARVO_ASSIGN_OR_RETURN(fs::path dir, prepare_models_dir());
  auto record = select_model_config(type);
  if (!record) return make_errorf(ErrorKind::kNotFound, "No model configured for {}", label);
  ZARVO_INFO(kLogTarget, "[ModelManager] Selected config: {} (filename: {})", record->name,
             record->filename);
  return ensure_record(*record, dir, label, start, true);
}

Result<fs::path> ModelManager::ensure_model_available_by_id(std::string_view id) const {
  refresh_models_workspace_scope_setting();
  const auto start = clock_->now();
  ZARVO_ASSIGN_OR_RETURN(fs::path dir, prepare_models_dir());
  auto record = catalog_->find_by_id(id);
  if (!record) return make_errorf(ErrorKind::kNotFound, "No model configured with ID: {}", id);
  return ensure_record(*record, dir, id, start, false);
}

// The road both entry points share once the record is known. The download
// outcome counts are only kept for the by-type entry (`full_metrics`).
Result<fs::path> ModelManager::ensure_record(const ai::ModelConfig& record, const fs::path& dir,
                                             std::string_view label,
                                             concurrency::Clock::TimePoint start,
                                             bool full_metrics) const {
  ZARVO_ASSIGN_OR_RETURN(fs::path main_path, join_relative(dir, record.filename));
  // The repair comes before the auto-download setting is read, so a bundle already on disk is
  // returned even with that setting off. An empty result means the whole bundle has to go through
  // the download steps below.
  ZARVO_ASSIGN_OR_RETURN(auto repaired, repair_partial_bundle_if_needed(dir, main_path, record));
  if (repaired) {
    runtime::increment_model_load(label, "available");
    return *repaired;
  }
  if (!get_auto_download_enabled()) {
    return make_errorf(ErrorKind::kUnavailable,
                       "Model {} is not downloaded and auto-download is disabled. Please download "
                       "it manually in Settings > AI Models.",
                       record.name);
  }
  // Every digest requirement is settled before the first transfer. If the second auxiliary file of
  // an ffmpeg record has no digest, the call fails here with nothing fetched, not halfway through
  // the bundle.
  ZARVO_TRY(check_program_digest(record, record.filename, record.sha256));
  for (const ai::AdditionalFile& aux : record.additional_files) {
    ZARVO_TRY(check_program_digest(record, aux.path, catalog_->additional_file_sha256(record, aux.path)));
  }
  // The main file goes first. If an auxiliary file fails afterwards, the main file stays, and the
  // next call can take the repair route and fetch only what is missing or unsound.
  if (Status main = secure_download(record.url, record.filename, dir, record.sha256); !main) {
    if (full_metrics) runtime::increment_model_load(label, "download_failed");
    return std::unexpected(main.error());
  }
  // Counted once the main file is in place, so a call that then loses an auxiliary file records
  // both "downloaded" and "aux_file_failed".
  if (full_metrics) runtime::increment_model_load(label, "downloaded");
  for (const ai::AdditionalFile& aux : record.additional_files) {
    Status fetched =
        secure_download(aux.url, aux.path, dir, catalog_->additional_file_sha256(record, aux.path));
    if (!fetched) {
      if (full_metrics) runtime::increment_model_load(label, "aux_file_failed");
      return std::unexpected(fetched.error());
    }
  }
  runtime::record_model_load_duration(label, since(*clock_, start));
  runtime::increment_model_load(label, "available");
  return main_path;
}

// Retries only when access is denied; any other error means absent at once. With denied_tries at
// 3, a file that stays denied costs three lookups and two sleeps, then counts as absent.
bool ModelManager::probe_present(const fs::path& path) const {
  for (int attempt = 1; attempt <= timings_.denied_tries; ++attempt) {
    auto meta = fs_->metadata(path);
    if (meta) return true;
    if (!is_permission_denied(meta.error())) return false;
    if (attempt < timings_.denied_tries) clock_->sleep_for(timings_.denied_retry);
  }
  return false;
}

// Accepts a sound file already on disk, otherwise lets one caller per file name download while the
// others wait. Owner and waiters both end in judge_downloaded, which decides whether the result is
// usable.
Status ModelManager::secure_download(std::string_view url, std::string_view file_name,
                                     const fs::path& dir,
                                     const std::optional<std::string>& sha256) const {
  ZARVO_ASSIGN_OR_RETURN(fs::path target, join_relative(dir, file_name));
  const std::string key = target.string();
  // The check's text when a file found here failed it and was set aside: a
  // download that then fails is not what the user must hear about first.
  std::optional<std::string> set_aside_mismatch;
  if (probe_present(target)) {
    if (!sha256) {
      if (is_existing_file_valid(target)) return ok();
      (void)fs_->remove(target);
    } else if (is_verified(target)) {
      // An earlier verification still on record spares both the checksum and the progress
      // messages.
      return ok();
    } else {
      emit_progress(file_name, "Verifying model integrity...", 100.0);
      Status checked = verify(target, *sha256);
      if (checked) return ok();
      // Only a mismatch justifies a new download. A check that failed for another reason hands its
      // own error back, and the file is not fetched again.
      if (!is_checksum_mismatch_error(checked.error().message())) return checked;
      // The mismatch text is kept only if a file really exists at the set-aside path, since the
      // later notice points the user there.
      if (fs_->metadata(mismatch_path_for(target))) set_aside_mismatch = checked.error().message();
      emit_progress(file_name, "Verification failed, re-downloading...", 0.0);
    }
  }

  std::optional<concurrency::CancelToken> owned;
  {
    // Looking up the name and claiming it happen under one hold of tokens_mu; otherwise two
    // callers could both find it free and both download. active_mu is taken inside tokens_mu, so
    // code that needs both must keep this order.
    std::lock_guard tokens_lock(shared_->tokens_mu);
    if (!shared_->download_tokens.contains(file_name)) {
      owned.emplace();
      shared_->download_tokens.emplace(std::string(file_name), *owned);
      std::lock_guard active_lock(shared_->active_mu);
      shared_->active_downloads.emplace(file_name);
    }
  }

  if (owned) {
    Status transferred = download_file(url, file_name, dir, *owned);
    {
      // The active entry goes before the token. While the token stands nobody else can claim the
      // name, so this erase cannot remove the entry of a newer download.
      std::lock_guard active_lock(shared_->active_mu);
      shared_->active_downloads.erase(std::string(file_name));
    }
    {
      std::lock_guard tokens_lock(shared_->tokens_mu);
      shared_->download_tokens.erase(std::string(file_name));
    }
    // The notice carries both the checksum failure and the transfer failure, but the error kind is
    // that of the transfer. Without a set-aside file the transfer error is returned unchanged.
    if (!transferred && set_aside_mismatch) {
      std::optional<std::string> overrides_file;
      if (const char* named = std::getenv(kDigestOverridesVariable); named != nullptr && *named != '\0') {
        overrides_file = named;
      }
      return make_error(set_aside_notice(file_name, mismatch_path_for(target), *set_aside_mismatch,
                                         transferred.error().message(), overrides_file),
                        transferred.error().kind());
    }
    if (!transferred) return transferred;
    return judge_downloaded(file_name, target, sha256, false);
  }

  ZARVO_INFO(kLogTarget, "Download for {} is already in progress, waiting...", file_name);
  // Each round sleeps before it takes the lock and releases it at the end of the round, so the
  // owner can get in to erase its token.
  for (;;) {
    clock_->sleep_for(timings_.waiter_poll);
    std::lock_guard tokens_lock(shared_->tokens_mu);
    if (!shared_->download_tokens.contains(file_name)) break;
  }
  // The vanished token says only that the owner finished, not how it went, so the waiter has to
  // judge by the file itself.
  if (!fs_->metadata(target)) {
    return make_errorf(ErrorKind::kIo, "Download of {} failed in another thread", file_name);
  }
  return judge_downloaded(file_name, target, sha256, true);
}

// Without a digest the only test is is_existing_file_valid, and a file that fails it is removed.
// With one, the owner prefers the digest taken during its transfer, while a waiter checks the file
// through verify.
Status ModelManager::judge_downloaded(std::string_view file_name, const fs::path& target,
                                      const std::optional<std::string>& sha256,
                                      bool waiter) const {
  if (!sha256) {
    if (is_existing_file_valid(target)) return ok();
    (void)fs_->remove(target);
    return make_errorf(ErrorKind::kInvalidInput, "Download of {} produced an invalid file",
                       file_name);
  }
  if (!waiter) {
    std::optional<std::string> arrived;
    {
      std::lock_guard lock(shared_->downloaded_mu);
      if (auto it = shared_->arrival_digests.find(target.string());
          it != shared_->arrival_digests.end()) {
        // The arrival digest is taken out of the map so that it serves one judgement only and
        // cannot be matched with a later file at the same path. The lock is released before the
        // verification starts.
        arrived = std::move(it->second);
        shared_->arrival_digests.erase(it);
      }
    }
    // The bytes this transfer wrote were digested as they arrived.
    if (arrived) return verify_arrived(target, *sha256, *arrived);
  }
  Status checked = verify(target, *sha256);
  if (checked || !waiter) return checked;
  // A waiter reports a mismatch in its own words; the owner passes on the text from verify.
  if (is_checksum_mismatch_error(checked.error().message())) {
    return make_errorf(ErrorKind::kInvalidInput, "Download of {} produced a corrupt file",
                       file_name);
  }
  return checked;
}

// Lists the auxiliary files that need fetching: those missing or invalid, and those whose checksum
// does not match. A valid file with no known digest is accepted as it stands. An error while
// checking one file ends the whole collection.
Result<std::vector<ai::AdditionalFile>> ModelManager::collect_auxiliary_files_to_download(
    const fs::path& models_dir, const ai::ModelConfig& record) const {
  std::vector<ai::AdditionalFile> listed;
  for (const ai::AdditionalFile& aux : record.additional_files) {
    ZARVO_ASSIGN_OR_RETURN(fs::path path, join_relative(models_dir, aux.path));
    if (!is_existing_file_valid(path)) {
      listed.push_back(aux);
      continue;
    }
    auto digest = catalog_->additional_file_sha256(record, aux.path);
    if (!digest) continue;
    ZARVO_ASSIGN_OR_RETURN(bool sound, verify_existing_file_checksum(path, digest));
    if (!sound) listed.push_back(aux);
  }
  return listed;
}

// Has three outcomes: the main path when the bundle is complete or has been completed, an empty
// optional when a full download is needed, and an error when a check or a fetch failed.
Result<std::optional<fs::path>> ModelManager::repair_partial_bundle_if_needed(
    const fs::path& models_dir, const fs::path& main_path, const ai::ModelConfig& record) const {
  if (!is_existing_file_valid(main_path)) return std::optional<fs::path>();
  ZARVO_ASSIGN_OR_RETURN(auto listed, collect_auxiliary_files_to_download(models_dir, record));
  // A complete bundle returns here without the main file's checksum being computed; that is done
  // only when something needs repair.
  if (listed.empty()) return std::optional<fs::path>(main_path);
  ZARVO_INFO(kLogTarget,
             "[ModelManager] Repairing partial bundle for {} ({} invalid or missing auxiliary "
             "files)",
             record.filename, listed.size());
  // The main file is checked before any auxiliary file is fetched, so no transfer is spent on
  // completing a bundle whose main file must be replaced anyway.
  ZARVO_ASSIGN_OR_RETURN(bool main_sound, verify_existing_file_checksum(main_path, record.sha256));
  if (!main_sound) {
    ZARVO_WARN(kLogTarget,
               "[ModelManager] Main file failed validation during partial repair for {}; "
               "re-downloading full bundle",
               record.filename);
    return std::optional<fs::path>();
  }
  for (const ai::AdditionalFile& aux : listed) {
    auto digest = catalog_->additional_file_sha256(record, aux.path);
    // The digest rule is applied file by file here, so files earlier in the list may already have
    // been fetched when a later one is refused.
    ZARVO_TRY(check_program_digest(record, aux.path, digest));
    ZARVO_TRY(secure_download(aux.url, aux.path, models_dir, digest));
  }
  return std::optional<fs::path>(main_path);
}

void ModelManager::emit_progress(std::string_view file_name, std::string_view status,
                                 std::optional<double> percentage) const {
  emit_model_loading_progress(app_, file_name, status, percentage);
}

}  // namespace zarvo::model_store
