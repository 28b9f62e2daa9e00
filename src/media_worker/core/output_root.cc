#include "media_worker/core/output_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/uuid.h"
#include "storage/file_io.h"

namespace zarvo::media_worker::core {
namespace {

namespace fs = std::filesystem;
using platform::process::UniqueFd;

constexpr std::string_view kMarkValue = "1";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::atomic<decltype(AttributeCalls::get)> g_get_attribute{&::lgetxattr};
std::atomic<decltype(AttributeCalls::set)> g_set_attribute{&::lsetxattr};

long system_openat2(int dir, const char* path, open_how* how, std::size_t size) {
  return ::syscall(SYS_openat2, dir, path, how, size);
}
std::atomic<Openat2Call> g_openat2{&system_openat2};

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
  if (resolved == root || (!resolved.has_filename() && resolved.parent_path() == root)) {
    return make_errorf(ErrorKind::kInvalidInput, "{} is the worker output root itself; outputs go below it", path);
  }
  if (!strictly_below(root, resolved)) {
    return make_errorf(ErrorKind::kInvalidInput, "{} lies outside the worker output root {}", path,
                       path_text(root));
  }
  return resolved;
}

namespace {

// Opens `relative` below `dir` one component at a time, never following a
// link, making missing folders when `create`.
Result<UniqueFd> open_components(int dir, const fs::path& relative, bool create) {
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(storage::os_error(errno));
  for (const fs::path& component : relative) {
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::unexpected(storage::os_error(EXDEV));
    int next = ::openat(current.get(), component.c_str(), kFolderFlags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(storage::os_error(errno));
      }
      next = ::openat(current.get(), component.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    // A link opened with O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR.
    if (next < 0) return std::unexpected(storage::os_error(errno == ENOTDIR ? ELOOP : errno));
    current = UniqueFd(next);
  }
  return current;
}

// One call where the kernel has openat2; component by component otherwise.
// Kernels before 5.6 answer ENOSYS, ones that do not know the struct's size
// E2BIG, and seccomp filters of containers and service sandboxes that do
// not list the call answer EPERM (openat2 itself never does: permissions
// give EACCES).
Result<UniqueFd> open_beneath(int dir, const fs::path& relative, bool create) {
  open_how how{};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const fs::path target = relative.empty() ? fs::path(".") : relative;
  const long fd = g_openat2.load()(dir, target.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == ENOSYS || errno == E2BIG || errno == EPERM || (errno == ENOENT && create)) {
    return open_components(dir, relative, create);
  }
  return std::unexpected(storage::os_error(errno));
}

std::string record_name(std::string_view name) {
  return fmt::format(".{}{}", name, kWorkerOutputRecordSuffix);
}

// "<device> <inode> <birth time>" of the entry itself: the number of a
// removed file is soon given to a new one, its birth time is not. Where
// the file system keeps no birth time, the change time stands in (any later
// change to the entry then makes it unrecognised, which refuses rather
// than replaces).
Result<std::string> identity_of(const HeldFolder& folder, std::string_view name) {
  struct statx st;
  if (::statx(folder.fd(), std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_CTIME | STATX_BTIME,
              &st) != 0) {
    return std::unexpected(storage::os_error(errno));
  }
  const struct statx_timestamp& born = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  return fmt::format("{}:{} {} {}.{:09}\n", st.stx_dev_major, st.stx_dev_minor,
                     static_cast<unsigned long long>(st.stx_ino), static_cast<long long>(born.tv_sec),
                     born.tv_nsec);
}

// The sidecar record of a mark, replaced whole.
Status write_record(const HeldFolder& folder, std::string_view name) {
  ZARVO_ASSIGN_OR_RETURN(const std::string identity, identity_of(folder, name));
  const std::string temporary = record_name(name) + ".tmp-" + base::uuid_v4_simple();
  UniqueFd fd(::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(storage::os_error(errno));
  Status written = storage::write_all(fd.get(), identity);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(storage::os_error(errno));
  if (written && ::renameat(folder.fd(), temporary.c_str(), folder.fd(), record_name(name).c_str()) != 0) {
    written = std::unexpected(storage::os_error(errno));
  }
  if (!written) (void)::unlinkat(folder.fd(), temporary.c_str(), 0);
  return written;
}

bool record_matches(const HeldFolder& folder, std::string_view name) {
  Result<std::string> identity = identity_of(folder, name);
  if (!identity) return false;
  UniqueFd fd(::openat(folder.fd(), record_name(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buffer[64];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == *identity;
}

Error not_made_here(const HeldFolder& folder, std::string_view name) {
  return not_made_here(folder.path() / std::string(name));
}

}  // namespace

Result<HeldFolder> HeldFolder::open(const fs::path& path) {
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), kFolderFlags));
  if (fd.get() < 0) return std::unexpected(storage::os_error(errno));
  return HeldFolder(std::move(fd), path);
}

Result<HeldFolder> HeldFolder::open_below(const fs::path& root, const fs::path& path, bool create) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return make_errorf(ErrorKind::kInvalidInput, "{} lies outside the worker output root {}", path_text(path),
                       path_text(root));
  }
  ZARVO_ASSIGN_OR_RETURN(HeldFolder top, open(root));
  ZARVO_ASSIGN_OR_RETURN(UniqueFd fd, open_beneath(top.fd(), relative == "." ? fs::path() : relative, create));
  return HeldFolder(std::move(fd), path);
}

Result<HeldFolder> HeldFolder::open_child(std::string_view name) const {
  const std::string child(name);
  UniqueFd fd(::openat(fd_.get(), child.c_str(), kFolderFlags | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(storage::os_error(errno == ENOTDIR ? ELOOP : errno));
  return HeldFolder(std::move(fd), path_ / child);
}

std::string HeldFolder::entry(std::string_view name) const {
  return fmt::format("/proc/self/fd/{}/{}", fd(), name);
}

std::string HeldFolder::entry_for_tool(std::string_view name) const {
  return fmt::format("/proc/{}/fd/{}/{}", ::getpid(), fd(), name);
}

Result<PrivateFolder> PrivateFolder::make(const HeldFolder& parent, std::string_view prefix) {
  const std::string name = std::string(prefix) + base::uuid_v4_simple();
  if (::mkdirat(parent.fd(), name.c_str(), 0700) != 0) return std::unexpected(storage::os_error(errno));
  Result<HeldFolder> folder = parent.open_child(name);
  // The lock says "its maker lives" to a later worker's sweep; it is taken
  // before the mark, so no marked staging folder is ever unlocked while its
  // maker runs.
  if (folder && ::flock(folder->fd(), LOCK_EX | LOCK_NB) != 0) folder = std::unexpected(storage::os_error(errno));
  if (!folder) {
    (void)::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
    return std::unexpected(folder.error());
  }
  PrivateFolder made(parent, std::move(*folder), name);
  ZARVO_TRY(mark_worker_output(parent, name));
  return made;
}

namespace {

// ".tmp-" and a random part of 32 lower-case hex digits, as
// PrivateFolder::make names its folders (the prefix before is free).
bool is_staging_name(std::string_view name) {
  constexpr std::size_t kRandom = 32;
  if (!name.starts_with('.') || name.size() < kRandom + 6) return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  const std::string_view before = name.substr(0, name.size() - kRandom);
  return before.find(".tmp-") != std::string_view::npos && before.back() == '-';
}

void remove_contents(const HeldFolder& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder.entry(""), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// A walk bounded in depth: output trees are a few levels deep, and a
// pathological one must not hold the worker's start.
constexpr int kMaxSweepDepth = 12;

std::size_t sweep(const HeldFolder& folder, int depth) {
  std::size_t removed = 0;
  std::vector<std::string> folders;
  std::error_code ec;
  for (fs::directory_iterator it(folder.entry(""), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::directory) {
      folders.push_back(it->path().filename().string());
    }
  }
  for (const std::string& name : folders) {
    Result<HeldFolder> child = folder.open_child(name);
    if (!child) continue;
    if (!is_staging_name(name)) {
      if (depth < kMaxSweepDepth) removed += sweep(*child, depth + 1);
      continue;
    }
    // Not the worker's, or its maker still holds the lock: left alone.
    if (!is_worker_output(folder, name) || ::flock(child->fd(), LOCK_EX | LOCK_NB) != 0) continue;
    remove_contents(*child);
    (void)::unlinkat(folder.fd(), record_name(name).c_str(), 0);
    if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_abandoned_staging(const fs::path& root) {
  Result<HeldFolder> top = HeldFolder::open(root);
  return top ? sweep(*top, 0) : 0;
}

PrivateFolder::PrivateFolder(const HeldFolder& parent, HeldFolder folder, std::string name)
    : parent_(&parent), folder_(std::move(folder)), name_(std::move(name)) {}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : parent_(other.parent_),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      kept_(std::exchange(other.kept_, true)) {}

PrivateFolder::~PrivateFolder() {
  if (folder_.fd() < 0) return;  // moved from
  // A mark kept beside the folder names it by this name only.
  (void)::unlinkat(parent_->fd(), record_name(name_).c_str(), 0);
  if (kept_) return;
  // What it holds goes through the held descriptor; the name in the parent
  // is removed only while it is an empty folder.
  remove_contents(folder_);
  (void)::unlinkat(parent_->fd(), name_.c_str(), AT_REMOVEDIR);
}

Result<ConfinedOutput> confine_output(std::string_view path, bool create) {
  ZARVO_ASSIGN_OR_RETURN(const fs::path root, output_root());
  ZARVO_ASSIGN_OR_RETURN(const fs::path resolved, confine_to_output_root(path));
  ZARVO_ASSIGN_OR_RETURN(HeldFolder folder, HeldFolder::open_below(root, resolved.parent_path(), create));
  return ConfinedOutput{std::move(folder), resolved.filename().string()};
}

Status mark_worker_output(const HeldFolder& folder, std::string_view name) {
  if (g_set_attribute.load()(folder.entry(name).c_str(), std::string(kWorkerOutputAttribute).c_str(), kMarkValue.data(),
                kMarkValue.size(), 0) == 0) {
    return ok();
  }
  if (errno != ENOTSUP) return std::unexpected(storage::os_error(errno));
  return write_record(folder, name);
}

bool is_worker_output(const HeldFolder& folder, std::string_view name) {
  char value[8];
  const ssize_t n =
      g_get_attribute.load()(folder.entry(name).c_str(), std::string(kWorkerOutputAttribute).c_str(), value, sizeof value);
  if (n < 0 && errno == ENOTSUP) return record_matches(folder, name);
  return n == static_cast<ssize_t>(kMarkValue.size()) && std::string_view(value, n) == kMarkValue;
}

Status check_replaceable_output(const HeldFolder& folder, std::string_view name) {
  struct stat st;
  if (::fstatat(folder.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return std::unexpected(storage::os_error(errno));
  }
  if (!is_worker_output(folder, name)) return std::unexpected(not_made_here(folder, name));
  return ok();
}

Status install_output(const HeldFolder& from, std::string_view made, const HeldFolder& to, std::string_view name) {
  const std::string made_name(made);
  const std::string target(name);
  ZARVO_TRY(mark_worker_output(from, made));
  struct stat st;
  if (::fstatat(to.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!is_worker_output(to, name)) return std::unexpected(not_made_here(to, name));
    if (::renameat(from.fd(), made_name.c_str(), to.fd(), target.c_str()) != 0) {
      return std::unexpected(storage::os_error(errno));
    }
    // A mark kept beside the entry names the old file until renewed.
    return mark_worker_output(to, name);
  }
  if (errno != ENOENT) return std::unexpected(storage::os_error(errno));
  if (::renameat2(from.fd(), made_name.c_str(), to.fd(), target.c_str(), RENAME_NOREPLACE) == 0) {
    return mark_worker_output(to, name);
  }
  int errnum = errno;
  if (errnum == EINVAL || errnum == ENOSYS) {
    // A file system without the no-replace rename: link, which never
    // replaces either, then drop the temporary name.
    if (::linkat(from.fd(), made_name.c_str(), to.fd(), target.c_str(), 0) == 0) {
      (void)::unlinkat(from.fd(), made_name.c_str(), 0);
      return mark_worker_output(to, name);
    }
    errnum = errno;
  }
  // An entry that appeared since the look is not the worker's.
  if (errnum == EEXIST) return std::unexpected(not_made_here(to, name));
  return std::unexpected(storage::os_error(errnum));
}

// The path forms hold the entry's folder as it is now.
Status mark_worker_output(const fs::path& path) {
  ZARVO_ASSIGN_OR_RETURN(const HeldFolder folder, HeldFolder::open(path.parent_path()));
  return mark_worker_output(folder, path.filename().native());
}

bool is_worker_output(const fs::path& path) {
  Result<HeldFolder> folder = HeldFolder::open(path.parent_path());
  return folder && is_worker_output(*folder, path.filename().native());
}

Status check_replaceable_output(const fs::path& path) {
  ZARVO_ASSIGN_OR_RETURN(const HeldFolder folder, HeldFolder::open(path.parent_path()));
  return check_replaceable_output(folder, path.filename().native());
}

Openat2Call set_openat2_call_for_testing(Openat2Call call) { return g_openat2.exchange(call); }

AttributeCalls set_attribute_calls_for_testing(AttributeCalls calls) {
  return AttributeCalls{g_get_attribute.exchange(calls.get), g_set_attribute.exchange(calls.set)};
}

}  // namespace zarvo::media_worker::core
