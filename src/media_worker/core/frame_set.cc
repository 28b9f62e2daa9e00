#include "media_worker/core/frame_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "media/source_bounds.h"
#include "media_worker/core/output_root.h"
#include "media_worker/core/thumbnail.h"
#include "media_worker/frame_set_manifest.h"
#include "storage/file_io.h"

namespace zarvo::media_worker::core {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

std::string path_text(const fs::path& path) { return base::from_utf8_lossy(path.string()); }

// Keys in ascending byte order, frames as path/timestamp records.
std::string manifest_text(const FrameSetRequest& request, const std::string& id,
                          const std::vector<std::string>& frame_paths) {
  OrderedJson frames = OrderedJson::array();
  for (std::size_t i = 0; i < frame_paths.size(); ++i) {
    OrderedJson frame;
    frame["path"] = frame_paths[i];
    frame["timestamp"] = request.timestamps_seconds[i];
    frames.push_back(std::move(frame));
  }
  OrderedJson manifest;
  manifest["decoderVersion"] = request.decoder_version;
  manifest["frameCount"] = static_cast<std::uint64_t>(frame_paths.size());
  manifest["frameSetId"] = id;
  manifest["frames"] = std::move(frames);
  manifest["samplingProfile"] = request.sampling_profile;
  manifest["sourceFingerprint"] = request.source_fingerprint;
  manifest["videoPath"] = request.video_path;
  manifest["width"] = request.width;
  return json::dump(manifest, 2);
}

// What a build leaves in its folder (frames, the manifest, encode artifacts,
// their temporary siblings and, without user attributes, the records of the
// worker's marks). A folder holding anything else is never replaced: the
// swap would take those files with it.
bool is_frame_set_entry(std::string_view name) {
  return name == "manifest.json" || (name.starts_with("frame_") && name.ends_with(".jpg")) ||
         name.find(".qwen-encode.") != std::string_view::npos || name.starts_with(".manifest.json.tmp.") ||
         name.starts_with(".tmp.") || (name.starts_with(".") && name.ends_with(kWorkerOutputRecordSuffix));
}

// Where a build puts its set: a folder it makes (nothing there yet) or one it
// made before is swapped for the staged one whole; a folder of the user's
// is kept (its owner, mode and place stay theirs) and filled with the set.
enum class Destination { kSwap, kFill };

bool is_mark_record(std::string_view name) {
  return name.starts_with(".") && name.ends_with(kWorkerOutputRecordSuffix);
}

// The folder a build may take: missing, a folder the worker made that holds
// only frame-set files, or a user's folder that is empty or holds only
// frame-set files the worker made in it. A folder or link named like a
// frame is somebody else's: the swap would remove it with all it holds.
Result<Destination> check_replaceable(const HeldFolder& parent, const std::string& name) {
  struct stat st;
  if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Destination::kSwap;
    return std::unexpected(storage::os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(storage::os_error(ENOTDIR));
  Result<HeldFolder> folder = parent.open_child(name);
  if (!folder) return std::unexpected(folder.error());
  const bool workers = is_worker_output(parent, name);
  std::error_code ec;
  for (fs::directory_iterator it(folder->entry(""), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = base::from_utf8_lossy(it->path().filename().string());
    if (!is_frame_set_entry(entry)) {
      return make_errorf(ErrorKind::kInvalidInput, "it holds {}, which is not part of a frame set", entry);
    }
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) {
      return make_errorf(ErrorKind::kInvalidInput, "it holds {}, which is not a regular file", entry);
    }
    if (!workers && !is_mark_record(entry) && !is_worker_output(*folder, entry)) {
      return make_error("it holds files the worker did not make", ErrorKind::kInvalidInput);
    }
  }
  if (ec) return std::unexpected(storage::fs_error(ec));
  return workers ? Destination::kSwap : Destination::kFill;
}

// The real location of `output_dir` (absolute, links resolved), so the
// swap happens where the frames are read from.
Result<fs::path> resolve_folder(std::string_view output_dir) {
  ZARVO_ASSIGN_OR_RETURN(fs::path folder, resolve_requested_path(output_dir, "folder"));
  if (!folder.has_filename()) folder = folder.parent_path();
  if (!folder.has_filename() || folder == folder.root_path()) {
    return make_error("the root cannot hold a frame set", ErrorKind::kInvalidInput);
  }
  return folder;
}

// Removes `name` in `parent` with all it holds, reached through the held
// descriptor of `parent`.
void remove_entry(const HeldFolder& parent, const std::string& name) {
  std::error_code ignored;
  fs::remove_all(parent.entry(name), ignored);
}

std::vector<std::string> entry_names(const HeldFolder& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder.entry(""), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Moves the staged files into the user's folder: the old manifest goes
// first and the new one comes last, so a reader never finds a manifest
// listing frames of another build; old frames the new set does not have are
// removed. The folder itself is never replaced.
Status fill_folder(PrivateFolder& staging, const HeldFolder& parent, const std::string& name) {
  ZARVO_ASSIGN_OR_RETURN(const HeldFolder folder, parent.open_child(name));
  const HeldFolder& staged = staging.folder();
  if (::unlinkat(folder.fd(), "manifest.json", 0) != 0 && errno != ENOENT) {
    return std::unexpected(storage::os_error(errno));
  }
  std::vector<std::string> incoming = entry_names(staged);
  std::stable_partition(incoming.begin(), incoming.end(), [](const std::string& e) { return e != "manifest.json"; });
  for (const std::string& entry : entry_names(folder)) {
    if (std::find(incoming.begin(), incoming.end(), entry) == incoming.end()) {
      (void)::unlinkat(folder.fd(), entry.c_str(), 0);
    }
  }
  for (const std::string& entry : incoming) {
    if (::renameat(staged.fd(), entry.c_str(), folder.fd(), entry.c_str()) != 0) {
      return std::unexpected(storage::os_error(errno));
    }
  }
  // The manifest is the worker's file too, so a rebuild may replace it.
  ZARVO_TRY(mark_worker_output(folder, "manifest.json"));
  if (::fsync(folder.fd()) != 0) return std::unexpected(storage::os_error(errno));
  return ok();
}

// Puts the staged set at `name` in `parent`; an old set there is swapped out
// in one step and then removed, so readers see the old set or the new one
// whole. Every rename is relative to the held parent.
Status install_staged(PrivateFolder& staging, const HeldFolder& parent, const std::string& name) {
  ZARVO_ASSIGN_OR_RETURN(const Destination destination, check_replaceable(parent, name));
  if (destination == Destination::kFill) return fill_folder(staging, parent, name);
  const std::string staged = staging.name();
  // The staging folder was only this user's while it filled.
  if (::fchmod(staging.folder().fd(), 0755) != 0) return std::unexpected(storage::os_error(errno));
  if (::renameat(parent.fd(), staged.c_str(), parent.fd(), name.c_str()) == 0) {
    staging.keep();
  } else if (errno == ENOTEMPTY || errno == EEXIST) {
    if (::renameat2(parent.fd(), staged.c_str(), parent.fd(), name.c_str(), RENAME_EXCHANGE) == 0) {
      staging.keep();
      remove_entry(parent, staged);  // the old set, now under the staging name
    } else if (errno == EINVAL || errno == ENOSYS) {
      // No exchanging rename: the old set is moved aside first, leaving a
      // moment with no set at all.
      const std::string old = "." + name + ".old-" + base::uuid_v4_simple();
      if (::renameat(parent.fd(), name.c_str(), parent.fd(), old.c_str()) != 0) {
        return std::unexpected(storage::os_error(errno));
      }
      if (::renameat(parent.fd(), staged.c_str(), parent.fd(), name.c_str()) != 0) {
        const int errnum = errno;
        (void)::renameat(parent.fd(), old.c_str(), parent.fd(), name.c_str());
        return std::unexpected(storage::os_error(errnum));
      }
      staging.keep();
      remove_entry(parent, old);
    } else {
      return std::unexpected(storage::os_error(errno));
    }
  } else {
    return std::unexpected(storage::os_error(errno));
  }
  // A mark kept beside the folder names it by its new name too.
  ZARVO_TRY(mark_worker_output(parent, name));
  if (::fsync(parent.fd()) != 0) return std::unexpected(storage::os_error(errno));
  return ok();
}

}  // namespace

std::string frame_set_identity(const FrameSetRequest& request) {
  std::string times;
  for (std::size_t i = 0; i < request.timestamps_seconds.size(); ++i) {
    if (i > 0) times += ',';
    times += json::fixed(request.timestamps_seconds[i], 6);
  }
  return fmt::format("{}:{}:{}:{}:{}:{}", request.video_path, request.source_fingerprint,
                     request.sampling_profile, request.decoder_version, request.width, times);
}

std::string frame_set_id(const FrameSetRequest& request) {
  return "qfs_" + base::sha256_hex(frame_set_identity(request));
}

std::string frame_file_name(std::size_t position) { return fmt::format("frame_{:05}.jpg", position); }

Result<BuiltFrameSet> build_frame_set(const FrameSetRequest& request) {
  // The identifier depends on the request alone, never on what extraction does.
  const std::string id = frame_set_id(request);
  // A set the artifact requests would refuse to read is not built either
  // (one ffmpeg run per frame makes a long one take minutes).
  if (request.timestamps_seconds.size() > kMaxManifestFrames) {
    return make_errorf(ErrorKind::kInvalidInput, "a frame set holds at most {} frames; {} were asked for",
                       kMaxManifestFrames, request.timestamps_seconds.size());
  }
  // Refused before anything is made: the manifest records the width asked
  // for, so a width that would be built otherwise is not built at all, and a
  // video that is no regular file would keep every frame's ffmpeg waiting.
  ZARVO_TRY(check_thumbnail_width(request.width));
  if (!request.timestamps_seconds.empty()) {
    Result<int> admitted = media::admit_source(request.video_path, "frame set source refused");
    if (!admitted) return std::unexpected(std::move(admitted.error()));
  }
  const auto dir_error = [&](const Error& e) {
    return make_errorf(ErrorKind::kIo, "failed to create frame set dir {}: {}", request.output_dir, e.message());
  };
  Result<fs::path> folder = resolve_folder(request.output_dir);
  if (!folder) return dir_error(folder.error());
  if (Result<fs::path> confined = confine_to_output_root(folder->native()); !confined) {
    return dir_error(confined.error());
  }
  Result<fs::path> root = output_root();
  if (!root) return dir_error(root.error());
  // The set's parent is held from here on: frames, manifest and the swap all
  // go through it, never through the path again.
  Result<HeldFolder> parent = HeldFolder::open_below(*root, folder->parent_path(), true);
  if (!parent) return dir_error(parent.error());
  const std::string name = folder->filename().string();
  // Refused before any frame is cut, and checked again at the swap.
  if (Result<Destination> s = check_replaceable(*parent, name); !s) return dir_error(s.error());

  // The set is built in a fresh folder and swapped in whole: a rebuild never
  // lists new times over old frames, and a failed one leaves the old set.
  Result<PrivateFolder> staging = PrivateFolder::make(*parent, "." + name + ".tmp-");
  if (!staging) return dir_error(staging.error());

  const fs::path dir(request.output_dir);
  std::vector<std::string> frame_paths;
  for (std::size_t i = 0; i < request.timestamps_seconds.size(); ++i) {
    ZARVO_TRY(generate_thumbnail_in(request.video_path, staging->folder(), frame_file_name(i),
                                    request.timestamps_seconds[i], request.width));
    frame_paths.push_back(path_text(dir / frame_file_name(i)));
  }
  const fs::path manifest_path = dir / "manifest.json";
  Status written = storage::write_new_file_synced(staging->folder().entry("manifest.json"),
                                                  manifest_text(request, id, frame_paths));
  if (written && ::fsync(staging->folder().fd()) != 0) written = std::unexpected(storage::os_error(errno));
  if (!written) {
    return make_errorf(ErrorKind::kIo, "failed to write frame set manifest {}: {}", manifest_path.string(),
                       written.error().message());
  }
  if (Status s = install_staged(*staging, *parent, name); !s) {
    return make_errorf(ErrorKind::kIo, "failed to replace frame set dir {}: {}", request.output_dir,
                       s.error().message());
  }
  return BuiltFrameSet{id, path_text(manifest_path), request.timestamps_seconds.size()};
}

std::expected<std::uint64_t, CacheInspectionFailure> inspect_cache_manifest(
    std::string_view frame_set_id, std::string_view manifest_path) {
  Result<std::string> text = storage::read_regular_file_bounded(manifest_path, kMaxManifestBytes);
  std::string reason = text ? "stream did not contain valid UTF-8" : text.error().message();
  if (!text || !base::is_valid_utf8(*text)) {
    return std::unexpected(CacheInspectionFailure{
        "cache_manifest_missing", fmt::format("cache manifest not found at {}: {}", manifest_path, reason)});
  }
  Result<nlohmann::json> manifest = json::parse(*text);
  if (!manifest) {
    return std::unexpected(CacheInspectionFailure{
        "cache_manifest_invalid",
        fmt::format("cache manifest is not valid json at {}: {}", manifest_path, manifest.error().message())});
  }
  if (!manifest->is_object()) {
    return std::unexpected(CacheInspectionFailure{
        "cache_manifest_invalid", fmt::format("cache manifest missing frames array at {}", manifest_path)});
  }
  auto found_id = manifest->find("frameSetId");
  if (found_id != manifest->end() && found_id->is_string() &&
      found_id->get_ref<const std::string&>() != frame_set_id) {
    return std::unexpected(CacheInspectionFailure{
        "cache_manifest_mismatch",
        fmt::format("cache manifest frame_set_id mismatch: expected {}, found {}", frame_set_id,
                    found_id->get_ref<const std::string&>())});
  }
  auto frames = manifest->find("frames");
  if (frames == manifest->end() || !frames->is_array()) {
    return std::unexpected(CacheInspectionFailure{
        "cache_manifest_invalid", fmt::format("cache manifest missing frames array at {}", manifest_path)});
  }
  return frames->size();
}

}  // namespace zarvo::media_worker::core
