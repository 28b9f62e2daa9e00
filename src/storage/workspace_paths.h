// Workspace folders and the active workspace's paths: where a workspace lives,
// the five folders it always has, and its database, vector and cache paths.
//
// Every call reads the registry again, so a switch of the active workspace by
// any writer takes effect at the next call.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "storage/workspace_types.h"

namespace zarvo::platform::shell {
class AppHandle;
}

namespace zarvo::storage {

// Created in this order in every workspace root.
inline constexpr std::string_view kWorkspaceFolders[] = {"lancedb", "cache", "temp", "originals",
                                                         "faces"};
inline constexpr std::string_view kWorkspaceDbFileName = "zarvo.db";

// Local: <app data>/workspaces/<id> (the id must be one plain folder name);
// external: the trimmed storage root as written. No file access.
Result<std::filesystem::path> workspace_root_from_summary(const platform::shell::AppHandle& app,
                                                          const WorkspaceSummary& summary);
// Creates the workspace's five folders (and a missing root); returns the root.
Result<std::filesystem::path> ensure_workspace_dirs_for_summary(const platform::shell::AppHandle& app,
                                                                const WorkspaceSummary& summary);
// The first workspace with exactly this id, or "workspace not found".
Result<const WorkspaceSummary*> workspace_from_registry(const WorkspaceRegistry& registry,
                                                        std::string_view id);
// Strict registry read (no creation, no recovery), then the folders of `id`.
Result<std::filesystem::path> ensure_workspace_dirs(const platform::shell::AppHandle& app,
                                                    std::string_view id);

Result<WorkspaceSummary> get_active_workspace(const platform::shell::AppHandle& app);
Result<std::string> get_active_workspace_id(const platform::shell::AppHandle& app);
Result<std::filesystem::path> active_workspace_root(const platform::shell::AppHandle& app);
Result<std::filesystem::path> active_workspace_db_path(const platform::shell::AppHandle& app);
Result<std::filesystem::path> active_workspace_lancedb_dir(const platform::shell::AppHandle& app);
Result<std::filesystem::path> active_workspace_cache_dir(const platform::shell::AppHandle& app);

// True for a text that names exactly one ordinary folder entry: not empty, not
// "." or "..", no "/" and no NUL.
bool is_single_path_component(std::string_view text);

}  // namespace zarvo::storage
