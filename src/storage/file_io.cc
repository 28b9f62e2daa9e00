#include "storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/os_error.h"
#include "platform/process/unique_fd.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

namespace {

using platform::process::UniqueFd;

// Closes now so that a failing close is reported.
int close_now(UniqueFd& fd) { return ::close(fd.release()); }

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

Error os_error(int errnum) { return platform::process::os_error(errnum); }

Error fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return Error(ec.message(), ErrorKind::kIo);
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

Status write_new_file_synced(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  ZARVO_TRY(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (close_now(fd) != 0) return std::unexpected(os_error(errno));
  return ok();
}

Status copy_file_contents(const fs::path& from, const fs::path& to) {
  ZARVO_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(from));
  return overwrite_file(to, bytes);
}

Status overwrite_file(const fs::path& path, std::string_view bytes) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  ZARVO_TRY(write_all(out.get(), bytes));
  if (close_now(out) != 0) return std::unexpected(os_error(errno));
  return ok();
}

Status sync_folder(const fs::path& dir) {
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return ok();
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fs_error(ec));
  return ok();
}

}  // namespace zarvo::storage
