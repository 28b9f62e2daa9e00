// The model store: where model files live, which catalog record serves a
// model type or id, whether a file on disk is usable, and the roads that
// make a model's files present and verified, downloading them from the
// model hub when the user allows it.
//
// Copies share one state (transfers in flight, verified files, the
// workspace-scope flag). Every operation blocks its caller; run them on
// worker threads. Every wait runs on the injected clock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_catalog.h"
#include "base/result.h"
#include "concurrency/cancel_token.h"
#include "concurrency/clock.h"
#include "model_store/checksum.h"
#include "model_store/file_system.h"
#include "platform/shell/app_handle.h"

namespace zarvo::model_store {

inline constexpr std::string_view kAutoDownloadPreferenceFile = "auto_download_preference.json";
inline constexpr std::string_view kModelsFolder = "models";
// Inside the models directory: the hub client's cache of fetched files.
inline constexpr std::string_view kHubCacheFolder = ".hub-cache";

// Waits of the store (the values the user interface and the hub expect).
struct ModelStoreTimings {
  std::chrono::milliseconds denied_retry{100};     // metadata, open, presence probe
  int denied_tries = 5;
  std::chrono::milliseconds swap_retry{200};       // copy, remove, rename
  int swap_tries = 10;
  std::chrono::milliseconds waiter_poll{500};      // another caller's transfer
  std::chrono::milliseconds stall_limit{45000};
  std::chrono::milliseconds stall_check{1500};
  int attempts = 3;                                // pause after attempt n: n seconds
};

struct ModelManagerOptions {
  std::shared_ptr<const concurrency::Clock> clock{};  // the real clock when null
  std::shared_ptr<ModelFileSystem> file_system{};     // the real one when null
  // The environment as the manager sees it; the process's own when null.
  std::function<std::optional<std::string>(const char* name)> env{};
  std::chrono::milliseconds hub_connect_limit{10000};
  ModelStoreTimings timings{};
};

// "1", "on", "yes", "true" after trimming and ASCII lower-casing.
bool parse_boolish(std::string_view text);

class ModelManager {
 public:
  // No file or network access. `catalog` is the built-in one when null.
  explicit ModelManager(std::optional<platform::shell::AppHandle> app,
                        std::shared_ptr<const ai::ModelCatalog> catalog = nullptr,
                        ModelManagerOptions options = {});

  // ---- Models directory and lookups.
  // The external worker cache, else the active workspace's "models" (when
  // the library keeps models per workspace), else the application data's.
  // Does not create the folder. Fails only on wiring errors (no handle, no
  // application data directory).
  Result<std::filesystem::path> get_models_dir() const;
  // Where the first record of `type` lives, whether or not it is there.
  std::optional<std::filesystem::path> get_model_path(ai::ModelType type) const;
  std::optional<ai::ModelConfig> select_model_config(ai::ModelType type) const;
  // The main file's path when the record's files are all usable on disk now
  // (no digests checked, nothing downloaded).
  std::optional<std::filesystem::path> get_locally_available_model_path_by_id(
      std::string_view id) const;
  bool get_auto_download_enabled() const;
  bool refresh_models_workspace_scope_setting() const;
  bool read_models_workspace_scope_setting() const;
  // The cheap, digest-free test of a file on disk.
  bool is_existing_file_valid(const std::filesystem::path& path) const;

