// SHA-256 checks of model files. Failures are texts whose first
// colon-terminated word is the kind callers test: "checksum_open_failed:",
// "checksum_read_failed:", "checksum_mismatch:", "checksum_join_failed:".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model_store/file_system.h"

namespace zarvo::model_store {

// Reads per call into one buffer allocated once per check.
inline constexpr std::size_t kChecksumReadBytes = 256 * 1024;

// What happens to a file whose digest does not match.
enum class MismatchAction {
  // Files this process fetched itself are known to be bad copies.
  kDelete,
  // A file found on disk may be a genuine published file that a stand-in
  // digest does not describe; it is set aside as "<name>.mismatch" rather
  // than destroyed.
  kMoveAside,
};

// Hashes the whole file and compares the lowercase hexadecimal digest with
// `expected` byte for byte (an uppercase expectation never matches). A
// mismatch removes the file from its place as `action` says.
Status verify_checksum_blocking(const ModelFileSystem& fs, const std::filesystem::path& path,
                                std::string_view expected, MismatchAction action);

// The same on the blocking worker pool; "checksum_join_failed:{}:{}" when
// the worker does not finish normally.
Status verify_checksum_async(std::shared_ptr<ModelFileSystem> fs, std::filesystem::path path,
                             std::string expected, MismatchAction action);

// True exactly when `error` begins with "checksum_mismatch:".
bool is_checksum_mismatch_error(std::string_view error);

// Where a mismatching file found on disk is set aside.
std::filesystem::path mismatch_path_for(const std::filesystem::path& path);

}  // namespace zarvo::model_store
