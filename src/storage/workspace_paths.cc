/*
 * Turns registry entries into folders on disk, and the active workspace into concrete paths. The
 * active_* calls build on each other: the entry is found, its id is looked up again in a fresh
 * registry read, its folders are created, and a name is appended to the root. They go through
 * ensure_initialized, which takes workspace_init_lock(), so a caller must not already hold that
 * lock.
 */
#include "storage/workspace_paths.h"

#include "base/debug_text.h"
#include "base/unicode.h"
#include "platform/shell/app_handle.h"
#include "storage/file_io.h"
#include "storage/workspace_registry.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

// Names with dots inside, such as "a..b", pass. A NUL is refused because system calls would end
// the path there.
bool is_single_path_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

Result<fs::path> workspace_root_from_summary(const platform::shell::AppHandle& app,
                                             const WorkspaceSummary& summary) {
  // The kind alone picks the branch, so a storage_root on a local workspace is ignored and the id
  // of an external one is not checked.
  if (summary.storage_kind == WorkspaceStorageKind::External) {
    if (!summary.storage_root) {
      return make_error("external workspace missing storage_root", ErrorKind::kInvalidInput);
    }
    std::string_view root = base::trim(*summary.storage_root);
    if (root.empty()) {
      return make_error("external workspace storage_root cannot be empty",
                        ErrorKind::kInvalidInput);
    }
    return fs::path(std::string(root));
  }
  // The registry file is outside input: an id such as "../x" or "/x" would put
  // a local workspace (and the folders created for it) outside the
  // workspaces folder.
  if (!is_single_path_component(summary.id)) {
    return make_errorf(ErrorKind::kInvalidInput, "invalid workspace id for a local workspace: {}",
                       base::debug_quote(summary.id));
  }
  ZARVO_ASSIGN_OR_RETURN(fs::path data_dir, app_data_dir(app));
  return data_dir / "workspaces" / summary.id;
}

// Stops at the first folder that fails and leaves the earlier ones in place. It runs on every
// initialisation, so existing folders must be accepted.
Result<fs::path> ensure_workspace_dirs_for_summary(const platform::shell::AppHandle& app,
                                                   const WorkspaceSummary& summary) {
  ZARVO_ASSIGN_OR_RETURN(fs::path root, workspace_root_from_summary(app, summary));
  for (std::string_view folder : kWorkspaceFolders) ZARVO_TRY(create_dir_all(root / folder));
  return root;
}

// The pointer refers into the registry's vector, so it is valid while that registry lives and its
// list is unchanged.
Result<const WorkspaceSummary*> workspace_from_registry(const WorkspaceRegistry& registry,
                                                        std::string_view id) {
  for (const WorkspaceSummary& w : registry.workspaces) {
    if (w.id == id) return &w;
  }
  return make_error("workspace not found", ErrorKind::kNotFound);
}

Result<fs::path> ensure_workspace_dirs(const platform::shell::AppHandle& app, std::string_view id) {
  ZARVO_ASSIGN_OR_RETURN(WorkspaceRegistry registry, read_registry(app));
  ZARVO_ASSIGN_OR_RETURN(const WorkspaceSummary* workspace, workspace_from_registry(registry, id));
  return ensure_workspace_dirs_for_summary(app, *workspace);
}

// Initialisation comes first because it repairs an active id that matches no entry; the registry
// is then loaded afresh and a copy of the entry returned.
Result<WorkspaceSummary> get_active_workspace(const platform::shell::AppHandle& app) {
  ZARVO_TRY(ensure_initialized(app));
  ZARVO_ASSIGN_OR_RETURN(WorkspaceRegistry registry, load_or_create_registry(app));
  for (const WorkspaceSummary& w : registry.workspaces) {
    if (w.id == registry.active_workspace_id) return w;
  }
  return make_error("active workspace not found", ErrorKind::kNotFound);
}

Result<std::string> get_active_workspace_id(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(WorkspaceSummary workspace, get_active_workspace(app));
  return workspace.id;
}

Result<fs::path> active_workspace_root(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(std::string id, get_active_workspace_id(app));
  ZARVO_TRY(ensure_initialized(app));
  return ensure_workspace_dirs(app, id);
}

Result<fs::path> active_workspace_db_path(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path root, active_workspace_root(app));
  // Names the database file without creating it; just the folder around it is ensured.
  return root / kWorkspaceDbFileName;
}

Result<fs::path> active_workspace_lancedb_dir(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path root, active_workspace_root(app));
  // This name and "cache" below must stay in step with kWorkspaceFolders, which is what gets them
  // created.
  return root / "lancedb";
}

Result<fs::path> active_workspace_cache_dir(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path root, active_workspace_root(app));
  return root / "cache";
}

}  // namespace zarvo::storage
