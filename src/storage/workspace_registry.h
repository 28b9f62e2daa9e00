// The application data directory and the workspace registry file in it:
// reading, writing, creating the default registry (moving the older
// single-library layout into it) and repairing it on every initialisation.
//
// Nothing is cached: every call re-reads ZARVO_APP_DATA_DIR and the file.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "storage/workspace_types.h"

namespace zarvo::platform::shell {
class AppHandle;
}

namespace zarvo::storage {

// Names the older layout kept directly in the application data directory; they
// move into the default workspace when the default registry is created.
inline constexpr std::string_view kFaceClusterArchiveFileName = "face_clusters.rkyv";
inline constexpr std::string_view kLegacyItems[] = {
    "zarvo.db", "lancedb", "cache",  "temp", "originals", "faces", kFaceClusterArchiveFileName,
    "face_clusters.json"};

// ZARVO_APP_DATA_DIR trimmed when set and not blank, else the shell's
// application data directory ("failed to resolve app data dir" on failure).
Result<std::filesystem::path> app_data_dir(const platform::shell::AppHandle& app);
// <app data>/workspaces/registry.json
Result<std::filesystem::path> registry_path(const platform::shell::AppHandle& app);

Result<WorkspaceRegistry> read_registry(const platform::shell::AppHandle& app);
Status write_registry(const platform::shell::AppHandle& app, const WorkspaceRegistry& registry);

// The registry on disk, or a fresh default registry when the file is missing or
// broken in one of the recoverable ways (the broken file is set aside first).
Result<WorkspaceRegistry> load_or_create_registry(const platform::shell::AppHandle& app);
Result<WorkspaceRegistry> initialize_default_registry(const platform::shell::AppHandle& app);

// Under workspace_init_lock: load or create, repair, create every workspace's
// folders, write back.
Status ensure_initialized(const platform::shell::AppHandle& app);

// The process-wide lock that serialises ensure_initialized.
std::mutex& workspace_init_lock();

// Building blocks, exposed for their own tests.
Status ensure_parent(const std::filesystem::path& path);
// Writes through "<stem>.json.tmp.<uuid>" beside `path`, synced and renamed,
// with a copy fallback when the rename fails.
Status write_registry_file_atomically(const std::filesystem::path& path, std::string_view bytes);
bool is_registry_not_found_error(const Error& error);
bool should_recover_registry_read_error(const Error& error);
void backup_corrupted_registry(const std::filesystem::path& path);
Status move_legacy_item_if_exists(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& workspace_root,
                                  std::string_view name);

}  // namespace zarvo::storage
