/*
 * Loads, repairs and saves the workspace registry, a JSON file under the app data folder.
 * ensure_initialized is the main path: under a process-wide lock it loads or creates the registry,
 * normalises it, creates each workspace's folders and writes the file back. Loading starts from
 * the default registry when the file is missing or its parse error is a recoverable one, after
 * setting a damaged file aside. Creating the default also moves legacy items from the data folder
 * into the default workspace.
 */
#include "storage/workspace_registry.h"

#include <system_error>

#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/shell/app_data_override.h"
#include "platform/shell/app_handle.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"
#include "storage/workspace_paths.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

namespace {

// Matched as substrings of the parser's error text, so rewording those errors would switch
// recovery off.
constexpr std::string_view kRecoverableParseMessages[] = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "expected value at line 1 column 1",
    "expected ident at line 1 column 2",
};

// Repairs applied by every initialisation before the registry is rewritten.
void normalize_registry(WorkspaceRegistry& registry) {
  if (registry.workspaces.empty()) {
    registry.workspaces.push_back(default_workspace_summary());
    registry.active_workspace_id = std::string(kDefaultWorkspaceId);
  }
  bool active_found = false;
  for (const WorkspaceSummary& w : registry.workspaces) {
    if (w.id == registry.active_workspace_id) active_found = true;
  }
  // front() relies on the empty case handled above. Example: with workspaces "a" and "b" and
  // active id "c", "a" becomes active.
  if (!active_found) registry.active_workspace_id = registry.workspaces.front().id;
  for (WorkspaceSummary& w : registry.workspaces) {
    bool usable_root = w.storage_root && !base::trim(*w.storage_root).empty();
    // An external entry without a root would make workspace_root_from_summary fail, and with it
    // the initialisation of every workspace, so it becomes local.
    if (w.storage_kind == WorkspaceStorageKind::External && !usable_root) {
      w.storage_kind = WorkspaceStorageKind::Local;
      w.storage_root.reset();
    }
  }
}

}  // namespace

// The mutex is allocated once and not destroyed, so it stays usable while static objects are torn
// down at exit. It is not recursive: code running under it must not call ensure_initialized.
std::mutex& workspace_init_lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

Result<fs::path> app_data_dir(const platform::shell::AppHandle& app) {
  if (auto overridden = platform::shell::app_data_dir_override()) return *overridden;
  return with_context(app.app_data_dir(), "failed to resolve app data dir");
}

Result<fs::path> registry_path(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path dir, app_data_dir(app));
  return dir / "workspaces" / "registry.json";
}

Result<WorkspaceRegistry> read_registry(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path path, registry_path(app));
  ZARVO_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path));
  return registry_from_json(bytes);
}

Status ensure_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return ok();
  return create_dir_all(parent);
}

Status write_registry(const platform::shell::AppHandle& app, const WorkspaceRegistry& registry) {
  ZARVO_ASSIGN_OR_RETURN(fs::path path, registry_path(app));
  ZARVO_TRY(ensure_parent(path));
  return write_registry_file_atomically(path, registry_to_json(registry));
}

Status write_registry_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty()) {
    return make_errorf(ErrorKind::kInvalidInput, "path has no parent: {}", path.string());
  }
  ZARVO_TRY(create_dir_all(parent));
  fs::path temp = path;
  // "registry.json" becomes "registry.json.tmp.<uuid>" in the same folder, which keeps the rename
  // within one directory; the unique part keeps concurrent writers off each other's temporary
  // file.
  temp.replace_extension("json.tmp." + base::uuid_v4_simple());
  auto replaced = replace_file_atomically(path, temp, bytes);
  if (replaced) return ok();
  // The in-place fallback is reserved for a failed rename; an error from another step is returned
  // unchanged.
  if (replaced.error().step != AtomicWriteStep::kRename) {
    return std::unexpected(std::move(replaced.error().error));
  }
  // A rename can be refused where an in-place write still works; it is not
  // atomic, but it is better than leaving the old registry in place.
  Status copied = overwrite_file(path, bytes);
  if (copied) return ok();
  return std::unexpected(copied.error().with_context(
      fmt::format("failed to replace registry {} after rename error: {}", path.string(),
                  replaced.error().error.message())));
}

