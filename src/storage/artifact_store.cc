/*
 * Stores JPEG thumbnails under names made from the SHA-256 of their bytes, so equal images share
 * one file. The storage directory comes from the first available app root, the digest picks two
 * levels of subdirectory, and a new file is written under a temporary name and then renamed into
 * place.
 */
#include "storage/artifact_store.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/shell/app_handle.h"
#include "storage/file_io.h"

namespace zarvo::storage {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "zarvo_storage::artifact_store";

// True when byte `pos` of `text` starts a character (or is its end).
bool is_char_boundary(std::string_view text, size_t pos) {
  // The end of the text counts as a boundary, a position beyond it does not. Elsewhere a UTF-8
  // continuation byte, 10xxxxxx, is no boundary.
  if (pos >= text.size()) return pos == text.size();
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::optional<fs::path> resolved(Result<fs::path> dir) {
  // The reason a root is unavailable is dropped here; it only means that the next root is tried.
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

}  // namespace

Result<fs::path> resolve_owned_thumbnail_storage_dir_from_roots(
    const std::optional<fs::path>& app_data_dir, const std::optional<fs::path>& app_local_data_dir,
    const std::optional<fs::path>& app_cache_dir) {
  // The order is the preference. Only the presence of a root is tested, so a failure to create the
  // directory later does not move on to the next one.
  for (const auto* root : {&app_data_dir, &app_local_data_dir, &app_cache_dir}) {
    if (*root) return **root / "storage" / "thumbnails";
  }
  return make_error("app_data_dir, app_local_data_dir, or app_cache_dir is required for thumbnail storage",
                    ErrorKind::kUnavailable);
}

Result<fs::path> ensure_thumbnail_storage_dir(fs::path dir) {
  std::error_code ec;
  // An error while checking counts as not existing, and the creation below then reports the real
  // cause.
  if (fs::exists(dir, ec)) return dir;
  fs::create_directories(dir, ec);
  if (ec) {
    return make_errorf(ErrorKind::kIo, "failed to create thumbnail storage directory '{}': {}",
                       dir.string(), fs_error(ec).message());
  }
  return dir;
}

Result<fs::path> get_thumbnails_dir_sync(const platform::shell::AppHandle& app) {
  auto dir = resolve_owned_thumbnail_storage_dir_from_roots(
      resolved(app.app_data_dir()), resolved(app.app_local_data_dir()),
      resolved(app.app_cache_dir()));
  // Skipped when no root was found; either failure gets the context added below.
  if (dir) dir = ensure_thumbnail_storage_dir(std::move(*dir));
  return with_context(std::move(dir), "get_thumbnails_dir_sync");
}

fs::path get_sharded_thumbnail_path(const fs::path& dir, std::string_view digest,
                                    std::string_view extension) {
  std::string_view first = is_char_boundary(digest, 2) && digest.size() >= 2 ? digest.substr(0, 2)
                                                                              : digest;
  // A digest too short for a second pair repeats the first part: "ab12cd" goes to
  // ab/12/ab12cd.jpg, while "abc" goes to ab/ab/abc.jpg.
  std::string_view second = first;
  if (digest.size() >= 4 && is_char_boundary(digest, 2) && is_char_boundary(digest, 4)) {
    second = digest.substr(2, 2);
  }
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return dir / std::string(first) / std::string(second) / fmt::format("{}.{}", digest, extension);
}

Result<std::string> put_jpeg(const platform::shell::AppHandle* app, std::span<const uint8_t> bytes) {
  if (app == nullptr) {
    return make_error("artifact_store::put_jpeg requires an AppHandle in release builds",
                      ErrorKind::kInvalidInput);
  }
  ZARVO_ASSIGN_OR_RETURN(fs::path dir, get_thumbnails_dir_sync(*app));
  const std::string digest = base::sha256_hex(bytes);
  const fs::path target = get_sharded_thumbnail_path(dir, digest, "jpg");
  const std::string target_text = base::from_utf8_lossy(target.native());

  std::error_code ec;
  // The name is derived from the content, so an existing file is taken as the same image and
  // nothing is written.
  if (fs::exists(target, ec)) return target_text;
  const fs::path parent = target.parent_path();
  if (parent.empty()) {
    return make_errorf(ErrorKind::kInvalidInput, "Invalid thumbnail artifact path: {}", target_text);
  }
  if (!fs::exists(parent, ec)) ZARVO_TRY(create_dir_all(parent));

  // The temporary file sits beside its target, because a rename cannot cross file systems. The
  // UUID keeps writers of the same image from sharing a temporary file.
  const fs::path temp = parent / fmt::format(".tmp-{}-{}", digest, base::uuid_v4());
  ZARVO_TRY(write_new_file_synced(
      temp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  if (std::rename(temp.c_str(), target.c_str()) == 0) return target_text;

  // errno is read at once, since the removal below may overwrite it.
  Error rename_error = os_error(errno);
  // The temporary file is of no use after a failed rename, whether or not the target turns out to
  // exist.
  fs::remove(temp, ec);
  if (fs::exists(target, ec)) {
    // Another writer stored the same bytes first; its file is ours too.
    ZARVO_DEBUG(kLogTarget, "[artifact-store] thumbnail already materialized (race): {} ({})",
                target_text, rename_error.message());
    return target_text;
  }
  return std::unexpected(std::move(rename_error));
}

}  // namespace zarvo::storage