  // ---- Availability.
  // Every file of the models of `types`, checked where the run will read
  // it before any work starts, so that one run names every problem: files
  // that do not match their digest (the catalog's or an override's) fail
  // the check together, each with both digests, and nothing is moved;
  // missing files are downloaded now, and a failed download names each of
  // them. A models folder named by ZARVO_WORKER_MODEL_CACHE that is a
  // relative path, does not exist or is no folder is refused, never created.
  // Each error says where the run looked and which variables choose that
  // folder.
  Status check_models_for_run(std::span<const ai::ModelType> types) const;
  Result<std::filesystem::path> ensure_model_available(ai::ModelType type) const;
  Result<std::filesystem::path> ensure_model_available_by_id(std::string_view id) const;
  // One transfer per file name at a time; the file is verified against
  // `sha256` and a wrong file on disk is fetched once more.
  Status secure_download(std::string_view url, std::string_view file_name,
                         const std::filesystem::path& dir,
                         const std::optional<std::string>& sha256) const;
  // The main path when the bundle is usable once its missing or corrupt
  // auxiliary files are fetched again; none when a full download is needed.
  Result<std::optional<std::filesystem::path>> repair_partial_bundle_if_needed(
      const std::filesystem::path& models_dir, const std::filesystem::path& main_path,
      const ai::ModelConfig& record) const;
  Result<std::vector<ai::AdditionalFile>> collect_auxiliary_files_to_download(
      const std::filesystem::path& models_dir, const ai::ModelConfig& record) const;

  // ---- Transfer.
  // Up to three attempts against the hub, then a swap into `dir/file_name`.
  Status download_file(std::string_view url, std::string_view file_name,
                       const std::filesystem::path& dir,
                       const concurrency::CancelToken& token) const;
  void emit_progress(std::string_view file_name, std::string_view status,
                     std::optional<double> percentage) const;

  // ---- Checksums.
  // True: usable; false: missing, invalid or not matching (a mismatching
  // file is gone from its place); an error text when it cannot be read.
  Result<bool> verify_existing_file_checksum(const std::filesystem::path& path,
                                             const std::optional<std::string>& expected) const;

  // ---- Shared state, for callers that list or cancel transfers.
  std::vector<std::string> active_downloads() const;
  std::optional<concurrency::CancelToken> download_token(std::string_view file_name) const;
  bool is_verified(const std::filesystem::path& path) const;

  const ai::ModelCatalog& catalog() const { return *catalog_; }
  const std::optional<platform::shell::AppHandle>& app_handle() const { return app_; }

 private:
  struct Shared;
  struct CachedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;  // of the bytes as they arrived
  };

  std::optional<std::string> env(const char* name) const;
  Result<std::filesystem::path> prepare_models_dir() const;
  Result<CachedFile> download_with_hf_hub(std::string_view url, std::string_view file_name,
                                          const std::filesystem::path& dir,
                                          const concurrency::CancelToken& token) const;
  Status swap_into_place(const CachedFile& cached, std::string_view file_name,
                         const std::filesystem::path& target,
                         const std::filesystem::path& part) const;
  // Whether a file is there, retrying denied reads; denial in the end is
  // "absent".
  bool probe_present(const std::filesystem::path& path) const;
  // After a transfer (own or another caller's): the target's verdict.
  Status judge_downloaded(std::string_view file_name, const std::filesystem::path& target,
                          const std::optional<std::string>& sha256, bool waiter) const;
  MismatchAction mismatch_action_for(const std::filesystem::path& path) const;
  Status verify(const std::filesystem::path& path, const std::string& sha256) const;
  // The same verdict for a file whose digest was taken as it was written.
  Status verify_arrived(const std::filesystem::path& path, const std::string& sha256,
                        const std::string& actual) const;
  Result<std::filesystem::path> ensure_record(const ai::ModelConfig& record,
                                              const std::filesystem::path& models_dir,
                                              std::string_view label,
                                              concurrency::Clock::TimePoint start,
                                              bool full_metrics) const;
  Status check_program_digest(const ai::ModelConfig& record, std::string_view relative,
                              const std::optional<std::string>& digest) const;

  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<const ai::ModelCatalog> catalog_;
  std::shared_ptr<const concurrency::Clock> clock_;
  std::shared_ptr<ModelFileSystem> fs_;
  std::function<std::optional<std::string>(const char*)> env_;
  std::chrono::milliseconds hub_connect_limit_;
  ModelStoreTimings timings_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarvo::model_store
