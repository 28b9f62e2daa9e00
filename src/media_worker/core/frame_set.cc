#include "media_worker/core/frame_set.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// What a build leaves in its folder (frames, the manifest, encode artifacts
// and their temporary siblings). A folder holding anything else is never
// replaced: the swap would take those files with it.
bool is_frame_set_entry(std::string_view name) {
  return name == "manifest.json" || (name.starts_with("frame_") && name.ends_with(".jpg")) ||
         name.find(".qwen-encode.") != std::string_view::npos || name.starts_with(".manifest.json.tmp.") ||
         name.starts_with(".tmp.");
}

// The folder a build may replace: missing, empty, or a folder the worker
// made that holds only frame-set files. A folder or link named like a frame
// is somebody else's: the swap would remove it with all it holds.
Status check_replaceable(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return std::unexpected(storage::os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(storage::os_error(ENOTDIR));
  bool empty = true;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    empty = false;
    const std::string name = base::from_utf8_lossy(it->path().filename().string());
    if (!is_frame_set_entry(name)) {
      return make_errorf(ErrorKind::kInvalidInput, "it holds {}, which is not part of a frame set", name);
    }
    const fs::file_status entry = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(entry)) {
      return make_errorf(ErrorKind::kInvalidInput, "it holds {}, which is not a regular file", name);
    }
  }
  if (ec) return std::unexpected(storage::fs_error(ec));
  if (!empty && !is_worker_output(folder)) {
    return make_error("it holds files the worker did not make", ErrorKind::kInvalidInput);
  }
  return ok();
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

// Removes the staging folder unless it became the frame set.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    std::error_code ignored;
    if (!installed_) fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

  // Puts the staged set at `folder`; an old set there is swapped out in one
  // step and then removed, so readers see the old set or the new one whole.
  Status install(const fs::path& folder) {
    ZARVO_TRY(check_replaceable(folder));
    if (::rename(path_.c_str(), folder.c_str()) == 0) {
      installed_ = true;
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
        installed_ = true;  // the old set now sits at path_ and goes with the destructor
      } else if (errno == EINVAL || errno == ENOSYS) {
        ZARVO_TRY(move_aside_then_rename(folder));
      } else {
        return std::unexpected(storage::os_error(errno));
      }
    } else {
      return std::unexpected(storage::os_error(errno));
    }
    if (installed_) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
    return storage::sync_directory(folder.parent_path());
  }

 private:
  // For file systems without an exchanging rename: the old set is moved
  // aside first, leaving a moment with no set at all.
  Status move_aside_then_rename(const fs::path& folder) {
    const fs::path old = folder.parent_path() / ("." + folder.filename().string() + ".old-" + base::uuid_v4_simple());
    if (::rename(folder.c_str(), old.c_str()) != 0) return std::unexpected(storage::os_error(errno));
    if (::rename(path_.c_str(), folder.c_str()) != 0) {
      const int errnum = errno;
      (void)::rename(old.c_str(), folder.c_str());
      return std::unexpected(storage::os_error(errnum));
    }
    installed_ = true;
    path_ = old;
    return ok();
  }

  fs::path path_;
  bool installed_ = false;
};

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
  const auto dir_error = [&](const Error& e) {
    return make_errorf(ErrorKind::kIo, "failed to create frame set dir {}: {}", request.output_dir, e.message());
  };
  Result<fs::path> folder = resolve_folder(request.output_dir);
  if (!folder) return dir_error(folder.error());
  if (Result<fs::path> confined = confine_to_output_root(folder->native()); !confined) {
    return dir_error(confined.error());
  }
  if (Status s = storage::create_dir_all(folder->parent_path()); !s) return dir_error(s.error());
  // Refused before any frame is cut, and checked again at the swap.
  if (Status s = check_replaceable(*folder); !s) return dir_error(s.error());

  // The set is built in a fresh folder and swapped in whole: a rebuild never
  // lists new times over old frames, and a failed one leaves the old set.
  StagingFolder staging(folder->parent_path() /
                        ("." + folder->filename().string() + ".tmp-" + base::uuid_v4_simple()));
  if (::mkdir(staging.path().c_str(), 0777) != 0) return dir_error(storage::os_error(errno));
  mark_worker_output(staging.path());

  const fs::path dir(request.output_dir);
  std::vector<std::string> frame_paths;
  for (std::size_t i = 0; i < request.timestamps_seconds.size(); ++i) {
    const std::string staged = path_text(staging.path() / frame_file_name(i));
    ZARVO_TRY(generate_thumbnail(request.video_path, staged, request.timestamps_seconds[i], request.width));
    frame_paths.push_back(path_text(dir / frame_file_name(i)));
  }
  const fs::path manifest_path = dir / "manifest.json";
  Status written = storage::write_new_file_synced(staging.path() / "manifest.json",
                                                  manifest_text(request, id, frame_paths));
  if (written) written = storage::sync_directory(staging.path());
  if (!written) {
    return make_errorf(ErrorKind::kIo, "failed to write frame set manifest {}: {}", manifest_path.string(),
                       written.error().message());
  }
  if (Status s = staging.install(*folder); !s) {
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
