// The check of a run's model files before its work starts: every file at
// once, so that one run names every missing or mismatching file, and where
// the run looked for them.
#include <algorithm>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "model_store/checksum.h"
#include "model_store/digest_overrides.h"
#include "model_store/model_manager.h"
#include "model_store/model_manager_state.h"
#include "model_store/relative_path.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = kManagerLogTarget;
constexpr char kWorkerVariable[] = "ZARVO_EXTERNAL_INGESTION_WORKER";
constexpr char kCacheVariable[] = "ZARVO_WORKER_MODEL_CACHE";

// One file a model of the run needs.
struct NeededFile {
  std::string relative;  // in the models folder: the key of a digest override
  std::string model;     // the catalog id, else the name
  std::optional<std::string> sha256;
};

struct Absent {
  const NeededFile* file;
  std::string why;  // "missing", "empty", ...
};

std::string model_label(const ai::ModelConfig& record) { return record.id ? *record.id : record.name; }

// Removes `folder` and every folder below it that holds no file, deepest
// first; a folder that holds anything else stays, as does a link.
void remove_empty_folders(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(it->symlink_status(ec))) children.push_back(it->path());
  }
  for (const fs::path& child : children) remove_empty_folders(child);
  fs::remove(folder, ec);  // refused for a folder that is not empty
}

// The folders a download of `needed` into `dir` makes that are not there
// now, deepest first: the files' own folders, the hub client's cache and
// `dir` itself. A download that fails leaves them empty; the run removes
// them again, so that a failed run adds nothing to the user's folders.
std::vector<fs::path> folders_a_download_makes(const fs::path& dir, const std::vector<NeededFile>& needed) {
  std::vector<fs::path> folders;
  auto add = [&](const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) return;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  };
  for (const NeededFile& f : needed) {
    auto path = join_relative(dir, f.relative);
    if (!path) continue;
    for (fs::path at = path->parent_path(); at != dir && at.has_relative_path() && at != at.parent_path();
         at = at.parent_path()) {
      add(at);
    }
  }
  add(dir / kHubCacheFolder);
  add(dir);
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  return folders;
}

}  // namespace

