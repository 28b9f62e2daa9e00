/*
 * Ties each cached record to the state of its input file. create settles the folder, generate_key
 * turns a path, its modification time and its size into a key, and get_text and set_text read and
 * write the file named after that key. A changed time or size gives a new key, so the old entry is
 * no longer looked up; nothing here deletes it.
 */
#include "storage/cache_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/unicode.h"
#include "platform/shell/app_handle.h"
#include "storage/file_io.h"
#include "storage/workspace_paths.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

Result<CacheManager> CacheManager::create(const platform::shell::AppHandle& app) {
  ZARVO_ASSIGN_OR_RETURN(fs::path dir, active_workspace_cache_dir(app));
  if (!metadata_readable(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return make_errorf(ErrorKind::kIo, "Failed to create cache dir: {}", fs_error(ec).message());
    }
  }
  return CacheManager(std::move(dir));
}

Result<std::string> CacheManager::generate_key(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // Times before 1970 count as 0. Otherwise 12 s and 345678901 ns give 12 * 1000 + 345 = 12345.
  int64_t mtime_ms = 0;
  if (st.st_mtim.tv_sec >= 0) {
    mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  std::string identity = fmt::format("{}|{}|{}", base::from_utf8_lossy(path.native()), mtime_ms,
                                     static_cast<uint64_t>(st.st_size));
  return base::sha256_hex(identity);
}

fs::path CacheManager::entry_path(std::string_view key) const {
  return cache_dir_ / fmt::format("{}.json", key);
}

std::optional<std::string> CacheManager::get_text(std::string_view key) const {
  const fs::path path = entry_path(key);
  if (!metadata_readable(path)) return std::nullopt;
  Result<std::string> text = read_whole_file(path);
  // A failed read and invalid text both count as a miss, so the caller sees no error.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Status CacheManager::set_text(std::string_view key, std::string_view compact_json) const {
  const fs::path path = entry_path(key);
  // The old record is gone once this open succeeds; a later failure can leave an empty or partial
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  size_t done = 0;
  while (done < compact_json.size()) {
    ssize_t n = ::write(fd, compact_json.data() + done, compact_json.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the close, which may overwrite errno.
      Error error = os_error(errno);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return ok();
}

}  // namespace zarvo::storage
