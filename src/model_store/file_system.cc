/*
 * Implements the model store's file operations with POSIX calls and reports each failure as the
 * errno of the call that failed. Interrupted reads, writes and in-kernel copies are retried here,
 * so callers do not see EINTR from them. Copies and renames end with an fsync, of the file or of
 * its folder, before they report success.
 */
#include "model_store/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/process/unique_fd.h"
#include "storage/file_io.h"

namespace zarvo::model_store {
namespace {

namespace fs = std::filesystem;
using platform::process::UniqueFd;

// Has to run straight after the failing call, before anything can change errno. In a return
// statement the value is built before local descriptors are closed, so their close cannot disturb
// it.
std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

class PosixFile final : public ReadableFile {
 public:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}
  FsResult<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      // May be fewer bytes than asked for; callers loop until they get 0.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

 private:
  UniqueFd fd_;
};

FsResult<void> sync_folder_of(const fs::path& path) {
  // A bare name such as "a.onnx" has no parent, and opening an empty path would fail, so the
  // current folder stands in.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

class RealFileSystem final : public ModelFileSystem {
 public:
  FsResult<FileMetadata> metadata(const fs::path& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return FileMetadata{static_cast<std::uint64_t>(st.st_size)};
  }

  FsResult<std::unique_ptr<ReadableFile>> open_read(const fs::path& path) const override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return last_error();
    return std::make_unique<PosixFile>(std::move(fd));
  }

  FsResult<void> copy(const fs::path& from, const fs::path& to) const override {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return last_error();
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return last_error();
    // In-kernel copy: no trip through user space for multi-gigabyte files.
    for (;;) {
      // Null offsets make the kernel use and advance both file positions, so each turn continues
      // where the last stopped. At most 1 GiB moves per call: a 2.5 GiB file takes at least three
      // calls, plus one returning 0.
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between this pair of files. The plain loop takes
      // over from the current positions, so bytes already copied are not repeated.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        if (auto copied = copy_by_reads(in.get(), out.get()); !copied) return copied;
        break;
      }
      return last_error();
    }
    if (::fsync(out.get()) != 0) return last_error();
    return {};
  }

  FsResult<void> remove(const fs::path& path) const override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  FsResult<void> rename(const fs::path& from, const fs::path& to) const override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return sync_folder_of(to);
  }

 private:
  static FsResult<void> copy_by_reads(int in, int out) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      for (ssize_t done = 0; done < n;) {
        // write may take only part: if 600 of 1000 bytes go out, the next turn writes the
        // remaining 400 from offset 600.
        const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return last_error();
        }
        done += w;
      }
    }
  }
};

}  // namespace

std::shared_ptr<ModelFileSystem> real_file_system() {
  static const auto instance = std::make_shared<RealFileSystem>();
  return instance;
}

bool is_permission_denied(const std::error_code& ec) {
  // The system has two codes for a refusal, EACCES and EPERM, and both count.
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::string io_text(const std::error_code& ec) { return storage::fs_error(ec).message(); }

}  // namespace zarvo::model_store
