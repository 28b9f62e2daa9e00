/*
 * The work ends in one sequence: write_file_atomically picks a temporary name, the overload taking
 * bytes wraps them in a writer, and the callback overload opens, fills, syncs, closes, renames and
 * syncs the folder, in that order. Each failure comes back tagged with its step.
 * write_file_atomically drops the tag and passes on the error alone.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/uuid.h"
#include "platform/process/unique_fd.h"
#include "storage/file_io.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

std::expected<void, AtomicWriteError> replace_file_atomically(
    const fs::path& target, const fs::path& temp, const std::function<Status(int fd)>& write_content) {
  // A file that exists at `temp` was not made here and is left alone.
  platform::process::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(AtomicWriteError{AtomicWriteStep::kCreateTemp, os_error(errno)});
  // Callers build the Error from errno before this runs, so the close and removal here cannot
  // change what is reported.
  auto fail = [&](AtomicWriteStep step, Error error) {
    fd.reset();
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(AtomicWriteError{step, std::move(error)});
  };
  if (Status written = write_content(fd.get()); !written) {
    return fail(AtomicWriteStep::kWrite, std::move(written.error()));
  }
  // Syncing before the rename keeps the target's name from pointing at content that has not
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(AtomicWriteStep::kSync, os_error(errno));
  // A failing close can report a write the sync did not.
  if (::close(fd.release()) != 0) return fail(AtomicWriteStep::kWrite, os_error(errno));
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(AtomicWriteStep::kRename, os_error(errno));
  }
  // This does not go through fail: after the rename nothing is left at `temp` to remove.
  if (Status synced = sync_directory(target.parent_path()); !synced) {
    return std::unexpected(AtomicWriteError{AtomicWriteStep::kSyncFolder, std::move(synced.error())});
  }
  return {};
}

std::expected<void, AtomicWriteError> replace_file_atomically(const fs::path& target,
                                                              const fs::path& temp,
                                                              std::string_view bytes) {
  return replace_file_atomically(target, temp, [bytes](int fd) { return write_all(fd, bytes); });
}

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
  // The fresh uuid gives concurrent writers of one target separate temporary files.
  const fs::path temp =
      target.parent_path() /
      fmt::format(".{}.tmp.{}", target.filename().string(), base::uuid_v4_simple());
  auto replaced = replace_file_atomically(target, temp, bytes);
  if (!replaced) return std::unexpected(std::move(replaced.error().error));
  return ok();
}

}  // namespace zarvo::storage
