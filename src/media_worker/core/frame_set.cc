#include "media_worker/core/frame_set.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json/dump.h"
#include "base/json/float_format.h"
#include "base/json/reader.h"
#include "base/unicode.h"
#include "media_worker/core/thumbnail.h"
#include "storage/atomic_file.h"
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

Status create_output_dir(const fs::path& dir) {
  if (dir.empty()) return ok();  // the current directory
  return storage::create_dir_all(dir);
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
  const fs::path dir(request.output_dir);
  if (Status s = create_output_dir(dir); !s) {
    return make_errorf(ErrorKind::kIo, "failed to create frame set dir {}: {}", request.output_dir,
                       s.error().message());
  }
  std::vector<std::string> frame_paths;
  for (std::size_t i = 0; i < request.timestamps_seconds.size(); ++i) {
    std::string path = path_text(dir / frame_file_name(i));
    ZARVO_TRY(generate_thumbnail(request.video_path, path, request.timestamps_seconds[i], request.width));
    frame_paths.push_back(std::move(path));
  }
  const fs::path manifest_path = dir / "manifest.json";
  // Readers (inspection, the artifact operations) may look at the manifest at
  // any time, so it is replaced whole rather than rewritten in place.
  if (Status s = storage::write_file_atomically(manifest_path, manifest_text(request, id, frame_paths)); !s) {
    return make_errorf(ErrorKind::kIo, "failed to write frame set manifest {}: {}", manifest_path.string(),
                       s.error().message());
  }
  return BuiltFrameSet{id, path_text(manifest_path), request.timestamps_seconds.size()};
}

std::expected<std::uint64_t, CacheInspectionFailure> inspect_cache_manifest(
    std::string_view frame_set_id, std::string_view manifest_path) {
  Result<std::string> text = storage::read_whole_file(fs::path(std::string(manifest_path)));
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
