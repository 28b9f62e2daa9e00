// SHA-256 checks of model files. Failures are texts whose first
// colon-terminated word is the kind callers test: "checksum_open_failed:",
// "checksum_read_failed:", "checksum_mismatch:", "checksum_join_failed:".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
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

// The lowercase hexadecimal SHA-256 of the whole file; a
// "checksum_open_failed:" or "checksum_read_failed:" text when it cannot be
// read to its end.
Result<std::string> sha256_of_file(const ModelFileSystem& fs, const std::filesystem::path& path);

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

// The words a set-aside notice starts with. A run that shows one line for a
// long error chain looks for them, since the notice, not the download that
// failed after it, is what the user has to act on.
inline constexpr std::string_view kSetAsideNoticeStart = "Model file not used: ";

// The one-line error of a download that was to replace a file of the models
// folder that failed its digest check and was set aside: which file, where
// it went, why no copy came instead, and what to set to use the file
// anyway. `relative` is the file's path in the models folder (the key of a
// digest override file), `mismatch` the "checksum_mismatch:" text of the
// check, `overrides_file` the override file in use, if any.
std::string set_aside_notice(std::string_view relative, const std::filesystem::path& aside,
                             std::string_view mismatch, std::string_view download_error,
                             const std::optional<std::string>& overrides_file);

// A file of a models folder whose bytes are not the ones its digest names.
struct DigestMismatch {
  std::string relative;  // in the models folder: the key of a digest override
  std::string model;     // the catalog id of the model it belongs to
  std::string expected;
  std::string actual;
};

// The message for every mismatching file of one run, found before the run
// started: each file with both digests, then `more_lines` (other problems,
// where the run looked), then the override entries that would accept the
// files as they are. `overrides_file` is the override file in use, if any.
std::string digest_mismatch_text(const std::filesystem::path& folder, std::span<const DigestMismatch> mismatches,
                                 const std::optional<std::string>& overrides_file,
                                 std::span<const std::string> more_lines);

// The set-aside notice inside a longer error text (context prefixes before
// it), up to the end of its line; nullopt when there is none.
std::optional<std::string_view> find_set_aside_notice(std::string_view error);

}  // namespace zarvo::model_store
