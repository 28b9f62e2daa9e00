// Small file-system helpers shared by the storage code: errors worded the
// system's way, whole-file reads, synced exclusive writes and plain copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace zarvo::storage {

// "No such file or directory (os error 2)", kind kNotFound for ENOENT.
Error os_error(int errnum);
Error fs_error(const std::error_code& ec);

// True when the path's metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads a file whose path and content come from outside: the open never
// blocks (a FIFO without a writer), only a regular file is read, and at most
// `max_bytes` of it. Errors: "path contains a NUL byte", "Is a directory
// (os error 21)", "not a regular file", "file is larger than {} bytes",
// "out of memory reading {} bytes", the system's text otherwise.
Result<std::string> read_regular_file_bounded(std::string_view path, std::uint64_t max_bytes);
// The same with `path` taken relative to the open folder `dir_fd`.
Result<std::string> read_regular_file_bounded_at(int dir_fd, std::string_view path, std::uint64_t max_bytes);

// Cap of the JSON and text files of a model bundle (tokenizer.json,
// config.json, preprocessor_config.json, vocabularies, digest overrides):
// the largest published tokenizer files hold a few tens of megabytes.
inline constexpr std::uint64_t kMaxModelTextFileBytes = std::uint64_t{128} << 20;

// Makes the entries of `dir` (a rename, a new file) survive a crash.
Status sync_directory(const std::filesystem::path& dir);

// Writes `bytes` into a file that must not exist yet (exclusive create, mode
// 0666 before the umask), syncs it to stable storage and closes it. A file
// created before a failure stays where it is.
Status write_new_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Copies the whole content of `from` over `to` (created or truncated).
Status copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `bytes` over `path` in place (created or truncated), without sync.
Status overwrite_file(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// Creates `dir` with all missing parents (0777 before the umask).
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace zarvo::storage
