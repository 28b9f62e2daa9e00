/*
 * Hashes model files piece by piece, compares the digest with an expected one, takes a mismatching
 * file out of its place and words the outcome for the user. The blocking check does the work in a
 * fixed order: note the expected digest, hash, compare, set aside. The async form runs that same
 * check on a pool worker and waits for its result. Failures travel as texts, so their prefixes and
 * the position of the digests inside them are a contract: the mismatch test, the async form and
 * the set-aside notice read them back.
 */
#include "model_store/checksum.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hash.h"
#include "base/log.h"
#include "concurrency/blocking_pool.h"
#include "model_store/digest_overrides.h"

namespace zarvo::model_store {
namespace {

constexpr std::string_view kLogTarget = "zarvo::model_store::checksum";
// The format string in verify_checksum_blocking spells this prefix out again. The two must stay
// equal, or is_checksum_mismatch_error stops recognising the error.
constexpr std::string_view kMismatchPrefix = "checksum_mismatch:";

void set_aside(const ModelFileSystem& fs, const std::filesystem::path& path,
               MismatchAction action) {
  if (action == MismatchAction::kMoveAside) {
    // The target name depends on the path alone, so a second mismatch of the same file aims at the
    // same name as the first.
    const auto aside = mismatch_path_for(path);
    auto moved = fs.rename(path, aside);
    if (moved) {
      ZARVO_WARN(kLogTarget, "[ModelManager] Moved \"{}\" aside to \"{}\": its digest is not the expected one",
                 path.string(), aside.string());
      // Returning here is what keeps the renamed file; a failed rename falls through to the
      // removal that kDelete uses directly.
      return;
    }
    ZARVO_WARN(kLogTarget, "[ModelManager] Could not move \"{}\" aside ({}); removing it",
               path.string(), io_text(moved.error()));
  }
  (void)fs.remove(path);  // a failure to delete changes nothing for the caller
}

}  // namespace

std::filesystem::path mismatch_path_for(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  // Appending with += extends the file name itself, where /= would add a folder level: "/m/a.onnx"
  // becomes "/m/a.onnx.mismatch", still in "/m".
  aside += ".mismatch";
  return aside;
}

Result<std::string> sha256_of_file(const ModelFileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_read(path);
  if (!file) {
    return make_errorf(ErrorKind::kIo, "checksum_open_failed:{}:{}", path.string(),
                       io_text(file.error()));
  }
  base::Hasher hasher(base::HashAlgorithm::kSha256);
  std::vector<char> buffer(kChecksumReadBytes);
  for (;;) {
    auto n = (*file)->read(buffer);
    if (!n) {
      return make_errorf(ErrorKind::kIo, "checksum_read_failed:{}:{}", path.string(),
                         io_text(n.error()));
    }
    // Zero bytes means the end, so an empty file yields the digest of no data and not an error.
    if (*n == 0) break;
    // Just the first *n bytes belong to this read; after a short read the rest of the buffer still
    // holds older data.
    hasher.update(std::string_view(buffer.data(), *n));
  }
  return hasher.finish_hex();
}

Status verify_checksum_blocking(const ModelFileSystem& fs, const std::filesystem::path& path,
                                std::string_view expected, MismatchAction action) {
  // Comes before the hashing, so a warning about an overriding digest is logged even if the file
  // then cannot be read.
  note_digest_check(path, expected);
  // An open or read failure leaves here, so a file is moved or removed only after a complete
  // digest proved different.
  ZARVO_ASSIGN_OR_RETURN(const std::string actual, sha256_of_file(fs, path));
  if (actual == expected) return ok();
  set_aside(fs, path, action);
  // The actual digest has to stay last: set_aside_notice takes everything after the final
  // ",actual=" as the digest.
  return make_errorf(ErrorKind::kInvalidInput, "checksum_mismatch:{}:expected={},actual={}",
                     path.string(), expected, actual);
}

Status verify_checksum_async(std::shared_ptr<ModelFileSystem> fs, std::filesystem::path path,
                             std::string expected, MismatchAction action) {
  // Copied before the path is moved into the closure, because the join error below still has to
  // name the file.
  const std::string shown = path.string();
  auto handle = concurrency::spawn_blocking(
      [fs = std::move(fs), path = std::move(path), expected = std::move(expected), action]() {
        return verify_checksum_blocking(*fs, path, expected, action);
      });
  auto outcome = handle.wait();
  if (outcome) return ok();
  // The check's own failures pass through unchanged, which keeps the mismatch test working on
  // async results. Any other error came from running the job and gets the join prefix.
  if (outcome.error().message().starts_with("checksum_")) return outcome;
  return make_errorf(ErrorKind::kInternal, "checksum_join_failed:{}:{}", shown,
                     outcome.error().message());
}

bool is_checksum_mismatch_error(std::string_view error) {
  return error.starts_with(kMismatchPrefix);
}

std::string set_aside_notice(std::string_view relative, const std::filesystem::path& aside,
                             std::string_view mismatch, std::string_view download_error,
                             const std::optional<std::string>& overrides_file) {
  // The check's text ends in ",actual=<digest>": the digest an override
  // entry for this very file must give.
  constexpr std::string_view kActual = ",actual=";
  std::string_view actual;
  // Searching from the back skips a path that happens to contain ",actual=". From
  // "checksum_mismatch:/m/a.onnx:expected=11,actual=22" it takes "22"; without the marker the view
  // stays empty and the entry shows a placeholder.
  if (auto at = mismatch.rfind(kActual); at != std::string_view::npos) actual = mismatch.substr(at + kActual.size());
  const std::string entry = fmt::format("{{\"{}\": \"{}\"}}", relative, actual.empty() ? "<its SHA-256>" : actual);
  // The download's own text may span lines (a server's reply); the notice
  // stays one line.
  std::string why(download_error);
  // find_set_aside_notice cuts at the first newline, so one left in here would lose the end of the
  // notice, including the entry to add.
  std::replace(why.begin(), why.end(), '\n', ' ');
  if (overrides_file) {
    return fmt::format(
        "{}{} does not match its digest in the model catalog or in the digest override file {}, so it was "
        "moved aside to {} and no copy could be downloaded instead ({}). To use it, rename it back and add "
        "{} to that file",
        kSetAsideNoticeStart, relative, *overrides_file, aside.string(), why, entry);
  }
  return fmt::format(
      "{}{} does not match the model catalog's digest, so it was moved aside to {} and no copy could be "
      "downloaded instead ({}). To use your own file, rename it back and set {} to a JSON file holding {}",
      kSetAsideNoticeStart, relative, aside.string(), why, kDigestOverridesVariable, entry);
}

std::string digest_mismatch_text(const std::filesystem::path& folder, std::span<const DigestMismatch> mismatches,
                                 const std::optional<std::string>& overrides_file,
                                 std::span<const std::string> more_lines) {
  const std::string against =
      overrides_file ? fmt::format("the model catalog or the digest override file {}", *overrides_file)
                     : std::string("the model catalog");
  // Only exactly one file gets the singular wording; an empty span would read "0 model files".
  const bool one = mismatches.size() == 1;
  std::string text = fmt::format("{} model file{} in {} do{} not match {}, so the run did not start:",
                                 mismatches.size(), one ? "" : "s", folder.string(), one ? "es" : "", against);
  std::vector<std::string> entries;
  for (const DigestMismatch& m : mismatches) {
    text += fmt::format("\n  {} ({}): SHA-256 {}, expected {}", m.relative, m.model, m.actual, m.expected);
    entries.push_back(fmt::format("\"{}\": \"{}\"", m.relative, m.actual));
  }
  for (const std::string& line : more_lines) text += "\n" + line;
  // The doubled braces print as single ones around the joined entries, so two files give {"a":
  // "1", "b": "2"}, a whole object ready to paste.
  const std::string object = fmt::format("{{{}}}", fmt::join(entries, ", "));
  if (overrides_file) {
    text += fmt::format("\nTo use {} as {} {}, add {} to {}.", one ? "this file" : "these files", one ? "it" : "they",
                        one ? "is" : "are", object, *overrides_file);
  } else {
    text += fmt::format("\nTo use {} as {} {}, set {} to a JSON file holding {}.", one ? "this file" : "these files",
                        one ? "it" : "they", one ? "is" : "are", kDigestOverridesVariable, object);
  }
  return text;
}

std::optional<std::string_view> find_set_aside_notice(std::string_view error) {
  const auto at = error.find(kSetAsideNoticeStart);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view notice = error.substr(at);
  // When the notice is on the last line, find returns npos and substr keeps the whole rest. The
  // result points into `error` and is valid only as long as that text.
  return notice.substr(0, notice.find('\n'));
}

}  // namespace zarvo::model_store
