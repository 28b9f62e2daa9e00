#include "storage/output_guard.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.h"
#include "storage/file_io.h"

namespace zarvo::storage {
namespace {

// The path with every link and "." or ".." resolved as far as it exists.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path.lexically_normal();
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// The (device, inode) of what `path` names, links followed; none when it
// cannot be read.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Whether `inner` is `outer` or lies below it, component by component.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto it = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;  // the empty last part of a trailing "/"
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  return true;
}

}  // namespace

Status check_output_is_not_input(const std::filesystem::path& output, std::span<const GuardedPath> inputs) {
  const std::filesystem::path out = resolved(output);
  const auto out_identity = file_identity(output);
  for (const GuardedPath& input : inputs) {
    bool same = out == resolved(input.path);
    if (!same && out_identity) same = out_identity == file_identity(input.path);
    if (same) {
      return make_error(fmt::format("The output JSON {} is {} {}; the report never replaces its input",
                                    output.string(), input.what, input.path.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return {};
}

Status check_output_outside_folders(const std::filesystem::path& output, std::span<const GuardedPath> folders) {
  const std::filesystem::path out = resolved(output);
  // The folders that exist above the output, by identity.
  std::vector<std::pair<dev_t, ino_t>> above;
  for (std::filesystem::path folder = out;; folder = folder.parent_path()) {
    if (auto identity = file_identity(folder)) above.push_back(*identity);
    if (!folder.has_relative_path()) break;
  }
  for (const GuardedPath& folder : folders) {
    bool inside = is_within(out, resolved(folder.path));
    if (!inside) {
      const auto identity = file_identity(folder.path);
      inside = identity && std::find(above.begin(), above.end(), *identity) != above.end();
    }
    if (inside) {
      return make_error(fmt::format("The output JSON {} lies in {} {}; write the report outside it",
                                    output.string(), folder.what, folder.path.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return {};
}

namespace {

// The replacement check of `name` relative to the open folder `dir_fd`
// (AT_FDCWD: the working folder), worded with `output` as typed.
Status check_replaceable_at(int dir_fd, const std::string& name, const std::filesystem::path& output,
                            const ReportKind& kind) {
  const auto refuse = [&](std::string_view why) -> Status {
    return make_error(fmt::format("The output JSON {} is an existing file that is not {} ({}); "
                                  "the report replaces only an earlier report",
                                  output.string(), kind.name, why),
                      ErrorKind::kInvalidInput);
  };
  // The metadata alone decides for anything but a regular file: opening a
  // device node can act on the device.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
    // Nothing there yet (or a parent that is a file, which the write names).
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return refuse(os_error(errno).message());
  }
  if (S_ISDIR(st.st_mode)) return refuse("a folder, not a regular file");
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  auto text = read_regular_file_bounded_at(dir_fd, name, kind.max_bytes);
  if (!text) return refuse(text.error().message());
  if (text->empty()) return refuse("an empty file, which this program never leaves");
  if (kind.is_report && kind.is_report(*text)) return {};
  return refuse("its content is not a report");
}

// Where a folder is on its file system, whatever names or mounts lead to
// it: the file system's device ("major:minor", as the mount table gives
// it) and the folder's path from that file system's own root. Two names of
// one folder (a link, a bind mount) have the same location, and a folder
// is inside another when its location path is below the other's on the
// same device. None when the kernel's tables cannot be read.
struct FsLocation {
  std::string device;
  std::filesystem::path path;
};

// A mount table field with its "\040"-style escapes undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<FsLocation> filesystem_location(int fd) {
  constexpr std::uint64_t kMaxTableBytes = std::uint64_t{16} << 20;
  auto info = read_regular_file_bounded(fmt::format("/proc/self/fdinfo/{}", fd), kMaxTableBytes);
  if (!info) return std::nullopt;
  const std::size_t at = info->find("mnt_id:");
  if (at == std::string::npos) return std::nullopt;
  const std::string mount_id = [&] {
    std::size_t i = at + 7;
    while (i < info->size() && ((*info)[i] == ' ' || (*info)[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < info->size() && (*info)[end] >= '0' && (*info)[end] <= '9') ++end;
    return info->substr(i, end - i);
  }();
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || where.native().ends_with(" (deleted)")) return std::nullopt;
  auto table = read_regular_file_bounded("/proc/self/mountinfo", kMaxTableBytes);
  if (!table) return std::nullopt;
  std::size_t start = 0;
  while (start < table->size()) {
    std::size_t end = table->find('\n', start);
    if (end == std::string::npos) end = table->size();
    const std::string_view line(table->data() + start, end - start);
    start = end + 1;
    // "id parent major:minor root mount-point options ..."
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size() && fields.size() < 5;) {
      const std::size_t space = std::min(line.find(' ', i), line.size());
      fields.push_back(line.substr(i, space - i));
      i = space + 1;
    }
    if (fields.size() < 5 || fields[0] != mount_id) continue;
    const std::filesystem::path root = unescape_mount_field(fields[3]);
    const std::filesystem::path mount_point = unescape_mount_field(fields[4]);
    if (!is_within(where, mount_point)) return std::nullopt;
    std::filesystem::path below = root;
    auto it = where.begin();
    for (const auto& part : mount_point) {
      if (!part.empty()) ++it;
    }
    for (; it != where.end(); ++it) {
      if (!it->empty() && *it != "/") below /= *it;
    }
    return FsLocation{std::string(fields[2]), below.lexically_normal()};
  }
  return std::nullopt;
}

std::optional<FsLocation> folder_location(const std::filesystem::path& folder) {
  platform::process::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return filesystem_location(fd.get());
}

bool is_plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

Status check_output_replaces_only_a_report(const std::filesystem::path& output, const ReportKind& kind) {
  return check_replaceable_at(AT_FDCWD, output.native(), output, kind);
}

Result<ReportTarget> ReportTarget::open(const std::filesystem::path& output, ReportKind kind, ReportWording wording) {
  ReportTarget target;
  target.output_ = output;
  target.kind_ = std::move(kind);
  target.wording_ = std::move(wording);
  const auto names_no_file = [&]() -> Result<ReportTarget> {
    return make_error(fmt::format("The output JSON {} names a folder, not a file; give the report's file name, "
                                  "for example {}",
                                  output.string(), (output / "report.json").lexically_normal().string()),
                      ErrorKind::kInvalidInput);
  };
  if (output.empty() || output.native().find('\0') != std::string::npos) return names_no_file();
  // "newdir/", "f.json/", "." and ".." name folders: the write would fail
  // only after the whole run.
  const std::string name = output.filename().string();
  if (!is_plain_name(name)) return names_no_file();
  target.name_ = name;

  // The nearest folder that exists, and the ones below it to make.
  std::filesystem::path folder = output.parent_path();
  if (folder.empty()) folder = ".";
  for (;;) {
    platform::process::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
      target.folder_ = std::move(fd);
      target.folder_path_ = folder;
      break;
    }
    const int err = errno;
    if (err == ENOTDIR) {
      return std::unexpected(os_error(err).with_context(target.wording_.folder_context(output)));
    }
    if (err != ENOENT || !folder.has_relative_path() || folder == folder.root_path()) {
      return std::unexpected(os_error(err).with_context(target.wording_.write_context(output)));
    }
    const std::string missing = folder.filename().string();
    if (!is_plain_name(missing)) {
      if (missing.empty() && folder.has_parent_path() && folder.parent_path() != folder) {
        folder = folder.parent_path();  // the empty part of "a//b"
        continue;
      }
      return std::unexpected(os_error(ENOENT).with_context(target.wording_.folder_context(output)));
    }
    target.missing_.insert(target.missing_.begin(), missing);
    folder = folder.parent_path();
    if (folder.empty()) folder = ".";
  }

  // A kernel file system holds no report: /proc/self/fd/N names an open
  // file of whichever process looks, and /sys's files are settings.
  struct statfs fs_info {};
  if (::fstatfs(target.folder_.get(), &fs_info) == 0 &&
      (fs_info.f_type == PROC_SUPER_MAGIC || fs_info.f_type == SYSFS_MAGIC)) {
    return make_error(fmt::format("The output JSON {} lies in {}, a kernel file system that holds no files; "
                                  "write the report elsewhere",
                                  output.string(), target.folder_path_.string()),
                      ErrorKind::kInvalidInput);
  }
  // A file made and removed there, named as the report's own temporary
  // files are, shows that the write at the end can happen. Nothing is made
  // in a missing folder, so a failed run leaves none behind.
  const std::string probe = fmt::format(".{}.tmp.{}", name, base::uuid_v4_simple());
  platform::process::UniqueFd probe_fd(
      ::openat(target.folder_.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!probe_fd) return std::unexpected(os_error(errno).with_context(target.wording_.write_context(output)));
  probe_fd.reset();
  ::unlinkat(target.folder_.get(), probe.c_str(), 0);
  return target;
}

Status ReportTarget::check_not_input(std::span<const GuardedPath> inputs) const {
  ZARVO_TRY(check_output_is_not_input(output_, inputs));
  if (!missing_.empty()) return {};
  struct stat st {};
  if (::fstatat(folder_.get(), name_.c_str(), &st, 0) != 0) return {};
  for (const GuardedPath& input : inputs) {
    if (file_identity(input.path) == std::pair{st.st_dev, st.st_ino}) {
      return make_error(fmt::format("The output JSON {} is {} {}; the report never replaces its input",
                                    output_.string(), input.what, input.path.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return {};
}

Status ReportTarget::check_outside_folders(std::span<const GuardedPath> folders) const {
  ZARVO_TRY(check_output_outside_folders(output_, folders));
  const std::optional<FsLocation> held = filesystem_location(folder_.get());
  if (!held) return {};
  std::filesystem::path out = held->path;
  for (const std::string& part : missing_) out /= part;
  out /= name_;
  for (const GuardedPath& folder : folders) {
    const std::optional<FsLocation> guarded = folder_location(folder.path);
    if (guarded && guarded->device == held->device && is_within(out, guarded->path)) {
      return make_error(fmt::format("The output JSON {} lies in {} {}; write the report outside it",
                                    output_.string(), folder.what, folder.path.string()),
                        ErrorKind::kInvalidInput);
    }
  }
  return {};
}

Status ReportTarget::check_replaces_only_a_report() const {
  if (!missing_.empty()) return {};
  return check_replaceable_at(folder_.get(), name_, output_, kind_);
}

Status ReportTarget::write(std::string_view text) const {
  const auto failed = [&](int err, bool folder) -> Status {
    return std::unexpected(os_error(err).with_context(folder ? wording_.folder_context(output_)
                                                             : wording_.write_context(output_)));
  };
  // The missing folders, made one below the other through the open ones;
  // those made here go again when the write fails.
  std::vector<platform::process::UniqueFd> chain;
  std::vector<std::string> made;
  const auto dir = [&]() { return chain.empty() ? folder_.get() : chain.back().get(); };
  const auto remove_made = [&]() {
    while (!made.empty()) {
      chain.pop_back();
      ::unlinkat(dir(), made.back().c_str(), AT_REMOVEDIR);
      made.pop_back();
    }
  };
  for (const std::string& part : missing_) {
    const bool created = ::mkdirat(dir(), part.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) {
      const int err = errno;
      remove_made();
      return failed(err, true);
    }
    platform::process::UniqueFd next(::openat(dir(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      if (created) ::unlinkat(dir(), part.c_str(), AT_REMOVEDIR);
      remove_made();
      return failed(err, true);
    }
    chain.push_back(std::move(next));
    if (created) {
      made.push_back(part);
    } else {
      // Found made by someone else: no longer ours to remove.
      made.clear();
    }
  }
  const std::string temp = fmt::format(".{}.tmp.{}", name_, base::uuid_v4_simple());
  platform::process::UniqueFd fd(
      ::openat(dir(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    const int err = errno;
    remove_made();
    return failed(err, false);
  }
  const auto abandon = [&](Status status) -> Status {
    fd.reset();
    ::unlinkat(dir(), temp.c_str(), 0);
    remove_made();
    return status;
  };
  if (Status written = write_all(fd.get(), text); !written) {
    return abandon(std::unexpected(std::move(written.error()).with_context(wording_.write_context(output_))));
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return abandon(failed(errno, false));
  // What is at the name now: the run may have taken long, and someone may
  // have put a file there meanwhile.
  if (kind_.is_report) {
    if (Status replaceable = check_replaceable_at(dir(), name_, output_, kind_); !replaceable) {
      return abandon(replaceable);
    }
  }
  if (::renameat(dir(), temp.c_str(), dir(), name_.c_str()) != 0) return abandon(failed(errno, false));
  // The rename, and each folder made, only last once their folder's entries
  // are on disk too; O_PATH descriptors cannot be synced, so each folder is
  // opened for reading through its held descriptor.
  const auto sync_at = [&](int held) -> bool {
    platform::process::UniqueFd readable(::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && ::fsync(readable.get()) == 0;
  };
  bool synced = sync_at(dir());
  for (std::size_t i = 0; synced && i < chain.size(); ++i) synced = sync_at(i == 0 ? folder_.get() : chain[i - 1].get());
  if (!synced) return failed(errno, false);
  return {};
}

}  // namespace zarvo::storage
