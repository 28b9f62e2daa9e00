#include "media_worker/core/output_root.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/unicode.h"
#include "storage/file_io.h"

namespace zarvo::media_worker::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkValue = "1";

std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.string()); }

// Component by component, so "/root-other" is not below "/root".
bool strictly_below(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end() && !p->empty();
}

Error not_made_here(const fs::path& path) {
  return Error(fmt::format("refusing to replace {}, which the worker did not make", path_text(path)),
               ErrorKind::kInvalidInput);
}

}  // namespace

Result<fs::path> output_root() {
  const char* value = std::getenv(std::string(kOutputRootVariable).c_str());
  if (value == nullptr) {
    return make_errorf(ErrorKind::kUnavailable, "{} must be set by the launcher", kOutputRootVariable);
  }
  if (*value == '\0') return make_errorf(ErrorKind::kUnavailable, "{} must not be empty", kOutputRootVariable);
  const fs::path root(value);
  if (Status s = storage::create_dir_all(root); !s) {
    return make_errorf(ErrorKind::kIo, "failed to create worker output root {}: {}", root.string(),
                       s.error().message());
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(root, ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "failed to create worker output root {}: {}", root.string(),
                       storage::fs_error(ec).message());
  }
  return resolved;
}

Result<fs::path> resolve_requested_path(std::string_view path, std::string_view what) {
  if (path.empty()) return make_errorf(ErrorKind::kInvalidInput, "an empty path names no {}", what);
  if (path.find('\0') != std::string_view::npos) {
    return make_error("path contains a NUL byte", ErrorKind::kInvalidInput);
  }
  std::error_code ec;
  // Links in the existing part are followed, ".." in the rest is folded: the
  // answer is where the file system would put the entry.
  fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(std::string(path))), ec);
  if (ec) return std::unexpected(storage::fs_error(ec));
  return resolved;
}

Result<fs::path> confine_to_output_root(std::string_view path) {
  ZARVO_ASSIGN_OR_RETURN(const fs::path root, output_root());
  ZARVO_ASSIGN_OR_RETURN(fs::path resolved, resolve_requested_path(path, "output"));
  if (!strictly_below(root, resolved)) {
    return make_errorf(ErrorKind::kInvalidInput, "{} lies outside the worker output root {}", path,
                       path_text(root));
  }
  return resolved;
}

void mark_worker_output(const fs::path& path) {
  (void)::lsetxattr(path.c_str(), std::string(kWorkerOutputAttribute).c_str(), kMarkValue.data(),
                    kMarkValue.size(), 0);
}

bool is_worker_output(const fs::path& path) {
  char value[8];
  const ssize_t n =
      ::lgetxattr(path.c_str(), std::string(kWorkerOutputAttribute).c_str(), value, sizeof value);
  return n == static_cast<ssize_t>(kMarkValue.size()) && std::string_view(value, n) == kMarkValue;
}

Status check_replaceable_output(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return std::unexpected(storage::os_error(errno));
  }
  if (!is_worker_output(path)) return std::unexpected(not_made_here(path));
  return ok();
}

Status install_output(const fs::path& made, const fs::path& path) {
  mark_worker_output(made);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!is_worker_output(path)) return std::unexpected(not_made_here(path));
    if (::rename(made.c_str(), path.c_str()) != 0) return std::unexpected(storage::os_error(errno));
    return ok();
  }
  if (errno != ENOENT) return std::unexpected(storage::os_error(errno));
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int errnum = errno;
  if (errnum == EINVAL || errnum == ENOSYS) {
    // A file system without the no-replace rename: link, which never
    // replaces either, then drop the temporary name.
    if (::link(made.c_str(), path.c_str()) == 0) {
      (void)::unlink(made.c_str());
      return ok();
    }
    errnum = errno;
  }
  // An entry that appeared since the look is not the worker's.
  if (errnum == EEXIST) return std::unexpected(not_made_here(path));
  return std::unexpected(storage::os_error(errnum));
}

}  // namespace zarvo::media_worker::core
