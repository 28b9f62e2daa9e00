/*
 * Decides where model files live and whether one on disk can be used, first by cheap checks and
 * then by SHA-256. Lookups join a catalog record's relative names to get_models_dir, whose answer
 * can depend on a flag that refresh_models_workspace_scope_setting loads from the database.
 * verify_existing_file_checksum hashes only when the cheap test passes and no earlier verdict is
 * remembered. Verdicts and transfer lists sit in state shared between copies, under mutexes that
 * are not held while a file is hashed.
 */
#include "model_store/model_manager.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/log.h"
#include "concurrency/blocking_pool.h"
#include "db/state.h"
#include "model_store/digest_overrides.h"
#include "model_store/model_manager_state.h"
#include "model_store/relative_path.h"
#include "queue/nas_autotune_text.h"
#include "storage/file_io.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_registry.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = kManagerLogTarget;
constexpr std::size_t kJsonProbeBytes = 4096;
// The limit is inclusive: a .gguf of 65535 bytes is refused, one of 65536 passes.
constexpr std::uint64_t kMinWeightsBytes = 65536;

struct AutoDownloadPreference {
  bool enabled = false;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

bool parse_boolish(std::string_view text) {
  return queue::parse_boolish(text);
}

// The aliasing constructor with an empty owner points at the built-in catalog without owning it,
// so nothing tries to delete it.
ModelManager::ModelManager(std::optional<platform::shell::AppHandle> app,
                           std::shared_ptr<const ai::ModelCatalog> catalog,
                           ModelManagerOptions options)
    : app_(std::move(app)),
      catalog_(catalog ? std::move(catalog)
                       : std::shared_ptr<const ai::ModelCatalog>(
                             std::shared_ptr<const ai::ModelCatalog>(),
                             &ai::ModelCatalog::built_in())),
      clock_(options.clock ? std::move(options.clock) : concurrency::real_clock()),
      fs_(options.file_system ? std::move(options.file_system) : real_file_system()),
      env_(std::move(options.env)),
      hub_connect_limit_(options.hub_connect_limit),
      timings_(options.timings),
      shared_(std::make_shared<Shared>()) {}

// An injected lookup replaces the process environment entirely, with no fallback to it. A variable
// set to nothing gives an empty string, not none.
std::optional<std::string> ModelManager::env(const char* name) const {
  if (env_) return env_(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<fs::path> ModelManager::get_models_dir() const {
  // The worker variable counts by presence, even when empty; the cache variable must also hold
  // text, and is used as it stands, without the models folder added.
  if (env("ZARVO_EXTERNAL_INGESTION_WORKER")) {
    auto cache = env("ZARVO_WORKER_MODEL_CACHE");
    if (cache && !cache->empty()) return fs::path(*cache);
  }
  if (!app_) {
    return make_error("ModelManager requires an application handle in release builds",
                      ErrorKind::kInternal);
  }
  // The flag is only as fresh as the last refresh; the setting itself is not read again here.
  if (shared_->models_workspace_scoped.load()) {
    // Any failure on this road falls back to the application's own folder.
    auto root = [&]() -> Result<fs::path> {
      ZARVO_ASSIGN_OR_RETURN(std::string id, storage::get_active_workspace_id(*app_));
      ZARVO_TRY(storage::ensure_initialized(*app_));
      return storage::ensure_workspace_dirs(*app_, id);
    }();
    if (root) return *root / kModelsFolder;
  }
  auto data_dir = app_->app_data_dir();
  if (!data_dir) {
    return make_errorf(ErrorKind::kInternal,
                       "ModelManager requires app_data_dir in release builds: {}",
                       data_dir.error().message());
  }
  return *data_dir / kModelsFolder;
}

std::optional<fs::path> ModelManager::get_model_path(ai::ModelType type) const {
  auto dir = get_models_dir();
  if (!dir) {
    ZARVO_ERROR(kLogTarget, "{}", dir.error().message());
    return std::nullopt;
  }
  auto record = catalog_->first_of_type(type);
  if (!record) return std::nullopt;
  auto path = join_relative(*dir, record->filename);
  if (!path) return std::nullopt;
  return *path;
}

std::optional<ai::ModelConfig> ModelManager::select_model_config(ai::ModelType type) const {
  return catalog_->first_of_type(type);
}

std::optional<fs::path> ModelManager::get_locally_available_model_path_by_id(
    std::string_view id) const {
  auto record = catalog_->find_by_id(id);
  if (!record) return std::nullopt;
  auto dir = get_models_dir();
  if (!dir) {
    ZARVO_ERROR(kLogTarget, "{}", dir.error().message());
    return std::nullopt;
  }
  auto main_path = join_relative(*dir, record->filename);
  if (!main_path || !is_existing_file_valid(*main_path)) return std::nullopt;
  // One unusable auxiliary file is enough to hide a main file that is itself usable.
  for (const ai::AdditionalFile& aux : record->additional_files) {
    // Auxiliary names are relative to the models directory, not the main file.
    auto aux_path = join_relative(*dir, aux.path);
    if (!aux_path || !is_existing_file_valid(*aux_path)) return std::nullopt;
  }
  return *main_path;
}

bool ModelManager::get_auto_download_enabled() const {
  if (!app_) return true;
  auto data_dir = app_->app_data_dir();
  if (!data_dir) return false;
  auto text = storage::read_whole_file(*data_dir / kAutoDownloadPreferenceFile);
  // Only a missing preference file means yes by default; another read error, or JSON that does not
  // read, turns downloads off.
  if (!text) return text.error().is(ErrorKind::kNotFound);
  auto preference = json::read_record<AutoDownloadPreference>(
      *text, "AutoDownloadPreference",
      [](json::ObjectReader& r, AutoDownloadPreference& p) { r.field("enabled", p.enabled); });
  return preference && preference->enabled;
}

bool ModelManager::read_models_workspace_scope_setting() const {
  if (!app_) return false;
  auto state = app_->try_state<db::DbState>();
  if (!state) {
    ZARVO_ERROR(kLogTarget, "model store: {}", state.error().message());
    return false;
  }
  auto row = (*state)->read_pool().fetch_optional(
      "SELECT value FROM app_settings WHERE key = 'models_workspace_scoped' LIMIT 1");
  if (!row || !*row) return false;
  auto value = (*row)->get<std::optional<std::string>>(std::size_t{0});
  return value && *value && parse_boolish(**value);
}

// Copies of this manager see the new value too, and get_models_dir may answer with another folder
// afterwards. A failed read stores false.
bool ModelManager::refresh_models_workspace_scope_setting() const {
  const bool scoped = read_models_workspace_scope_setting();
  shared_->models_workspace_scoped.store(scoped);
  return scoped;
}

bool ModelManager::is_existing_file_valid(const fs::path& path) const {
  FsResult<FileMetadata> meta = std::unexpected(std::error_code());
  // Only denied access is retried; another error ends the loop at once. With the default timings,
  // five tries and four pauses of 100 ms take about 400 ms before the file is assumed valid.
  // denied_tries must be at least 1, as attempts count up from 1 and stop on equality.
  for (int attempt = 1;; ++attempt) {
    meta = fs_->metadata(path);
    if (meta || !is_permission_denied(meta.error())) break;
    if (attempt == timings_.denied_tries) {
      ZARVO_WARN(kLogTarget,
                 "[ModelManager] Persistent Access Denied for \"{}\". Assuming file is valid and "
                 "in-use.",
                 path.string());
      return true;
    }
    clock_->sleep_for(timings_.denied_retry);
  }
  if (!meta || meta->size == 0) return false;
  const std::string extension = path.extension().string();
  if (extension == ".safetensors" || extension == ".onnx" || extension == ".gguf") {
    return meta->size >= kMinWeightsBytes;
  }
  if (extension != ".json") return true;
  FsResult<std::unique_ptr<ReadableFile>> file = std::unexpected(std::error_code());
  for (int attempt = 1;; ++attempt) {
    file = fs_->open_read(path);
    if (file || !is_permission_denied(file.error())) break;
    if (attempt == timings_.denied_tries) return true;
    clock_->sleep_for(timings_.denied_retry);
  }
  if (!file) return false;
  char head[kJsonProbeBytes];
  auto n = (*file)->read(std::span<char>(head, sizeof head));
  if (!n || *n == 0) return false;
  // The first character that is not whitespace decides: "  {" passes, while an HTML page saved
  // under a .json name fails on its "<". Nothing is parsed, so this says little about the rest of
  // the file.
  for (std::size_t i = 0; i < *n; ++i) {
    if (is_json_space(head[i])) continue;
    return head[i] == '{' || head[i] == '[';
  }
  return false;
}

// A file recorded as downloaded in the shared state may be deleted on a mismatch; one that came
// some other way is moved aside instead. The lookup is by path text, so callers must spell a path
// the same way each time.
MismatchAction ModelManager::mismatch_action_for(const fs::path& path) const {
  std::lock_guard lock(shared_->downloaded_mu);
  return shared_->downloaded_files.contains(path.string()) ? MismatchAction::kDelete
                                                           : MismatchAction::kMoveAside;
}

Status ModelManager::verify(const fs::path& path, const std::string& sha256) const {
  const std::string key = path.string();
  Status checked = verify_checksum_async(fs_, path, sha256, mismatch_action_for(path));
  std::lock_guard lock(shared_->verified_mu);
  if (checked) {
    shared_->verified_files.insert(key);
  } else {
    // Failures other than a mismatch also drop the old verdict, so the next check hashes again.
    shared_->verified_files.erase(key);
  }
  return checked;
}

// The digest was computed while the bytes arrived, which spares a second read. The comparison is
// by exact text, so both digests must use the same letter case.
Status ModelManager::verify_arrived(const fs::path& path, const std::string& sha256,
                                    const std::string& actual) const {
  note_digest_check(path, sha256);
  const std::string key = path.string();
  if (actual == sha256) {
    std::lock_guard lock(shared_->verified_mu);
    shared_->verified_files.insert(key);
    return ok();
  }
  (void)fs_->remove(path);  // our own download, known bad
  {
    std::lock_guard lock(shared_->verified_mu);
    shared_->verified_files.erase(key);
  }
  return make_errorf(ErrorKind::kInvalidInput, "checksum_mismatch:{}:expected={},actual={}", key,
                     sha256, actual);
}

Result<bool> ModelManager::verify_existing_file_checksum(
    const fs::path& path, const std::optional<std::string>& expected) const {
  // Tested before the remembered verdict, so a file removed since its verification is not reported
  // as usable.
  if (!is_existing_file_valid(path)) return false;
  if (!expected) return true;
  // A remembered path is not hashed again, so whoever replaces a file must bring its verdict up to
  // date.
  if (is_verified(path)) return true;
  Status checked = verify(path, *expected);
  if (checked) return true;
  // Only a mismatch becomes false; other failures keep their error, so that callers can tell the
  // two apart.
  if (is_checksum_mismatch_error(checked.error().message())) return false;
  return std::unexpected(checked.error());
}

// Returns a snapshot: transfers may start or end before the caller reads the list.
std::vector<std::string> ModelManager::active_downloads() const {
  std::lock_guard lock(shared_->active_mu);
  return {shared_->active_downloads.begin(), shared_->active_downloads.end()};
}

std::optional<concurrency::CancelToken> ModelManager::download_token(
    std::string_view file_name) const {
  std::lock_guard lock(shared_->tokens_mu);
  auto it = shared_->download_tokens.find(file_name);
  if (it == shared_->download_tokens.end()) return std::nullopt;
  return it->second;
}

bool ModelManager::is_verified(const fs::path& path) const {
  std::lock_guard lock(shared_->verified_mu);
  return shared_->verified_files.contains(path.string());
}

}  // namespace zarvo::model_store