Status ModelManager::check_models_for_run(std::span<const ai::ModelType> types) const {
  refresh_models_workspace_scope_setting();
  const std::optional<std::string> worker = env(kWorkerVariable);
  const std::optional<std::string> cache = env(kCacheVariable);
  const bool named_by_variable = worker && cache && !cache->empty();
  ZARVO_ASSIGN_OR_RETURN(const fs::path dir, get_models_dir());
  const std::string dir_text = dir.string();

  // Where the run looked, and what would make it look elsewhere.
  std::string where;
  if (named_by_variable) {
    where = fmt::format("The run looked in {}, the folder {} names (read because {} is set).", dir_text,
                        kCacheVariable, kWorkerVariable);
  } else {
    where = fmt::format("The run looked in {}, the {} models folder", dir_text,
                        shared_->models_workspace_scoped.load() ? "library workspace's" : "application's");
    if (worker) {
      where += fmt::format(": {} is set but {} is empty or not set.", kWorkerVariable, kCacheVariable);
    } else if (cache && !cache->empty()) {
      where += fmt::format(
          ": {} is set ({}) but not used, since it is read only when {} is set too (even empty, as in {}= {}=…).",
          kCacheVariable, *cache, kWorkerVariable, kWorkerVariable, kCacheVariable);
    } else {
      where += fmt::format("; to use another folder, set {} (even empty) and {} to that folder.", kWorkerVariable,
                           kCacheVariable);
    }
  }

  std::vector<NeededFile> needed;
  std::vector<ai::ModelType> chosen;
  for (ai::ModelType type : types) {
    std::optional<ai::ModelConfig> record = select_model_config(type);
    if (!record) return make_errorf(ErrorKind::kNotFound, "No model configured for {}", ai::debug_name(type));
    chosen.push_back(type);
    needed.push_back({record->filename, model_label(*record), record->sha256});
    for (const ai::AdditionalFile& aux : record->additional_files) {
      needed.push_back({aux.path, model_label(*record), catalog_->additional_file_sha256(*record, aux.path)});
    }
  }

  std::error_code ec;
  if (named_by_variable && dir.is_relative()) {
    // A relative path would be read from whatever folder the run happens to
    // start in, which a script or another shell need not share with the
    // user's own: the same setting would find other files, or none.
    const fs::path here = fs::current_path(ec);
    std::string whole = (here / dir).lexically_normal().string();
    while (whole.size() > 1 && whole.ends_with('/')) whole.pop_back();
    return make_errorf(ErrorKind::kInvalidInput,
                       "The models folder {} is a relative path ({} names it): only absolute paths are taken, "
                       "as the run would otherwise read it from the folder it starts in ({}). Point {} at the "
                       "folder's whole path{}.",
                       dir_text, kCacheVariable, ec ? std::string("unknown") : here.string(), kCacheVariable,
                       ec ? std::string() : fmt::format(", such as {}", whole));
  }
  if (named_by_variable && !fs::is_directory(dir, ec)) {
    std::vector<std::string> names;
    for (const NeededFile& f : needed) names.push_back(f.relative);
    const bool exists = fs::exists(dir, ec);
    return make_errorf(ErrorKind::kNotFound,
                       "The models folder {} {} ({} names it; the run does not create it). It must "
                       "hold the {} files the run needs: {}. Point {} at the folder that holds them.",
                       dir_text, exists ? "is not a folder" : "does not exist", kCacheVariable, needed.size(),
                       fmt::join(names, ", "), kCacheVariable);
  }

  std::vector<DigestMismatch> mismatches;
  std::vector<Absent> absent;
  for (const NeededFile& f : needed) {
    ZARVO_ASSIGN_OR_RETURN(const fs::path path, join_relative(dir, f.relative));
    if (!probe_present(path)) {
      std::string why = "missing";
      if (fs_->metadata(mismatch_path_for(path))) {
        why = fmt::format("missing, with {} beside it (the name a run gives a file it set aside because it "
                          "did not match its digest)",
                          mismatch_path_for(path).filename().string());
      }
      absent.push_back({&f, std::move(why)});
      continue;
    }
    // A digest decides for itself (stand-ins may be smaller than any
    // published file); without one, only the cheap test is made.
    if (!f.sha256) {
      if (!is_existing_file_valid(path)) absent.push_back({&f, "empty or too small to be this file"});
      continue;
    }
    if (is_verified(path)) continue;
    note_digest_check(path, *f.sha256);
    auto actual = sha256_of_file(*fs_, path);
    if (!actual) return std::unexpected(actual.error());
    if (*actual == *f.sha256) {
      std::lock_guard lock(shared_->verified_mu);
      shared_->verified_files.insert(path.string());
    } else {
      mismatches.push_back({f.relative, f.model, *f.sha256, std::move(*actual)});
    }
  }

  const std::optional<std::string> overrides_file = [&]() -> std::optional<std::string> {
    auto named = env(kDigestOverridesVariable);
    if (named && !named->empty()) return named;
    return std::nullopt;
  }();
  if (!mismatches.empty()) {
    std::vector<std::string> more;
    if (!absent.empty()) {
      // Counted apart from the mismatches the message's first line counts.
      more.push_back(fmt::format("{} other model file{} the run needs {} not there:", absent.size(),
                                 absent.size() == 1 ? "" : "s", absent.size() == 1 ? "is" : "are"));
    }
    for (const Absent& a : absent) more.push_back(fmt::format("  {} ({}): {}", a.file->relative, a.file->model, a.why));
    more.push_back(where);
    return make_error(digest_mismatch_text(dir, mismatches, overrides_file, more), ErrorKind::kInvalidInput);
  }
  if (absent.empty()) return ok();

  // Missing files are the catalog's to download; a download that cannot
  // succeed says which files it was for and where they were looked for.
  for (const Absent& a : absent) {
    ZARVO_INFO(kLogTarget, "[ModelManager] {} ({}) {} in {}: downloading it", a.file->relative, a.file->model,
               a.why, dir_text);
  }
  const std::vector<fs::path> made = folders_a_download_makes(dir, needed);
  std::optional<Error> failed;
  for (ai::ModelType type : chosen) {
    auto available = ensure_model_available(type);
    if (!available && !failed) failed = available.error();
  }
  if (!failed) return ok();
  for (const fs::path& folder : made) remove_empty_folders(folder);
  std::string text = fmt::format("{} model file{} the run needs {} not in {} and could not be downloaded ({}):",
                                 absent.size(), absent.size() == 1 ? "" : "s", absent.size() == 1 ? "is" : "are",
                                 dir_text, failed->message());
  for (const Absent& a : absent) text += fmt::format("\n  {} ({}): {}", a.file->relative, a.file->model, a.why);
  text += "\n" + where;
  return make_error(std::move(text), failed->kind());
}

}  // namespace zarvo::model_store
