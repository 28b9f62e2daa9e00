/*
 * Wraps the POSIX file calls so that failures come back as error values built from errno.
 * Descriptors opened here sit in a UniqueFd, which closes them on early returns, while the writers
 * close explicitly at the end to learn whether the close failed. The writing functions share
 * write_all and differ in how they open the file and whether they sync it. The bounded readers
 * check type and size on the open descriptor before taking in content.
 */
#include "storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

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
  // write may take fewer bytes than offered: if 4 of 10 go out, the next call starts at byte 4
  // with 6 left. EINTR means nothing was written, so the same range is tried again.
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

// On POSIX both of these categories carry errno values, so they get the same wording and kind as a
// failed system call. Other categories keep their own message.
Error fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return Error(ec.message(), ErrorKind::kIo);
}

// Read permission on the file itself is not needed for this, so true does not promise that an open
// will succeed. A dangling link gives false.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buffer[64 * 1024];
  // Reads until end of file instead of relying on a reported size, so files that report size 0, as
  // many under /proc do, are read whole too.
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

Result<std::string> read_regular_file_bounded(std::string_view path, std::uint64_t max_bytes) {
  return read_regular_file_bounded_at(AT_FDCWD, path, max_bytes);
}

Result<std::string> read_regular_file_bounded_at(int dir_fd, std::string_view path, std::uint64_t max_bytes) {
  // c_str() would end at the NUL and open a different, shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return make_error("path contains a NUL byte", ErrorKind::kInvalidInput);
  }
  // O_NONBLOCK keeps a FIFO without a writer from holding the open for ever;
  // a regular file reads the same with or without it.
  UniqueFd fd(::openat(dir_fd, std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // Asking the descriptor, not the path, makes the answer describe the very file that is read
  // below, even if the name is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // A folder can be opened read-only, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file", ErrorKind::kInvalidInput);
  const auto too_large = [max_bytes] {
    return make_errorf(ErrorKind::kInvalidInput, "file is larger than {} bytes", max_bytes);
  };
  // Refuses a file already known to be too large before memory is reserved for it.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // A cap the machine cannot hold is the caller's choice; running out of
  // memory under it is still an error value, never an abort.
  std::string out;
  try {
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
      // The file may grow while it is read; one byte past the cap tells.
      const std::uint64_t left = max_bytes - out.size();
      // With a cap of 100 and a file of 100 bytes, the first read asks for 101 and gets 100; the
      // next asks for 1 and gets 0, which is success. Had the file grown, that 1 byte would make
      // 101 and be refused. Adding 1 only after the comparison keeps a huge cap from overflowing,
      // and `left` cannot wrap because `out` never passes the cap at this point.
      const std::size_t want = left >= sizeof buffer ? sizeof buffer : static_cast<std::size_t>(left) + 1;
      ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (n == 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      if (out.size() > max_bytes) return too_large();
    }
  } catch (const std::bad_alloc&) {
    return make_errorf(ErrorKind::kInternal, "out of memory reading {} bytes",
                       std::max<std::uint64_t>(out.size(), static_cast<std::uint64_t>(st.st_size)));
  }
}

Status sync_directory(const fs::path& dir) {
  // The parent_path() of a bare file name is empty and stands for the working folder.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return ok();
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
  // The source is read completely before the target is opened, so an unreadable source leaves `to`
  // untouched, and copying a file onto itself keeps its content. The whole file is held in memory
  // meanwhile.
  ZARVO_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(from));
  return overwrite_file(to, bytes);
}

Status overwrite_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC discards the old content at once, so a failed write leaves the file empty or partial;
  // replace_file_atomically avoids that.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  ZARVO_TRY(write_all(out.get(), bytes));
  if (close_now(out) != 0) return std::unexpected(os_error(errno));
  return ok();
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fs_error(ec));
  return ok();
}

}  // namespace zarvo::storage