bool is_registry_not_found_error(const Error& error) {
  return error.is(ErrorKind::kNotFound) ||
         error.message().find("No such file or directory") != std::string::npos;
}

// Errors that match none of the messages are passed on by load_or_create_registry, so that
// registry file is left as it is.
bool should_recover_registry_read_error(const Error& error) {
  for (std::string_view message : kRecoverableParseMessages) {
    if (error.message().find(message) != std::string::npos) return true;
  }
  return false;
}

// Best effort, with no status returned. The millisecond time in the name sets backups apart, and
// when renaming fails the original is removed only after a successful copy.
void backup_corrupted_registry(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  fs::path backup = parent / fmt::format("registry.corrupt-{}.json", base::now_ms_i64());
  std::error_code ec;
  fs::rename(path, backup, ec);
  if (!ec) return;
  if (copy_file_contents(path, backup)) fs::remove(path, ec);
}

Status move_legacy_item_if_exists(const fs::path& data_dir, const fs::path& workspace_root,
                                  std::string_view name) {
  fs::path source = data_dir / name;
  if (!metadata_readable(source)) return ok();
  fs::path target = workspace_root / name;
  std::error_code ec;
  // An existing target wins and the legacy item stays where it was, so a repeated migration does
  // not replace newer data.
  if (fs::exists(target, ec)) return ok();
  ZARVO_TRY(ensure_parent(target));
  fs::rename(source, target, ec);
  if (ec) {
    return std::unexpected(fs_error(ec).with_context(fmt::format(
        "failed to move legacy item {} to {}", source.string(), target.string())));
  }
  return ok();
}

Result<WorkspaceRegistry> initialize_default_registry(const platform::shell::AppHandle& app) {
  WorkspaceRegistry registry = default_registry();
  ZARVO_ASSIGN_OR_RETURN(fs::path root, workspace_root_from_summary(app, registry.workspaces[0]));
  ZARVO_ASSIGN_OR_RETURN(fs::path data_dir, app_data_dir(app));
  ZARVO_TRY(create_dir_all(root));
  // Items move before the registry is written. If a move fails there is still no new registry, so
  // the next load comes back here and passes over items already moved, whose sources are gone.
  for (std::string_view name : kLegacyItems) {
    ZARVO_TRY(move_legacy_item_if_exists(data_dir, root, name));
  }
  ZARVO_TRY(create_dir_all(root));
  ZARVO_TRY(write_registry(app, registry));
  return registry;
}

Result<WorkspaceRegistry> load_or_create_registry(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path path, registry_path(app));
  if (!metadata_readable(path)) return initialize_default_registry(app);
  Result<WorkspaceRegistry> read = read_registry(app);
  if (read) return read;
  // Covers a file that disappears between the check above and the read.
  if (is_registry_not_found_error(read.error())) return initialize_default_registry(app);
  if (!should_recover_registry_read_error(read.error())) return read;
  backup_corrupted_registry(path);
  return with_context(
      initialize_default_registry(app),
      fmt::format("failed to recover corrupted workspace registry at {}", path.string()));
}

Status ensure_initialized(const platform::shell::AppHandle& app) {
  // Held through load, repair and write, so two initialisations in this process cannot interleave.
  // The functions called below must not take this lock.
  std::lock_guard<std::mutex> hold(workspace_init_lock());
  ZARVO_ASSIGN_OR_RETURN(WorkspaceRegistry registry, load_or_create_registry(app));
  normalize_registry(registry);
  // Folders come before the write: if one cannot be created, the call fails and the normalised
  // registry is not saved.
  for (const WorkspaceSummary& workspace : registry.workspaces) {
    ZARVO_TRY(ensure_workspace_dirs_for_summary(app, workspace));
  }
  if (registry.version != kRegistryVersion) registry.version = kRegistryVersion;
  // The migration version is only ever raised, so a higher number in the file is kept, whereas the
  // format version above is set to the current one in both directions.
  if (registry.migration_version < kRegistryMigrationVersion) {
    registry.migration_version = kRegistryMigrationVersion;
  }
  return write_registry(app, registry);
}

}  // namespace zarvo::storage
