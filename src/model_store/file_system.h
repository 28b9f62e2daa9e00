// The file operations of the model store behind one interface, so tests can
// make any of them fail with "permission denied" although CI runs as root
// (where the kernel never refuses). Errors stay std::error_code so callers
// can tell a denied access, which they retry, from every other failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "base/result.h"

namespace zarvo::model_store {

template <typename T>
using FsResult = std::expected<T, std::error_code>;

struct FileMetadata {
  std::uint64_t size = 0;
};

// An open file, read front to back.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to buffer.size() bytes; 0 at the end.
  virtual FsResult<std::size_t> read(std::span<char> buffer) = 0;
};

class ModelFileSystem {
 public:
  virtual ~ModelFileSystem() = default;
  // Links followed, like stat(2).
  virtual FsResult<FileMetadata> metadata(const std::filesystem::path& path) const = 0;
  virtual FsResult<std::unique_ptr<ReadableFile>> open_read(
      const std::filesystem::path& path) const = 0;
  // Replaces `to` with the content of `from`, synced to stable storage.
  virtual FsResult<void> copy(const std::filesystem::path& from,
                              const std::filesystem::path& to) const = 0;
  virtual FsResult<void> remove(const std::filesystem::path& path) const = 0;
  // Renames and then syncs the folder, so the new name survives a crash.
  virtual FsResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) const = 0;
};

// The real file system.
std::shared_ptr<ModelFileSystem> real_file_system();

bool is_permission_denied(const std::error_code& ec);
// "Permission denied (os error 13)": the system's wording used in messages.
std::string io_text(const std::error_code& ec);

}  // namespace zarvo::model_store
